// Registry key wrappers and the import of the Environment keys.
#include "earegenv.h"

#include <sddl.h>

#include <cstring>
#include <vector>

#include "cfgparse.h"
#include "jbx.h"
#include "qmxtrace.h"

namespace {

// The Windows error code is dropped; callers only see 1 or 0. The key takes the new handle, or is
// emptied on failure.
int OpenWith(HKEY root, const char* path, REGSAM access, RegKey& key) {
  HKEY h = nullptr;
  LONG rc = RegOpenKeyExA(root, path, 0, access, &h);
  key.reset(rc == ERROR_SUCCESS ? h : nullptr);
  return rc == ERROR_SUCCESS ? 1 : 0;
}

// Saving, restoring and loading hives need the backup and restore privileges switched on in the
// process token; an administrator holds them, disabled.
void EnablePrivilege(const char* name) {
  // The token handle is held by its wrapper and closed when the function returns.
  qmx::UniqueKernelHandle token;
  // Failures here are not reported; the registry call that follows reports its own error when the
  // privilege is missing.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put())) return;
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  // The result of AdjustTokenPrivileges is not checked, and the privilege stays enabled for the
  // rest of the process.
  if (LookupPrivilegeValueA(nullptr, name, &tp.Privileges[0].Luid))
    AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr);
}

// For REG_MULTI_SZ the reader keeps only the first string, since strnlen stops at the first NUL.
bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace

// KEY_WOW64_64KEY opens the 64-bit view even from a 32-bit process.
int act_regopenkey64(HKEY root, const char* path, RegKey& key) {
  QMX_ENTRY();
  QMX_RETURN(OpenWith(root, path, KEY_ALL_ACCESS | KEY_WOW64_64KEY, key));
}

// Without a view flag, a 32-bit process opens its redirected view.
int act_regopenkey(HKEY root, const char* path, RegKey& key) {
  QMX_ENTRY();
  QMX_RETURN(OpenWith(root, path, KEY_ALL_ACCESS, key));
}

int act_regopenkeyread64(HKEY root, const char* path, RegKey& key) {
  QMX_ENTRY();
  QMX_RETURN(OpenWith(root, path, KEY_READ | KEY_WOW64_64KEY, key));
}

int act_regopenkeyread(HKEY root, const char* path, RegKey& key) {
  QMX_ENTRY();
  QMX_RETURN(OpenWith(root, path, KEY_READ, key));
}

// The keys hold the enciphered password, which any local account could decipher.
const char kProtectedKeySddl[] = "D:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)";

// If the descriptor text can't be converted, 0 is returned with the conversion's error in
// GetLastError().
int act_regcreateprotectedkey(HKEY root, const char* path, RegKey& key) {
  QMX_ENTRY();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kProtectedKeySddl, SDDL_REVISION_1, &sd, nullptr))
    QMX_RETURN(0);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HKEY h = nullptr;
  DWORD disposition = 0;
  // The disposition tells a new key from an existing one; only a new key gets its security set
  // again below.
  LONG rc = RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, &sa, &h, &disposition);
  // Set once more on a new key: not every registry takes the security given at creation.
  if (rc == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY)
    rc = RegSetKeySecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
  // Freed only after both RegCreateKeyExA and RegSetKeySecurity have used it.
  LocalFree(sd);
  // If setting the security fails, the handle is closed and 0 returned, but the new key stays in
  // the registry.
  if (rc != ERROR_SUCCESS && h) {
    RegCloseKey(h);
    h = nullptr;
  }
  key.reset(rc == ERROR_SUCCESS ? h : nullptr);
  // Lets callers such as CopyRegKey read the registry error through GetLastError().
  if (rc != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(rc));
  QMX_RETURN(rc == ERROR_SUCCESS ? 1 : 0);
}

int act_regcreatekey(HKEY root, const char* path, RegKey& key) {
  QMX_ENTRY();
  HKEY h = nullptr;
  // Without security attributes, a new key takes its security from its parent.
  LONG rc = RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  key.reset(rc == ERROR_SUCCESS ? h : nullptr);
  QMX_RETURN(rc == ERROR_SUCCESS ? 1 : 0);
}

