// Exchange version, service packs and roles from a registry the fixture writes; commands, file
// freshness and disk space on the real system.
#include "qmxcommon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "exchange_registry.h"

#include <sddl.h>

using regtest::ScopedTree;

namespace {

using namespace exchtest;

using Exchange = ExchangeRegistry;

// Each case rebuilds both setup keys after dropping the cached release, so no case sees a release
// another case found. In these cases a major of 8 gives 3 and 14 gives 5, while 15 or no major
// gives -1. When the v14 key exists, its value decides: {8, 14} yields 3, and {0, 8} yields -1
// although Exchange\Setup holds 8.
TEST_F(Exchange, ReleaseFromTheMajorVersion) {
  struct Case {
    int v14Major;    // -1: no key, 0: key without the value
    int setupMajor;  // the same for Exchange\Setup
    int release;
  } cases[] = {
      {-1, 8, 3}, {14, -1, 5}, {14, 8, 5}, {8, 14, 3}, {15, -1, -1}, {-1, 15, -1},
      {-1, -1, -1}, {0, 8, -1},  // the v14 key wins even when it holds no version
      {-1, 0, -1},
  };
  for (const Case& c : cases) {
    // Without the reset, a release found in an earlier case would come back unchanged, because a
    // found release is cached.
    ResetExchangeVersionCaches();
    Clear();
    if (c.v14Major >= 0) Key(kV14Setup);
    if (c.v14Major > 0) regtest::SetDword(kV14Setup, "MsiProductMajor", c.v14Major);
    if (c.setupMajor >= 0) Key(kSetup);
    if (c.setupMajor > 0) regtest::SetDword(kSetup, "MsiProductMajor", c.setupMajor);
    EXPECT_EQ(GetExchangeVersion(), c.release) << c.v14Major << "/" << c.setupMajor;
  }
}

// A miss (-1) is not kept, so the major written next is found on the following call. Once found, 3
// outlives a change of the major to 14 until the reset, after which 5 is read.
TEST_F(Exchange, ReleaseIsCachedOnceFound) {
  EXPECT_EQ(GetExchangeVersion(), -1);
  Dword(kSetup, "MsiProductMajor", 8);
  EXPECT_EQ(GetExchangeVersion(), 3);  // -1 is looked up again
  regtest::SetDword(kSetup, "MsiProductMajor", 14);
  EXPECT_EQ(GetExchangeVersion(), 3);  // a found release stays
  ResetExchangeVersionCaches();
  EXPECT_EQ(GetExchangeVersion(), 5);
  Dword(kSetup, "LatestRollupInstalled", 4);  // only traced
  ResetExchangeVersionCaches();
  EXPECT_EQ(GetExchangeVersion(), 5);
}

// Only MsiProductMinor varies here. Minor 1 gives 4 for the 2007 reader and 8 for the 2010 one, 2
// gives 9, and 3 or more gives 10. A minor of 0 or a missing value gives -1 for both. The 2010
// reader gives 8 for every minor from 1 up.
TEST_F(Exchange, ServicePackLevels) {
  struct Case {
    int minor;  // -1: no value
    int level2007;
    int level2010;
  } cases[] = {
      {-1, -1, -1}, {0, -1, -1}, {1, 4, 8}, {2, 9, 8}, {3, 10, 8}, {7, 10, 8},
  };
  for (const Case& c : cases) {
    ResetExchangeVersionCaches();
    Clear();
    Key(kSetup);
    Key(kV14Setup);
    // The same minor goes under both keys, so each reader finds it whichever of the two it reads.
    if (c.minor >= 0) {
      regtest::SetDword(kSetup, "MsiProductMinor", c.minor);
      regtest::SetDword(kV14Setup, "MsiProductMinor", c.minor);
    }
    EXPECT_EQ(GetExchange2k7ServicePackLevel(), c.level2007) << c.minor;
    EXPECT_EQ(GetExchange2k10ServicePackLevel(), c.level2010) << c.minor;
  }
  // The caching rule of the release holds for the 2007 level too: -1 is asked again, but a found 9
  // stays after the minor becomes 3.
  ResetExchangeVersionCaches();
  Clear();
  EXPECT_EQ(GetExchange2k7ServicePackLevel(), -1);  // no keys at all
  EXPECT_EQ(GetExchange2k10ServicePackLevel(), -1);
  Dword(kSetup, "MsiProductMinor", 2);
  EXPECT_EQ(GetExchange2k7ServicePackLevel(), 9);  // looked up again after -1
  regtest::SetDword(kSetup, "MsiProductMinor", 3);
  EXPECT_EQ(GetExchange2k7ServicePackLevel(), 9);  // then cached
}

// With an admin version of 65, service pack 1 maps to 6 and 2 maps to 7. Service pack 3, a missing
// number or an admin version of 64 each give -1.
TEST_F(Exchange, Exchange2003ServicePack) {
  struct Case {
    DWORD admin;
    int sp;  // -1: no value
    int level;
  } cases[] = {{65, 1, 6}, {65, 2, 7}, {65, 3, -1}, {65, -1, -1}, {64, 1, -1}};
  for (const Case& c : cases) {
    ResetExchangeVersionCaches();
    Clear();
    Dword(kSetup, "ExchangeServerAdmin Version", c.admin);
    if (c.sp >= 0) regtest::SetDword(kSetup, "ServicePackNumber", c.sp);
    EXPECT_EQ(GetExchange2k3ServicePackLevel(), c.level) << c.admin << "/" << c.sp;
  }
  ResetExchangeVersionCaches();
  Clear();
  EXPECT_EQ(GetExchange2k3ServicePackLevel(), -1);
}

// Release 5 reads role keys under the v14 path, while releases 3 and 1 read them under v8. The
// read-only test shows a mailbox role alone as 64 and hub transport alone as 16, so the 20 here is
// 16 plus 4 from the client access role.
TEST_F(Exchange, RolesFromTheRoleKeys) {
  Key(std::string(kV14) + "\\ClientAccessRole");
  Key(std::string(kV14) + "\\HubTransportRole");
  EXPECT_EQ(GetExchangeServerRoleInfo(5), 20u);
  EXPECT_EQ(GetExchangeServerRoleInfo(3), 0u);  // 2007 looks under v8.0
  Key(std::string(kV8) + "\\MailboxRole");
  Key(std::string(kV8) + "\\EdgeTransportRole");
  Key(std::string(kV8) + "\\UnifiedMessagingRole");
  EXPECT_EQ(GetExchangeServerRoleInfo(3), 64u + 32u + 8u);
  EXPECT_EQ(GetExchangeServerRoleInfo(1), 64u + 32u + 8u);
  // Once the role keys are gone the mask drops to 0, so roles are not kept between calls the way a
  // release is.
  Clear();
  EXPECT_EQ(GetExchangeServerRoleInfo(5), 0u);
}

// Declared ahead of its definition further down because the level trace test and the command tests
// use it.
std::string TempFile(const char* stem);

// A level that cannot be read is asked again at every call, but its failure is traced once per
// process.
TEST_F(Exchange, LevelReadFailureIsTracedOnce) {
  // The trace goes to a fresh file named by JBX_RAS1_LOG, which is read back and deleted once the
  // variable is unset again.
  const std::string log = TempFile("qmxlevels") + ".log";
  regtest::SetEnv("JBX_RAS1_LOG", log.c_str());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(GetExchange2k7ServicePackLevel(), -1);
    EXPECT_EQ(GetExchange2k10ServicePackLevel(), -1);
  }
  // A readable major with no minor keeps the 2010 level at -1 over four more calls, and this
  // second cause must not add another trace line.
  Dword(kV14Setup, "MsiProductMajor", 14);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(GetExchange2k10ServicePackLevel(), -1);
  regtest::SetDword(kV14Setup, "MsiProductMinor", 1);
  EXPECT_EQ(GetExchange2k10ServicePackLevel(), 8) << "still asked while unknown";
  regtest::SetEnv("JBX_RAS1_LOG", nullptr);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  DeleteFileA(log.c_str());
  // Counts each occurrence of a fragment, restarting the search one character past the previous
  // hit.
  auto count = [&](const std::string& part) {
    size_t n = 0;
    const std::string t = text.str();
    for (size_t p = t.find(part); p != std::string::npos; p = t.find(part, p + 1)) ++n;
    return n;
  };
  // Eight failed calls and four later ones still leave exactly one failure line per reader, and
  // the minor-read message never appears.
  EXPECT_EQ(count("GetExchange2k7ServicePackLevel: Could not read MsiProductMajor from Registy."), 1u) << text.str();
  EXPECT_EQ(count("GetExchange2k10ServicePackLevel: Could not read MsiProductMajor from Registy."), 1u);
  EXPECT_EQ(count("GetExchange2k10ServicePackLevel : Could not read MsiProductMinor from Registy."), 0u)
      << "one failure line per level and process, whatever the cause";
}

