// Configuration settings.
#include "qmxconfig.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfgparse.h"
#include "earegenv.h"
#include "jbx.h"
#include "qmxcommon.h"
#include "qmxtrace.h"

namespace {

// Read by GetOrvelEnv under HKEY_LOCAL_MACHINE.
const char kPrimaryEnvironment[] = "Software\\Orvel\\QMX\\Ver610\\Primary\\Environment";

// -1 never fails. N of 0 or more makes store number N, counting from 0, fail once; every store
// after it succeeds.
std::atomic<int> g_failStoreAt{-1};

// One registry store; the test hook can make it fail as a refused write would.
bool StoreString(const RegKey& key, const char* name, const std::string& value) {
  // Example: with 2 the first two stores succeed, the counter going 2, 1, 0, the third fails, and
  // the counter is then -1.
  int fail = g_failStoreAt.load();
  if (fail >= 0) {
    g_failStoreAt = fail - 1;
    if (fail == 0) return false;
  }
  return act_regsetstring(key, name, value.c_str()) == 1;
}

std::string EnvironmentKey(const char* instanceKey) {
  // A null instanceKey leaves an empty path component between the two separators.
  return std::string("SOFTWARE\\Orvel\\") + (instanceKey ? instanceKey : "") + "\\Environment";
}

// The current value, or false when there is none (or it is no text of at most 1024 bytes).
bool ReadCurrent(const RegKey& key, const char* name, std::string& value) {
  // Also false for a value that is no string or longer than the 1024-byte buffer.
  return act_reggetstring(key, name, value) == 1;
}

// Missing: nothing of that name. Unreadable: it is there but cannot be read (locked by the
// configuration tool, no access, a directory), which must not be taken for a missing file.
enum class ReadStatus { kOk, kMissing, kUnreadable };

// Reads the file whole, or its first kMaxFileBytes and one more byte, which tells the parser
// that there was more.
ReadStatus ReadConfigFile(const std::string& name, std::string& text, int* error = nullptr) {
  // Cleared so that a failed open leaves no text behind.
  text.clear();
  // Cleared so that an errno left over from earlier code isn't taken for this call's result.
  errno = 0;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) {
    if (error) *error = errno;
    // Only ENOENT counts as missing; EACCES, for one, is unreadable.
    return errno == ENOENT ? ReadStatus::kMissing : ReadStatus::kUnreadable;
  }
  std::vector<char> buffer(64 * 1024);
  bool failed = false;
  // Example: sixteen full 64 KiB chunks reach kMaxFileBytes exactly, then want becomes 1, one more
  // byte is read, and the loop ends with text longer than the limit.
  while (text.size() <= qmxcfg::kMaxFileBytes) {
    size_t want = std::min(buffer.size(), qmxcfg::kMaxFileBytes + 1 - text.size());
    size_t got = std::fread(buffer.data(), 1, want, f);
    text.append(buffer.data(), got);
    // A short read is either end of file or an error; ferror tells them apart.
    if (got < want) {
      failed = std::ferror(f) != 0;
      break;
    }
  }
  if (failed && error) *error = errno;
  std::fclose(f);
  return failed ? ReadStatus::kUnreadable : ReadStatus::kOk;
}

// Every default is written, forced. A missing key skips that setting without notice, while the
// first failed store returns 1 and leaves the defaults written before it in place.
int StoreDefaults(const std::string& envKey) {
  QMX_ENTRY_NAMED("CheckConfigSettings");
  const char* domain = BSS1_GetEnv("USERDOMAIN", 0);
  std::vector<qmxcfg::StoreAction> defaults =
      qmxcfg::DefaultActions(domain ? domain : "", PhysicalHostName());
  for (const qmxcfg::StoreAction& a : defaults) {
    const std::string shown = qmxcfg::ShownValue(a.variable, a.value);
    std::fprintf(stderr, "Setting RegKey : %s with : %s\n", a.variable.c_str(), shown.c_str());
    RegKey key;
    // The key is opened again for each setting and not created here.
    if (!act_regopenkey(HKEY_LOCAL_MACHINE, envKey.c_str(), key)) continue;
    std::string current;
    ReadCurrent(key, a.variable.c_str(), current);
    // Defaults are always written; the value read just before it is not compared.
    if (!StoreString(key, a.variable.c_str(), a.value)) {
      QMX_ERROR("Reading updating registry failed. Subkey : %s", a.variable.c_str());
      std::fprintf(stderr, "Reading updating registry failed. Subkey : %s\n", a.variable.c_str());
      QMX_RETURN(1);
    }
    QMX_FLOW("Registry Key : %s, keyword : %s, value : %s", a.variable.c_str(), a.keyword.c_str(),
             shown.c_str());
    std::fprintf(stderr, "Setting registry key : %s, value : %s\n", a.variable.c_str(), shown.c_str());
  }
  QMX_RETURN(0);
}

