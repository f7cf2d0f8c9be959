// Prints what the service manager answers through QueryServiceConfig2 for a service: its
// description, delayed automatic start and failure actions, one a line; "unsupported" for a
// level this service manager does not answer (ERROR_INVALID_LEVEL). Exit 1 when the service
// cannot be opened.
//   qmx_service_config NAME
#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

// The level's answer into buffer; false with the error code otherwise.
bool Query(SC_HANDLE service, DWORD level, std::vector<BYTE>* buffer, DWORD* error) {
  DWORD needed = 0;
  buffer->assign(8192, 0);
  if (QueryServiceConfig2A(service, level, buffer->data(), static_cast<DWORD>(buffer->size()), &needed))
    return true;
  *error = GetLastError();
  return false;
}

void PrintFailure(const char* what, DWORD error) {
  if (error == ERROR_INVALID_LEVEL)
    std::printf("%s=unsupported\n", what);
  else
    std::printf("%s=error %lu\n", what, static_cast<unsigned long>(error));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qmx_service_config NAME\n");
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, argv[1], SERVICE_QUERY_CONFIG) : nullptr;
  if (!service) {
    std::fprintf(stderr, "qmx_service_config: %s cannot be opened, error %lu\n", argv[1],
                 static_cast<unsigned long>(GetLastError()));
    if (manager) CloseServiceHandle(manager);
    return 1;
  }
  std::vector<BYTE> buffer;
  DWORD error = 0;
  if (Query(service, SERVICE_CONFIG_DESCRIPTION, &buffer, &error)) {
    const char* text = reinterpret_cast<SERVICE_DESCRIPTIONA*>(buffer.data())->lpDescription;
    std::printf("description=%s\n", text ? text : "");
  } else {
    PrintFailure("description", error);
  }
  if (Query(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &buffer, &error))
    std::printf("delayed=%d\n", reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(buffer.data())->fDelayedAutostart ? 1 : 0);
  else
    PrintFailure("delayed", error);
  if (Query(service, SERVICE_CONFIG_FAILURE_ACTIONS, &buffer, &error)) {
    const auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer.data());
    std::printf("failure=%lu", static_cast<unsigned long>(f->dwResetPeriod));
    for (DWORD i = 0; i < f->cActions; ++i)
      std::printf(" %d/%lu", static_cast<int>(f->lpsaActions[i].Type),
                  static_cast<unsigned long>(f->lpsaActions[i].Delay));
    std::printf("\n");
  } else {
    PrintFailure("failure", error);
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}