int act_regsetstring(const RegKey& key, const char* name, const char* value) {
  QMX_ENTRY();
  // A null name writes the key's default value; a null value is refused.
  if (!key || !value) QMX_RETURN(0);
  // The length passed leaves out the terminator, so the string is stored without it; the readers
  // below bound their text with strnlen for this reason.
  LONG rc = RegSetValueExA(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                           static_cast<DWORD>(std::strlen(value)));
  if (rc != ERROR_SUCCESS) QMX_RETURN(0);
  // Flushing makes every set wait for the write to disk.
  RegFlushKey(key.get());
  QMX_RETURN(1);
}

int act_regsetdword(const RegKey& key, const char* name, DWORD value) {
  QMX_ENTRY();
  if (!key) QMX_RETURN(0);
  LONG rc = RegSetValueExA(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof value);
  if (rc != ERROR_SUCCESS) QMX_RETURN(0);
  RegFlushKey(key.get());
  QMX_RETURN(1);
}

int act_reggetstring(const RegKey& key, const char* name, std::string& value) {
  QMX_ENTRY();
  value.clear();
  if (!key) QMX_RETURN(0);
  // A value longer than this buffer fails with ERROR_MORE_DATA, and the function returns 0 with an
  // empty value.
  char buffer[1024];
  DWORD size = sizeof buffer, type = 0;
  LONG rc = RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  if (rc != ERROR_SUCCESS || !IsText(type)) QMX_RETURN(0);
  // The stored text need not carry its terminator.
  value.assign(buffer, strnlen(buffer, size));
  QMX_RETURN(1);
}

int act_reggetdword(const RegKey& key, const char* name, DWORD& value) {
  QMX_ENTRY();
  value = 0;
  if (!key) QMX_RETURN(0);
  DWORD v = 0, size = sizeof v, type = 0;
  LONG rc = RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  // The type is not checked, so any 4-byte value, REG_BINARY included, is accepted; an 8-byte
  // value fails because it is too long for the buffer.
  if (rc != ERROR_SUCCESS || size != sizeof v) QMX_RETURN(0);
  value = v;
  QMX_RETURN(1);
}

int act_reggetexpandedstring(const RegKey& key, const char* name, size_t maxBytes,
                             std::string& value) {
  QMX_ENTRY();
  value.clear();
  if (!key || maxBytes == 0) QMX_RETURN(0);
  // Only maxBytes are offered to the query, so the extra last byte always stays NUL.
  std::vector<char> buffer(maxBytes + 1, '\0');
  DWORD size = static_cast<DWORD>(maxBytes), type = 0;
  LONG rc = RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                             &size);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) QMX_RETURN(0);
  std::string raw(buffer.data(), strnlen(buffer.data(), size));
  if (type == REG_EXPAND_SZ) {
    std::vector<char> expanded(maxBytes, '\0');
    // The return counts the terminator. Example: with maxBytes 10, an expansion needing 15 gives n
    // of 15 and the call fails; n of exactly 10 fits.
    DWORD n = ExpandEnvironmentStringsA(raw.c_str(), expanded.data(), static_cast<DWORD>(maxBytes));
    if (n == 0 || n > maxBytes) QMX_RETURN(0);
    raw.assign(expanded.data());
  }
  value = raw;
  QMX_RETURN(1);
}

int act_regdeletekey(HKEY root, const char* path) {
  QMX_ENTRY();
  // RegDeleteKeyA removes only a key without subkeys.
  QMX_RETURN(RegDeleteKeyA(root, path) == ERROR_SUCCESS ? 1 : 0);
}

int act_regdeletevalue(const RegKey& key, const char* name) {
  QMX_ENTRY();
  if (!key) QMX_RETURN(0);
  QMX_RETURN(RegDeleteValueA(key.get(), name) == ERROR_SUCCESS ? 1 : 0);
}

int act_regclosekey(RegKey& key) {
  QMX_ENTRY();
  // Returns whether a handle was held before the reset.
  bool had = static_cast<bool>(key);
  key.reset();
  QMX_RETURN(had ? 1 : 0);
}