// 0 stored or unchanged or no key, 1 the store failed.
int StoreSetting(const std::string& envKey, const qmxcfg::StoreAction& a) {
  QMX_ENTRY_NAMED("CheckConfigSettings");
  RegKey key;
  if (!act_regopenkey(HKEY_LOCAL_MACHINE, envKey.c_str(), key)) QMX_RETURN(0);
  std::string current;
  bool present = ReadCurrent(key, a.variable.c_str(), current);
  const std::string shown = qmxcfg::ShownValue(a.variable, a.value);
  // The comparison ignores case: "Server1" and "SERVER1" count as unchanged, so a change of case
  // in the file is stored only by a forced action.
  if (present && !a.forced && _stricmp(current.c_str(), a.value.c_str()) == 0) {
    QMX_FLOW("Configuration parm : %s, has not changed. Registry value : %s, Config value : %s",
             a.variable.c_str(), qmxcfg::ShownValue(a.variable, current).c_str(), shown.c_str());
    QMX_RETURN(0);
  }
  if (!StoreString(key, a.variable.c_str(), a.value)) {
    QMX_ERROR("Reading updating registry failed. Subkey : %s", a.variable.c_str());
    QMX_RETURN(1);
  }
  QMX_FLOW("Registry Key : %s, keyword : %s, value : %s", a.variable.c_str(), a.keyword.c_str(),
           shown.c_str());
  std::fprintf(stderr, "Registry Key : %s, keyword : %s, value : %s\n", a.variable.c_str(),
               a.keyword.c_str(), shown.c_str());
  // Also put into this process's environment, but only when the value was written; an unchanged
  // value is not put.
  _putenv_s(a.variable.c_str(), a.value.c_str());
  QMX_RETURN(0);
}

}  // namespace

// See g_failStoreAt for how the count works.
void SetConfigStoreFailureForTest(int store) { g_failStoreAt = store; }

std::string PhysicalHostName() {
  char name[256] = {0};
  DWORD size = sizeof name;
  // On success size is the name's length without the terminator.
  if (!GetComputerNameExA(ComputerNamePhysicalDnsHostname, name, &size)) return std::string();
  return std::string(name, size);
}

std::string ConfigFileName() {
  const char* sit = BSS1_GetEnv("VORTA_SIT_PATH", 0);
  // At most 15 characters of the host name: "mailserver-primary01" gives "mailserver-prim_ex.cfg".
  std::string host = PhysicalHostName().substr(0, 15);
  // Without the path or the host name the name is empty, which CheckConfigSettings treats as a
  // missing file.
  if (!sit || host.empty()) return std::string();
  return std::string(sit) + "\\" + host + "_ex.cfg";
}