// Lets everyone read a key and nobody write it, as an account without administrator rights sees
// the Exchange keys; writable again at the end, so that the fixture can remove it.
class ReadOnlyKey {
 public:
  // The SDDL grants key read to everyone, and P marks the DACL protected so that inherited entries
  // add no write access.
  explicit ReadOnlyKey(const std::string& path) : path_(path) { EXPECT_TRUE(Set("D:P(A;;KR;;;WD)")) << path; }
  // Grants full key access to everyone again so the fixture can delete the key; the result is not
  // checked here.
  ~ReadOnlyKey() { Set("D:(A;;KA;;;WD)"); }
  ReadOnlyKey(const ReadOnlyKey&) = delete;
  ReadOnlyKey& operator=(const ReadOnlyKey&) = delete;

 private:
  // Returns false when the SDDL does not convert, when the key cannot be opened for WRITE_DAC, or
  // when its DACL cannot be set. KEY_WOW64_64KEY selects the 64-bit registry view, and the
  // descriptor is freed on every path after conversion.
  bool Set(const char* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, WRITE_DAC | KEY_WOW64_64KEY, &key);
    if (rc == ERROR_SUCCESS) {
      rc = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd);
      RegCloseKey(key);
    }
    LocalFree(sd);
    return rc == ERROR_SUCCESS;
  }
  std::string path_;
};