int act_regsavekey(const RegKey& key, const char* file) {
  QMX_ENTRY();
  if (!key || !file) QMX_RETURN(0);
  // The privilege is enabled on every call.
  EnablePrivilege(SE_BACKUP_NAME);
  QMX_RETURN(RegSaveKeyA(key.get(), file, nullptr) == ERROR_SUCCESS ? 1 : 0);
}

int act_regrestorekey(const RegKey& key, const char* file) {
  QMX_ENTRY();
  if (!key || !file) QMX_RETURN(0);
  EnablePrivilege(SE_RESTORE_NAME);
  QMX_RETURN(RegRestoreKeyA(key.get(), file, 0) == ERROR_SUCCESS ? 1 : 0);
}

int act_regloadkey(HKEY root, const char* subkey, const char* file) {
  QMX_ENTRY();
  if (!subkey || !file) QMX_RETURN(0);
  // Loading a hive needs both privileges.
  EnablePrivilege(SE_BACKUP_NAME);
  EnablePrivilege(SE_RESTORE_NAME);
  QMX_RETURN(RegLoadKeyA(root, subkey, file) == ERROR_SUCCESS ? 1 : 0);
}

uint32_t SetEnvFromReg(const char* instanceKey) {
  QMX_ENTRY();
  static const char kBase[] = "SOFTWARE\\Orvel";
  CRegistry reg;
  // Read access, so an account that can't write the keys can still import them.
  reg.Attributes(KEY_READ, 0, nullptr, nullptr);  // only read here
  uint32_t r = reg.Open(nullptr, HKEY_LOCAL_MACHINE, nullptr);
  // Two steps, down to the base key and then to the instance key under it; the first failure is
  // returned.
  if (r == CRegistry::kOk) r = reg.Position(kBase);
  if (r == CRegistry::kOk) r = reg.Position(instanceKey);
  if (r != CRegistry::kOk) QMX_RETURN(r);

  // The walk ends when CurrentPath equals kBase as exact text; the 100-level cap bounds it should
  // that never happen.
  for (int level = 0; level < 100 && reg.CurrentPath() != kBase; ++level) {
    // Only when an Environment subkey can be entered is it read and then left again with its own
    // '..'.
    if (reg.Position("Environment") == CRegistry::kOk) {
      for (;;) {
        char name[128];
        char data[2048 + 1];  // one more, so that a value stored without terminator still ends
        // dataSize leaves one byte of the buffer spare for the terminator put in below.
        DWORD nameSize = sizeof name, dataSize = sizeof data - 1, type = 0, index = 0;
        if (reg.EnumVals(name, &nameSize, reinterpret_cast<BYTE*>(data), &dataSize, &type, &index,
                         false) != CRegistry::kOk)
          break;
        // Values that aren't strings are skipped, and the loop goes on to the next one.
        if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
        // Ensures a NUL in the last slot, so strnlen and the text never run past the buffer.
        data[sizeof data - 1] = '\0';
        std::string value(data, strnlen(data, dataSize));
        if (type == REG_EXPAND_SZ) {
          char expanded[2048];
          DWORD n = ExpandEnvironmentStringsA(value.c_str(), expanded, sizeof expanded);
          // If the expansion doesn't fit in 2048 bytes, the unexpanded text is used.
          if (n > 0 && n <= sizeof expanded) value = expanded;
        }
        std::string text = std::string(name) + "=" + value;
        // ShownValue puts only the length of a password-named value into the trace.
        QMX_FLOW("Setting environment variable %s=%s", name, qmxcfg::ShownValue(name, value).c_str());
        BSS1_PutEnv(text.c_str());
      }
      r = reg.Position("..");
      if (r != CRegistry::kOk) QMX_RETURN(r);
    }
    // One step up from the current key; the loop then tests the new path against kBase.
    r = reg.Position("..");
    if (r != CRegistry::kOk) QMX_RETURN(r);
  }
  reg.Close();
  QMX_RETURN(0u);
}