int CheckConfigSettings(const char* instanceKey) {
  QMX_ENTRY();
  int release = GetExchangeVersion();
  std::string envKey = EnvironmentKey(instanceKey);
  // With no path variable, 1 is returned at once: no defaults are stored and GetOrvelEnv is not
  // called.
  if (!BSS1_GetEnv("VORTA_SIT_PATH", 0)) {
    QMX_ERROR("VORTA_SIT_PATH evironment variable not found.");
    QMX_RETURN(1);
  }
  std::string fileName = ConfigFileName();
  QMX_FLOW("Configuration filename : %s", fileName.c_str());

  int result = 0;
  std::string text;
  int error = 0;
  // An empty name skips the read and is taken as missing, which stores the defaults.
  const ReadStatus status = fileName.empty() ? ReadStatus::kMissing : ReadConfigFile(fileName, text, &error);
  // Returns 0 for this case; only the message reports the problem.
  if (status == ReadStatus::kUnreadable) {
    // The stored settings stay: defaults here would wipe the password, targets and job switches.
    const std::string line = "Configuration file " + fileName + " exists but cannot be read (" +
                             std::strerror(error) + "); the registry settings are kept";
    QMX_ERROR("%s", line.c_str());
    std::fprintf(stderr, "%s\n", line.c_str());
  } else if (status == ReadStatus::kMissing) {
    QMX_ERROR("Configuration file does not exist or error processing file, setting default environment");
    std::fprintf(stderr,
                 "Configuration file does not exist or error processing file, setting default "
                 "environment\n");
    result = StoreDefaults(envKey);
  } else {
    // Each record goes to the trace with its password values masked.
    qmxcfg::ParseResult parsed = qmxcfg::ParseConfigText(
        text, release, [&](std::string_view record) {
          QMX_FLOW("File record : %s", qmxcfg::MaskSecretTokens(record).c_str());
        });
    if (parsed.truncated)
      QMX_ERROR("Configuration file is larger than %u bytes; only the lines within them are used",
                static_cast<unsigned>(qmxcfg::kMaxFileBytes));
    if (parsed.hadNul) QMX_ERROR("Configuration file holds NUL bytes; they are read as blanks");
    if (parsed.brokenLines)
      QMX_ERROR("Configuration file has %u lines longer than %u characters; each is read in pieces",
                static_cast<unsigned>(parsed.brokenLines), static_cast<unsigned>(qmxcfg::kMaxRecord));
    // Actions run in file order; the first failed store stops the rest, and the stores already
    // made stay.
    for (const qmxcfg::StoreAction& a : parsed.actions) {
      if (StoreSetting(envKey, a) != 0) {
        result = 1;
        break;
      }
    }
    // Checked even after a failed store; a mismatch gives 1, but the cluster values already
    // written stay.
    if (!parsed.ClusterConsistent()) {
      QMX_ERROR("Cluster configuration incomplete: exch_cluster_server, exch_subsystem and exch_history go together");
      result = 1;
    }
  }
  // Runs on every path past the path check, whatever result holds; its own return value is
  // ignored.
  GetOrvelEnv(instanceKey);
  QMX_RETURN(result);
}

// Missing or unreadable files give false. The parsed actions are dropped and only the joined text
// is used; release -1 always picks the plain service text.
bool IsClusterParamSet() {
  QMX_ENTRY();
  std::string fileName = ConfigFileName();
  std::string text;
  if (fileName.empty() || ReadConfigFile(fileName, text) != ReadStatus::kOk) QMX_RETURN(false);
  qmxcfg::ParseResult parsed = qmxcfg::ParseConfigText(text, -1);
  QMX_FLOW(".cfg file contents : %s", qmxcfg::MaskSecretTokens(parsed.joined).c_str());
  bool set = qmxcfg::ClusterServerConfigured(parsed.joined);
  if (set) QMX_FLOW("Cluster settings are configured in the agent configuration panel");
  QMX_RETURN(set);
}

DWORD GetOrvelEnv(const char* instanceKey) {
  QMX_ENTRY();
  RegKey primary;
  // Query access is enough to read and enumerate the values.
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPrimaryEnvironment, 0, KEY_QUERY_VALUE, primary.put());
  if (rc != ERROR_SUCCESS) {
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, static_cast<DWORD>(rc), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                   reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (text) LocalFree(text);
    QMX_RETURN(static_cast<DWORD>(rc));
  }
  std::string envKey = EnvironmentKey(instanceKey);
  // Ends at the first error other than ERROR_MORE_DATA, normally ERROR_NO_MORE_ITEMS.
  for (DWORD i = 0;; ++i) {
    char name[256];
    char data[1024] = {0};
    // One byte less than the buffer, so data always ends with a NUL.
    DWORD nameSize = sizeof name, dataSize = sizeof data - 1, type = 0;
    rc = RegEnumValueA(primary.get(), i, name, &nameSize, nullptr, &type,
                       reinterpret_cast<BYTE*>(data), &dataSize);
    if (rc == ERROR_MORE_DATA) continue;  // too long for either setting: not ours
    if (rc != ERROR_SUCCESS) break;
    // Names are compared ignoring case, and the value's type is not checked: its bytes are copied
    // as text up to the first NUL.
    if (_stricmp(name, "HQ_CMSLIST") != 0 && _stricmp(name, "XNL_FAMILIES") != 0) continue;
    RegKey env;
    // The destination key is opened for each value; a missing key skips the value.
    if (!act_regopenkey(HKEY_LOCAL_MACHINE, envKey.c_str(), env)) continue;
    std::string current;
    ReadCurrent(env, name, current);
    std::string value(data, strnlen(data, dataSize));
    // Written without comparison. A failed write returns 1, so the closing message is not printed.
    if (!StoreString(env, name, value)) {
      QMX_ERROR("SetValue failed. Subkey : %s", name);
      QMX_RETURN(1);
    }
    std::fprintf(stderr, "Setting registry key : %s, value : %s\n", name, value.c_str());
  }
  std::fprintf(stderr, "Finished with RegEnumValue, hKey : %s\n", kPrimaryEnvironment);
  QMX_RETURN(0);
}

