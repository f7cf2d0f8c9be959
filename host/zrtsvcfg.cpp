// The service's recovery settings: a delayed automatic start (after the directory and the
// Exchange services are up) and restarts after a failure. Windows Installer 4.5, the newest that
// Windows Server 2008 SP2 can have, has no table for them, so the agent sets them itself on the
// first start of its service entry: one without failure actions. Settings present are kept, so
// an administrator's own choice stands.
#include <vector>

#include "qmxhandle.h"
#include "qmxtrace.h"
#include "zrtglobals.h"

namespace {

// Restart a minute after a failure, twice; a third failure within a day leaves it stopped.
constexpr DWORD kRestartDelayMs = 60 * 1000;
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;

using ServiceHandle = qmx::UniqueServiceHandle;

// True when the entry has failure actions, or when they cannot be told for their size.
bool HasFailureActions(SC_HANDLE service) {
  QMX_ENTRY();
  std::vector<BYTE> buffer(1024);
  DWORD needed = 0;
  if (QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &needed))
    return reinterpret_cast<const SERVICE_FAILURE_ACTIONSA*>(buffer.data())->cActions > 0;
  const DWORD error = GetLastError();
  if (error == ERROR_INSUFFICIENT_BUFFER) return true;
  QMX_ERROR("ConfigureServiceRecovery: failure actions cannot be read, error %lu; they are set",
            static_cast<unsigned long>(error));
  return false;
}

}  // namespace

void ConfigureServiceRecovery() {
  QMX_ENTRY();
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    QMX_ERROR("ConfigureServiceRecovery: OpenSCManager failed, error %lu",
              static_cast<unsigned long>(GetLastError()));
    return;
  }
  // Restart actions need the right to start the service as well as to change it.
  ServiceHandle service(OpenServiceA(manager.get(), QMX_SERVICE_NAME,
                                     SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (!service) {
    QMX_ERROR("ConfigureServiceRecovery: OpenService(%s) failed, error %lu", QMX_SERVICE_NAME,
              static_cast<unsigned long>(GetLastError()));
    return;
  }
  if (HasFailureActions(service.get())) {
    QMX_FLOW("ConfigureServiceRecovery: failure actions present, recovery settings kept");
    return;
  }
  SERVICE_DELAYED_AUTO_START_INFO delayed = {TRUE};
  if (ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed))
    QMX_ALWAYS("ConfigureServiceRecovery: delayed automatic start set");
  else
    QMX_ERROR("ConfigureServiceRecovery: delayed automatic start not set, error %lu",
              static_cast<unsigned long>(GetLastError()));
  SC_ACTION actions[] = {{SC_ACTION_RESTART, kRestartDelayMs},
                         {SC_ACTION_RESTART, kRestartDelayMs},
                         {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSA failure = {};
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(sizeof actions / sizeof actions[0]);
  failure.lpsaActions = actions;
  if (ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    QMX_ALWAYS("ConfigureServiceRecovery: failure actions set: restart after %lu s twice, reset after %lu s",
               static_cast<unsigned long>(kRestartDelayMs / 1000),
               static_cast<unsigned long>(kFailureResetSeconds));
  else
    QMX_ERROR("ConfigureServiceRecovery: failure actions not set, error %lu",
              static_cast<unsigned long>(GetLastError()));
}