// Keys the agent may only read give the same release, levels and roles as writable ones.
TEST_F(Exchange, ReadOnlyKeysAreRead) {
  // Each block writes all its values before locking the keys. It ends before the reset and Clear,
  // so the destructors have already made the keys writable again.
  const std::string v14Mailbox = std::string(kV14) + "\\MailboxRole";
  const std::string v8Hub = std::string(kV8) + "\\HubTransportRole";
  {
    Dword(kV14Setup, "MsiProductMajor", 14);
    regtest::SetDword(kV14Setup, "MsiProductMinor", 1);
    Key(v14Mailbox);
    ReadOnlyKey setup(kV14Setup), role(v14Mailbox);
    EXPECT_EQ(GetExchangeVersion(), 5);
    EXPECT_EQ(GetExchange2k10ServicePackLevel(), 8);
    EXPECT_EQ(GetExchangeServerRoleInfo(5), 64u);
  }
  ResetExchangeVersionCaches();
  Clear();
  {
    Dword(kSetup, "MsiProductMajor", 8);
    regtest::SetDword(kSetup, "MsiProductMinor", 2);
    regtest::SetDword(kSetup, "ExchangeServerAdmin Version", 65);
    regtest::SetDword(kSetup, "ServicePackNumber", 2);
    Key(v8Hub);
    ReadOnlyKey setup(kSetup), role(v8Hub);
    EXPECT_EQ(GetExchangeVersion(), 3);
    EXPECT_EQ(GetExchange2k7ServicePackLevel(), 9);
    EXPECT_EQ(GetExchange2k3ServicePackLevel(), 7);
    EXPECT_EQ(GetExchangeServerRoleInfo(3), 16u);
  }
}

// GetTempPathA returns a directory ending in a backslash, so the unique name is appended directly.
std::string TempFile(const char* stem) {
  char dir[MAX_PATH];
  GetTempPathA(sizeof dir, dir);
  return std::string(dir) + regtest::UniqueName(stem);
}

// 3000 lines of 99 letters plus a newline make 300,000 bytes on standard output. Because of &&,
// echo writes the marker only after type has finished, so its presence shows the command ran to
// its end. The 15 s bound shows the wait did not hang on the output.
TEST(ExecuteCommand, LargeOutputDoesNotStallTheWait) {
  std::string big = TempFile("qmxbig") + ".txt";
  {
    std::ofstream out(big, std::ios::binary);
    std::string line(99, 'o');
    for (int i = 0; i < 3000; ++i) out << line << "\n";  // about 300 KiB
  }
  std::string marker = TempFile("qmxdone") + ".txt";
  auto start = std::chrono::steady_clock::now();
  ExecuteCommand(("cmd.exe /c type \"" + big + "\" && echo done> \"" + marker + "\"").c_str());
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 15.0);
  EXPECT_EQ(GetFileAttributesA(marker.c_str()) != INVALID_FILE_ATTRIBUTES, true)
      << "the command ran to its end";
  DeleteFileA(big.c_str());
  DeleteFileA(marker.c_str());
}

// A missing program, an empty command and a null pointer must each return, all three together
// within 10 s.
TEST(ExecuteCommand, CommandThatCannotStartReturns) {
  auto start = std::chrono::steady_clock::now();
  ExecuteCommand("Z:\\no\\such\\program-qmx.exe");
  ExecuteCommand("");
  ExecuteCommand(nullptr);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
}