DWORD CopyRegKey(const char* source, const char* destination) {
  QMX_ENTRY();
  static const char* const kSubkeys[] = {"Configuration", "Environment"};
  DWORD last = 0;
  // A new instance key and new subkeys are open to SYSTEM and the Administrators only.
  RegKey instance;
  // A failure here is only logged; creating the subkeys below also creates any missing keys above
  // them.
  if (!act_regcreateprotectedkey(HKEY_LOCAL_MACHINE, (std::string("SOFTWARE\\Orvel\\") + destination).c_str(),
                                 instance))
    QMX_ERROR("RegCreateKeyEx failed : %s Error Code : %d", destination, static_cast<int>(GetLastError()));
  for (const char* sub : kSubkeys) {
    std::string from = std::string("SOFTWARE\\Orvel\\") + source + "\\" + sub;
    std::string to = std::string("SOFTWARE\\Orvel\\") + destination + "\\" + sub;
    QMX_FLOW("Creating Registry Key : %s\\%s", destination, sub);
    RegKey src, dst;
    // The destination subkey is created even when the source can't be opened; the open's error is
    // reported only after that.
    LONG openRc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, from.c_str(), 0, KEY_READ, src.put());
    LONG rc = act_regcreateprotectedkey(HKEY_LOCAL_MACHINE, to.c_str(), dst) ? ERROR_SUCCESS
                                                                               : static_cast<LONG>(GetLastError());
    if (rc != ERROR_SUCCESS) {
      QMX_ERROR("RegCreateKeyEx failed : %s\\%s Error Code : %d", destination, sub,
                static_cast<int>(rc));
      last = static_cast<DWORD>(rc);
      continue;
    }
    if (openRc != ERROR_SUCCESS) {
      last = static_cast<DWORD>(openRc);
      continue;
    }
    // Buffers as large as the longest name and value of the source, so that every value is copied.
    DWORD maxName = 0, maxValue = 0;
    // The result is not checked; on failure both maximums stay 0 and the minimum sizes below are
    // used.
    RegQueryInfoKeyA(src.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     &maxName, &maxValue, nullptr, nullptr);
    // maxName leaves out the terminator, hence the +1; the buffers are never smaller than 260 and
    // 2048 bytes.
    std::vector<char> name(std::max<DWORD>(260, maxName + 1));
    std::vector<BYTE> data(std::max<DWORD>(2048, maxValue));
    last = 0;
    for (DWORD i = 0;; ++i) {
      DWORD nameSize = static_cast<DWORD>(name.size()), dataSize = static_cast<DWORD>(data.size());
      DWORD type = 0;
      rc = RegEnumValueA(src.get(), i, name.data(), &nameSize, nullptr, &type, data.data(), &dataSize);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc == ERROR_MORE_DATA) continue;  // grew while we copy: left out
      if (rc != ERROR_SUCCESS) {
        last = static_cast<DWORD>(rc);
        break;
      }
      // The type and raw bytes are copied as they are; a failed write is not checked and leaves
      // last unchanged.
      RegSetValueExA(dst.get(), name.data(), 0, type, data.data(), dataSize);
    }
  }
  QMX_RETURN(last);
}
