// Exchange release, service pack and roles, external commands, file freshness, disk space.
#include "qmxcommon.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "earegcls.h"
#include "earegenv.h"
#include "jbx.h"
#include "qmxhandle.h"
#include "qmxprocess.h"
#include "qmxtrace.h"

namespace {

// Written without a lock: two threads detecting at once store the same value.
std::atomic<int> g_release{-1};
// The service pack levels use -1 for "not yet known", as g_release does. A reading that finds no
// known level leaves -1 in place, so the registry is read again on the next call.
std::atomic<int> g_level2003{-1};
std::atomic<int> g_level2007{-1};
std::atomic<int> g_level2010{-1};
// A level that cannot be read is asked again at every call; its failure is traced once.
std::atomic<bool> g_level2007Failed{false};
std::atomic<bool> g_level2010Failed{false};

// exchange returns the previous flag, so this is true only for the first failure since start or
// since the last ResetExchangeVersionCaches, even when several threads fail at once.
bool FirstFailure(std::atomic<bool>& failed) { return !failed.exchange(true); }

// Registry paths under HKEY_LOCAL_MACHINE. kV14Setup is tried first for the release and is the
// only source of the 2010 level; kSetup serves the other levels and the rollup.
const char kV14Setup[] = "SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup";
const char kSetup[] = "SOFTWARE\\Microsoft\\Exchange\\Setup";
// Used only to build the key name shown in the error trace.
const char kHklmMicrosoft[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft";

using Handle = qmx::UniqueKernelHandle;

// Joins the two 32-bit halves into one count of 100 ns units, so that two times can be compared
// and subtracted.
uint64_t ToU64(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

// Returns every cache to its unknown state and re-arms the one-time failure traces, so the next
// calls read the registry again.
void ResetExchangeVersionCaches() {
  g_release = -1;
  g_level2003 = -1;
  g_level2007 = -1;
  g_level2010 = -1;
  g_level2007Failed = false;
  g_level2010Failed = false;
}

// Caches only a recognized major version: 8 stores kExchange2007 and 14 stores kExchange2010. Any
// other outcome, including a key or value that cannot be read, leaves g_release at -1, so the call
// returns -1 and the next call tries again.
int GetExchangeVersion() {
  QMX_ENTRY();
  int cached = g_release.load(std::memory_order_relaxed);
  if (cached != -1) QMX_RETURN(cached);
  QMX_FLOW("GetExchangeVersion: Process running on 64-Bit Operating System.");
  DWORD major = 0;
  std::string keyName = kHklmMicrosoft;
  RegKey key;
  bool opened = false;
  // The v14 key is tried first. When it is absent, the older Setup key is opened instead, and
  // keyName follows so that the error trace names the key that was tried.
  if (act_regopenkeyread64(HKEY_LOCAL_MACHINE, kV14Setup, key)) {
    keyName += "\\ExchangeServer\\v14\\Setup";
    opened = true;
  } else {
    keyName += "\\Exchange\\Setup";
    if (act_regopenkeyread64(HKEY_LOCAL_MACHINE, kSetup, key))
      opened = true;
    else
      QMX_ERROR("GetExchangeVersion: 64-Bit Registry open request failed.");
  }
  if (opened) {
    if (act_reggetdword(key, "MsiProductMajor", major))
      QMX_FLOW("GetExchangeVersion: Exchange Server Major Version: %d", static_cast<int>(major));
    else
      QMX_ERROR("GetExchangeVersion: Could not read MsiProductMajor from Registy.");
    // Closed here because key is reused for the rollup lookup below.
    key.reset();
  }
  if (major == 8) {
    g_release = kExchange2007;
  } else if (major == 14) {
    g_release = kExchange2010;
    DWORD rollup = 0;
    // The rollup number is only traced and does not change the result.
    if (act_regopenkeyread64(HKEY_LOCAL_MACHINE, kSetup, key) &&
        act_reggetdword(key, "LatestRollupInstalled", rollup))
      QMX_FLOW("GetExchangeVersion: Installed Rollup version : %d", static_cast<int>(rollup));
  } else {
    QMX_ERROR("GetExchangeVersion: Registry key/value not found: %s", keyName.c_str());
  }
  QMX_RETURN(g_release.load(std::memory_order_relaxed));
}

// Reads MsiProductMinor under kSetup: 1 maps to SP1, 2 to SP2, and 3 or more to SP3. A minor of 0
// sets nothing and traces nothing, so the registry is read again at every call.
int GetExchange2k7ServicePackLevel() {
  QMX_ENTRY();
  if (g_level2007 == -1) {
    RegKey key;
    if (act_regopenkeyread64(HKEY_LOCAL_MACHINE, kSetup, key)) {
      DWORD minor = 0;
      if (act_reggetdword(key, "MsiProductMinor", minor)) {
        QMX_FLOW("GetExchange2k7ServicePackLevel: Exchange Server Minor Version: %d",
                 static_cast<int>(minor));
        if (minor == 1) g_level2007 = kExchange2007SP1;
        else if (minor == 2) g_level2007 = kExchange2007SP2;
        else if (minor >= 3) g_level2007 = kExchange2007SP3;
      } else if (FirstFailure(g_level2007Failed)) {
        QMX_ERROR("GetExchange2k7ServicePackLevel: Could not read MsiProductMinor from Registy.");
      }
    } else if (FirstFailure(g_level2007Failed)) {
      QMX_ERROR("GetExchange2k7ServicePackLevel: Could not read MsiProductMajor from Registy.");
    }
  }
  QMX_RETURN(g_level2007.load(std::memory_order_relaxed));
}

// Any minor of 1 or more gives kExchange2010SP1, and 0 leaves the level unknown. Unlike the
// release lookup, this reads the v14 key only.
int GetExchange2k10ServicePackLevel() {
  QMX_ENTRY();
  if (g_level2010 == -1) {
    RegKey key;
    if (act_regopenkeyread64(HKEY_LOCAL_MACHINE, kV14Setup, key)) {
      DWORD minor = 0;
      if (act_reggetdword(key, "MsiProductMinor", minor)) {
        QMX_FLOW("GetExchange2k10ServicePackLevel : Exchange Server Minor Version is : %d",
                 static_cast<int>(minor));
        // Later service packs keep what SP1 brought.
        if (minor >= 1) g_level2010 = kExchange2010SP1;
      } else if (FirstFailure(g_level2010Failed)) {
        QMX_ERROR("GetExchange2k10ServicePackLevel : Could not read MsiProductMinor from Registy.");
      }
    } else if (FirstFailure(g_level2010Failed)) {
      QMX_ERROR("GetExchange2k10ServicePackLevel: Could not read MsiProductMajor from Registy.");
    }
  }
  QMX_RETURN(g_level2010.load(std::memory_order_relaxed));
}

// Uses CRegistry rather than RegKey. The level is set only when ExchangeServerAdmin Version is a
// DWORD-sized value equal to 65 and ServicePackNumber is 1 or 2. Every other case leaves -1, so
// the key is opened again on the next call.
int GetExchange2k3ServicePackLevel() {
  QMX_ENTRY();
  if (g_level2003 == -1) {
    auto reg = std::make_unique<CRegistry>();
    // KEY_WOW64_64KEY selects the 64-bit view of the registry, even from a 32-bit process.
    reg->Attributes(KEY_READ | KEY_WOW64_64KEY, 0, nullptr, nullptr);  // only read
    if (reg->Open(nullptr, HKEY_LOCAL_MACHINE, kSetup) == CRegistry::kOk) {
      DWORD version = 0, type = 0, size = sizeof version;
      if (reg->GetValue("ExchangeServerAdmin Version", &version, &type, &size) == CRegistry::kOk &&
          size == sizeof version && version == 65) {
        QMX_FLOW("Exchange Server 2003 is installed");
        DWORD sp = 0;
        size = sizeof sp;
        if (reg->GetValue("ServicePackNumber", &sp, &type, &size) == CRegistry::kOk &&
            size == sizeof sp && (sp == 1 || sp == 2)) {
          g_level2003 = sp == 1 ? kExchange2003SP1 : kExchange2003SP2;
          QMX_FLOW("GetExchange2k3ServicePackLevel: Exchange Server 2003 service pack: %d",
                   static_cast<int>(sp + 5));
        }
      }
      // Close runs only after a successful Open; the object itself is released in either case
      // below.
      reg->Close();
    }
    QMX_FLOW("deleting pReg....");
    reg.reset();
  }
  QMX_RETURN(g_level2003.load(std::memory_order_relaxed));
}

// Calls only the level reader that matches the detected release, so at most one reader runs.
// kExchangePre2007 is also sent to the 2003 reader, and the other levels keep the values
// ExchangeLevels starts with.
ExchangeLevels GetExchangeLevels() {
  ExchangeLevels l;
  l.release = GetExchangeVersion();
  if (l.release == kExchange2003 || l.release == kExchangePre2007) l.level2003 = GetExchange2k3ServicePackLevel();
  if (l.release == kExchange2007) l.level2007 = GetExchange2k7ServicePackLevel();
  if (l.release == kExchange2010) l.level2010 = GetExchange2k10ServicePackLevel();
  return l;
}

// A role counts when its subkey under the release's base key can be opened; no value inside it is
// read. Any release other than kExchange2010 uses the v8.0 base. The bits of the roles found are
// added together, with each table entry visited once.
uint32_t GetExchangeServerRoleInfo(int release) {
  QMX_ENTRY();
  struct Role {
    const char* subkey;
    uint32_t bit;
    const char* missing;
  };
  static const Role kRoles[] = {
      {"MailboxRole", kRoleMailbox, "TakeSample: MailboxRole key not found."},
      {"EdgeTransportRole", kRoleEdgeTransport, "TakeSample: EdgeTransportRole key not found."},
      {"ClientAccessRole", kRoleClientAccess, "TakeSample: ClientAccessRole key not found."},
      {"UnifiedMessagingRole", kRoleUnifiedMessaging,
       "TakeSample: UnifiedMessagingRole key not found."},
      {"HubTransportRole", kRoleHubTransport, "TakeSample: HubTransportRole key not found."},
  };
  std::string base = release == kExchange2010 ? "SOFTWARE\\Microsoft\\ExchangeServer\\v14\\"
                                              : "SOFTWARE\\Microsoft\\Exchange\\v8.0\\";
  QMX_DETAIL("TakeSample: Check Exchange Server roles.");
  uint32_t mask = 0;
  for (const Role& r : kRoles) {
    RegKey key;
    if (act_regopenkeyread64(HKEY_LOCAL_MACHINE, (base + r.subkey).c_str(), key))
      mask += r.bit;
    else
      QMX_DETAIL("%s", r.missing);
  }
  QMX_RETURN(mask);
}

// With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text, which is why it is freed with
// LocalFree. When no text is found, the code's decimal digits are returned instead, for example
// "12345".
std::string SystemErrorText(unsigned long code) {
  char* text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                 reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string result = text ? text : std::to_string(code);
  if (text) LocalFree(text);
  return result;
}

// The text is cleared first, so a file that cannot be opened leaves it empty and the call returns
// false. Sharing read, write and delete lets the file be read while another process still has it
// open for writing. Reading goes 64 KiB at a time until ReadFile reports no more bytes.
bool ReadSharedFileText(const std::string& path, std::string* text) {
  text->clear();
  Handle f(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.get() == INVALID_HANDLE_VALUE) return false;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(f.get(), chunk, sizeof chunk, &got, nullptr) && got) text->append(chunk, got);
  return true;
}

// Runs the command with its output sent to a pipe, traces that output, and then waits for the
// command to exit. A null command returns at once, and every failure is traced and ends the call.
void ExecuteCommand(const char* commandLine) {
  QMX_ENTRY();
  if (!commandLine) return;
  QMX_FLOW("Command to be executed : %s", commandLine);
  HANDLE r = nullptr, w = nullptr;
  // No security attributes are passed, so neither end of the pipe is inheritable by default.
  if (!CreatePipe(&r, &w, nullptr, 0)) {
    QMX_ERROR("<CreatePipe> failed");
    return;
  }
  // From here on the handles are owned and are closed on every return path.
  Handle readEnd(r), writeEnd(w);
  QMX_FLOW("cmdLine to create process : %s ", commandLine);
  PROCESS_INFORMATION pi{};
  // The command inherits its own output and error handles and nothing else of ours.
  if (!qmx::StartChild(commandLine, 0, nullptr, writeEnd.get(), GetStdHandle(STD_ERROR_HANDLE), &pi)) {
    QMX_ERROR("<CreateProcess> failed : %s", SystemErrorText(GetLastError()).c_str());
    return;
  }
  // Owning both the process and the thread handle closes them when the function returns.
  Handle process(pi.hProcess), thread(pi.hThread);
  writeEnd.reset();  // the read below ends when the command closes its output

  // Read while the command runs: a command that fills the pipe would otherwise stall until the
  // wait gives up.
  ULONGLONG start = GetTickCount64();
  char chunk[1024];
  for (;;) {
    DWORD got = 0;
    // A failed read or a zero-byte read, as happens once every write end is closed, ends the loop.
    if (!ReadFile(readEnd.get(), chunk, sizeof chunk, &got, nullptr) || got == 0) break;
    QMX_DETAIL("%.*s", static_cast<int>(got), chunk);
  }
  // The wait for the command itself stays bounded by 30 s from its start; it is not ended.
  ULONGLONG elapsed = GetTickCount64() - start;
  // Example: if reading took 12 s, the wait is 18 s; after 30 s or more the wait is 0 and only
  // checks the process's state.
  WaitForSingleObject(process.get(), elapsed >= 30000 ? 0 : static_cast<DWORD>(30000 - elapsed));
}

// Returns FileAgeVerdict's result for a store status file. It returns 1 for a null path, any other
// path, or a time that cannot be read or lies in the future.
int CompareFileTime(const char* path) {
  QMX_ENTRY();
  const char* interval = BSS1_GetEnv("QMX_INTERVAL", 0);
  // Only paths containing mbxstorestate are checked; every other path gives 1 without touching the
  // disk.
  if (!path || !std::strstr(path, "mbxstorestate")) QMX_RETURN(1);
  // Only its time is read: full sharing, since a store status run on another thread may be
  // writing the file, and a handle that refused writers would cut its output short.
  Handle file(CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    QMX_ERROR("File does not exist. Error code- %d\n", static_cast<int>(GetLastError()));
    QMX_RETURN(1);
  }
  // GetFileTime's third slot receives the last write time.
  FILETIME written{}, now{};
  if (!GetFileTime(file.get(), nullptr, nullptr, &written)) {
    QMX_ERROR("GetFileTime failed with %d\n", static_cast<int>(GetLastError()));
    QMX_RETURN(1);
  }
  GetSystemTimeAsFileTime(&now);
  // Checked before subtracting, since the unsigned difference would otherwise wrap around to a
  // huge age.
  if (ToU64(now) < ToU64(written)) {
    QMX_FLOW("Modification time is later than the current time\n");
    QMX_RETURN(1);
  }
  // The age goes to FileAgeVerdict in 100 ns units, together with the QMX_INTERVAL setting read
  // above.
  QMX_RETURN(FileAgeVerdict(ToU64(now) - ToU64(written), interval));
}

// Returns 1 on both paths; a total of "0" is what marks a failure.
int GetDiskSpaceInMB(const char* drive, char* totalMB, size_t totalSize, char* freeMB,
                     size_t freeSize) {
  QMX_ENTRY();
  // The drive text is cut to 8 characters and given a trailing backslash, so "C:" becomes the root
  // "C:\" that GetDiskFreeSpaceA takes.
  std::string root = std::string(drive ? drive : "").substr(0, 8) + "\\";
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  if (!GetDiskFreeSpaceA(root.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                         &totalClusters)) {
    // A total of 0 tells the callers that nothing was computed.
    QMX_ERROR("GetDiskSpaceInMB: GetDiskFreeSpace failed for %s, error %d", root.c_str(),
              static_cast<int>(GetLastError()));
    if (totalMB && totalSize) std::snprintf(totalMB, totalSize, "0");
    if (freeMB && freeSize) std::snprintf(freeMB, freeSize, "0");
    QMX_RETURN(1);
  }
  // Example: 8 sectors of 512 bytes make 4096-byte clusters, and 1,000,000 free clusters are
  // 4,096,000,000 bytes; shifting right by 20 gives 3906 MB, with the fraction dropped. The
  // products are computed in 64 bits so that the DWORD counts do not overflow.
  uint64_t cluster = static_cast<uint64_t>(sectorsPerCluster) * bytesPerSector;
  uint64_t total = static_cast<uint64_t>(totalClusters) * cluster;
  uint64_t free = static_cast<uint64_t>(freeClusters) * cluster;
  if (totalMB && totalSize)
    std::snprintf(totalMB, totalSize, "%llu", static_cast<unsigned long long>(total >> 20));
  if (freeMB && freeSize)
    std::snprintf(freeMB, freeSize, "%llu", static_cast<unsigned long long>(free >> 20));
  QMX_RETURN(1);
}