class FileAge : public ::testing::Test {
 protected:
  // The stem carries mbxstorestate, which the age check requires of the name.
  void SetUp() override { path_ = TempFile("qmx-mbxstorestate") + ".log"; }
  void TearDown() override {
    DeleteFileA(path_.c_str());
    regtest::SetEnv("QMX_INTERVAL", nullptr);
  }
  // Creates or truncates the file and sets only its last write time, counted in 100 ns FILETIME
  // units, so one minute is 60 × 10,000,000. A negative count wraps when cast to ULONGLONG, so -5
  // subtracts a value that, modulo 2^64, moves the time five minutes ahead.
  void Write(int minutesAgo) {
    HANDLE h = CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t;
    t.LowPart = now.dwLowDateTime;
    t.HighPart = now.dwHighDateTime;
    t.QuadPart -= static_cast<ULONGLONG>(minutesAgo) * 60 * 10000000ull;
    FILETIME then{t.LowPart, t.HighPart};
    ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &then));
    CloseHandle(h);
  }
  std::string path_;
};

// With QMX_INTERVAL at 600, a file 9 minutes old is fresh (0) and one 10 minutes old is stale (1).
// With 7200 the boundary lies between 50 and 61 minutes. A value that is not a number, an unset
// variable and a time in the future all give 1.
TEST_F(FileAge, FreshnessOfScriptOutput) {
  struct Case {
    const char* interval;
    int minutesAgo;
    int verdict;
  } cases[] = {
      {"600", 9, 0}, {"600", 10, 1}, {"7200", 61, 1}, {"7200", 50, 0}, {"60x", 0, 1},
      {nullptr, 0, 1}, {"600", -5, 1},  // written in the future: not to be trusted
  };
  for (const Case& c : cases) {
    regtest::SetEnv("QMX_INTERVAL", c.interval);
    Write(c.minutesAgo);
    EXPECT_EQ(CompareFileTime(path_.c_str()), c.verdict)
        << (c.interval ? c.interval : "(unset)") << ", " << c.minutesAgo << " min";
  }
  // A fresh copy under a name without mbxstorestate is reported stale, and so is the deleted file.
  regtest::SetEnv("QMX_INTERVAL", "600");
  Write(1);
  std::string other = TempFile("qmx-other") + ".log";
  CopyFileA(path_.c_str(), other.c_str(), FALSE);
  EXPECT_EQ(CompareFileTime(other.c_str()), 1);  // not a store state file
  DeleteFileA(other.c_str());
  DeleteFileA(path_.c_str());
  EXPECT_EQ(CompareFileTime(path_.c_str()), 1);  // gone
}

// The age check runs outside the script lock, while a store status run on another thread may
// hold the output file open for writing: it must neither fail on that file nor keep the writer out.
TEST_F(FileAge, FileBeingWrittenIsStillReadAndStaysWritable) {
  // The writer shares both read and write, so the check must open the file in a mode that coexists
  // with it. It then reads the one-minute-old time as fresh.
  regtest::SetEnv("QMX_INTERVAL", "600");
  Write(1);
  HANDLE writer = CreateFileA(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CompareFileTime(path_.c_str()), 0);
  CloseHandle(writer);
}

// Both results come back as decimal MiB strings. The total is checked against the system call
// shifted right by 20 bits, within 1 MiB plus one percent.
TEST(DiskSpace, TotalAndFreeOrZeros) {
  char total[32] = "x", freeMB[32] = "x";
  EXPECT_EQ(GetDiskSpaceInMB("C:", total, sizeof total, freeMB, sizeof freeMB), 1);
  long long t = std::stoll(total), f = std::stoll(freeMB);
  EXPECT_GT(t, 0);
  EXPECT_LE(f, t);
  ULARGE_INTEGER freeBytes, totalBytes;
  ASSERT_TRUE(GetDiskFreeSpaceExA("C:\\", nullptr, &totalBytes, &freeBytes));
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(totalBytes.QuadPart >> 20), 1.0 + t / 100);

  // An unknown drive still returns 1 but overwrites both buffers with 0, so earlier contents never
  // survive.
  std::strcpy(total, "stale");
  std::strcpy(freeMB, "stale");
  EXPECT_EQ(GetDiskSpaceInMB("Q9:", total, sizeof total, freeMB, sizeof freeMB), 1);
  EXPECT_STREQ(total, "0");
  EXPECT_STREQ(freeMB, "0");
}

}  // namespace
