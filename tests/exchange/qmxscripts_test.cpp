// The script machinery under Wine, with the PowerShell.exe and cscript.exe stand-ins first on the
// search path: script files, command lines, freshness, the store-script lock, the run bound, and
// the rows of tables 42 and 43 through the framework.
#include "qmxscripts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exchange_registry.h"
#include "qmx_tables.h"
#include "qmxcommon.h"
#include "table_catalogue.h"
#include "table_sample.h"
#include "win_process.h"

using namespace exchtest;
using qmxtest::ReadWholeFile;
using qmxtest::WriteWholeFile;
using qmxtest::SetEnv;

namespace {


// Only trailing blanks are dropped, so a stored script line compares equal to its expected text
// whatever padding follows it; tabs and line ends are kept.
std::string RightTrimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string Db(const char* objectClass, const char* group, const char* name, const char* mounted) {
  return std::string("\r\nObjectClass      : {top, msExchMDB, ") + objectClass +
         "}\r\nStorageGroupName : " + group + "\r\nName             : " + name +
         "\r\nMounted          : " + mounted + "\r\n";
}

// One Exchange installation in the registry, a log folder, the stand-ins' data folder and the
// stand-ins first on the search path.
class Scripts : public ExchangeRegistry {
 protected:
  // The critical section is initialised before the base SetUp can stop the test, because TearDown
  // still runs and deletes it.
  void SetUp() override {
    InitializeCriticalSection(&lock_);
    ExchangeRegistry::SetUp();
    if (HasFatalFailure()) return;
    // The once-per-start script rewrite is reset for each test, so no test inherits an earlier
    // test's "already rewritten" state.
    ResetScriptUpgradeFlag();
    // The machinery takes the fixture's lock, so a test can hold it from another thread or check
    // afterwards that it was released.
    SetScriptLock(&lock_);
    root_ = qmxtest::MakeTempDir("qmxscripts");
    logs_ = root_ + "\\log files";  // a blank in every path
    data_ = root_ + "\\standin";
    // install_ ends in a backslash; Release2010, Release2007 and PowerShellCall append "Bin\\..."
    // straight to it.
    install_ = root_ + "\\Exchange Server\\";
    for (const std::string& d : {logs_, data_, root_ + "\\Exchange Server", install_ + "Bin"})
      CreateDirectoryA(d.c_str(), nullptr);
    // Gives the -PSConsoleFile argument in the expected command line a real file under the install
    // path.
    WriteWholeFile(install_ + "Bin\\ExShell.psc1", "<PSConsoleFile/>");
    SetEnv("QMX_STANDIN_DATA", data_.c_str());
    SetEnv("QMX_STANDIN_SERVER", "SRV1");
    SetEnv("QMX_INTERVAL", "0");
    // 32768 bytes holds the largest value an environment variable can have.
    char path[32768] = {0};
    GetEnvironmentVariableA("PATH", path, sizeof path);
    oldPath_ = path;
    SetEnv("PATH", (qmxtest::WinePath(QMX_STANDIN_DIR) + ";" + oldPath_).c_str());
  }
  void TearDown() override {
    // oldPath_ is empty only when SetUp stopped before saving PATH; PATH is then left alone.
    if (!oldPath_.empty()) SetEnv("PATH", oldPath_.c_str());
    // The lock is taken from the machinery before it is deleted, so nothing keeps a pointer to a
    // destroyed critical section.
    SetScriptLock(nullptr);
    DeleteCriticalSection(&lock_);
    ExchangeRegistry::TearDown();
  }

  // Writes the release 14 setup key with its major version and install path, plus one role key;
  // mailboxRole false writes ClientAccessRole instead, which BadSetupGivesEmptyResults uses to
  // show that nothing runs without the mailbox role.
  void Release2010(bool mailboxRole = true) {
    Key(kV14Setup);
    regtest::SetDword(kV14Setup, "MsiProductMajor", 14);
    regtest::SetString(kV14Setup, "MsiInstallPath", install_);
    Key(std::string(kV14) + (mailboxRole ? "\\MailboxRole" : "\\ClientAccessRole"));
  }
  // The 2007 counterpart: major version 8 under kSetup and a MailboxRole key under kV8.
  void Release2007() {
    Key(kSetup);
    regtest::SetDword(kSetup, "MsiProductMajor", 8);
    regtest::SetString(kSetup, "MsiInstallPath", install_);
    Key(std::string(kV8) + "\\MailboxRole");
  }
  void Prepare(const char* file, const std::string& text) { WriteWholeFile(data_ + "\\" + file, text); }
  std::vector<std::string> Calls() { return qmxtest::TextLines(ReadWholeFile(data_ + "\\calls.log")); }
  std::string Errors() { return ReadWholeFile(data_ + "\\errors.log"); }
  // Builds the exact calls.log line of one PowerShell run. The script path sits in single quotes
  // inside the dot-sourced -Command, because logs_ contains a blank.
  std::string PowerShellCall(const char* script) {
    return "PowerShell|-NoProfile -NonInteractive -PSConsoleFile \"" + install_ + "Bin\\ExShell.psc1\" -Command \". '" + logs_ +
           "\\" + script + "'\"";
  }

  CRITICAL_SECTION lock_;
  // root_ holds the temporary tree; logs_, data_ and install_ lie under it.
  std::string root_, logs_, data_, install_, oldPath_;
};

// Mounted True gives Status=0 and False gives Status=1. Mailbox stores come before public stores,
// and each row keeps the empty storage group.
TEST_F(Scripts, StoreStatus2010WithMountedAndDismountedStores) {
  Release2010();
  Prepare("get-mailboxdatabase.txt", Db("msExchPrivateMDB", "", "DB01", "True") +
                                         Db("msExchPrivateMDB", "", "DB02", "False") + "\r\n");
  Prepare("get-publicfolderdatabase.txt", Db("msExchPublicMDB", "", "PF01", "True") + "\r\n");
  std::string text;
  ASSERT_EQ(CheckMailboxStoreStatus(&text, logs_.c_str(), "SRV1"), 0) << Errors();
  EXPECT_EQ(text,
            "Storage Group=;Mailbox Store=DB01;Status=0;Storage Group=;Mailbox Store=DB02;Status=1;"
            "Storage Group=;Public Store=PF01;Status=0;");
  // One run only, and under the 2010 script name.
  EXPECT_EQ(Calls(), std::vector<std::string>{PowerShellCall("mbxstorestate2010.ps1")});
  // The script holds the two quoted lines, filled in, padded as stored.
  std::vector<std::string> lines = qmxtest::TextLines(ReadWholeFile(logs_ + "\\mbxstorestate2010.ps1"));
  const std::string out = "\"" + logs_ + "\\mbxstorestate2010.log\"";
  // The first line lists the non-recovery mailbox databases into the log; the second appends the
  // public folder databases to the same file with -append.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(RightTrimmed(lines[0]),
            "get-mailboxdatabase -Server SRV1 -status | ? { $_.Recovery -eq $false } | format-list "
            "objectclass, storagegroupname, name, mounted | out-file " + out + " -encoding UTF8 -width 250");
  EXPECT_EQ(RightTrimmed(lines[1]),
            "get-publicfolderdatabase -Server SRV1 -status | format-list objectclass, storagegroupname, "
            "name, mounted | out-file " + out + " -encoding UTF8 -append -width 250");
  // The first line is stored with trailing padding; the comparisons above ignore it.
  EXPECT_GT(lines[0].size(), RightTrimmed(lines[0]).size());
}

// On 2007 the storage group names pass through. A dismounted public store gives Status=1, as a
// dismounted mailbox store does.
TEST_F(Scripts, StoreStatus2007WithStorageGroups) {
  Release2007();
  Prepare("get-mailboxdatabase.txt", Db("msExchPrivateMDB", "First Storage Group", "Mailbox Database", "True") +
                                         Db("msExchPrivateMDB", "SG2", "Archive", "False"));
  Prepare("get-publicfolderdatabase.txt", Db("msExchPublicMDB", "SG2", "Public Folder Database", "False"));
  std::string text;
  ASSERT_EQ(CheckMailboxStoreStatus(&text, logs_.c_str(), "SRV1"), 0) << Errors();
  EXPECT_EQ(text,
            "Storage Group=First Storage Group;Mailbox Store=Mailbox Database;Status=0;"
            "Storage Group=SG2;Mailbox Store=Archive;Status=1;"
            "Storage Group=SG2;Public Store=Public Folder Database;Status=1;");
  EXPECT_EQ(Calls(), std::vector<std::string>{PowerShellCall("mbxstorestate2007.ps1")});
}

TEST_F(Scripts, FreshOutputIsReusedWithoutRunningTheScript) {
  Release2010();
  // A 600 s interval keeps the first run's output fresh for the calls that follow.
  SetEnv("QMX_INTERVAL", "600");
  Prepare("get-mailboxdatabase.txt", Db("msExchPrivateMDB", "", "DB01", "True"));
  std::string first, second;
  ASSERT_EQ(CheckMailboxStoreStatus(&first, logs_.c_str(), "SRV1"), 0) << Errors();
  // The changed canned output stays unseen while the earlier log is still fresh.
  Prepare("get-mailboxdatabase.txt", Db("msExchPrivateMDB", "", "DB01", "False"));
  ASSERT_EQ(CheckMailboxStoreStatus(&second, logs_.c_str(), "SRV1"), 0);
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second, "Storage Group=;Mailbox Store=DB01;Status=0;");
  // Stale again: the script runs.
  SetEnv("QMX_INTERVAL", "0");
  ASSERT_EQ(CheckMailboxStoreStatus(&second, logs_.c_str(), "SRV1"), 0);
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_EQ(second, "Storage Group=;Mailbox Store=DB01;Status=1;");
}

// While the store status script runs on another thread its output file is a part (the mailbox
// stores written, the public ones not yet): a second caller takes the last run that ended, and
// without one has no store status, never the part.
TEST_F(Scripts, BusyLockMakesTheSecondCallerTakeTheLastCompleteRun) {
  Release2010();
  const std::string output = logs_ + "\\mbxstorestate2010.log";
  // Holds lock_ on another thread for as long as call runs. The manual-reset event "held" makes
  // sure the holder owns the lock before call starts. "done" keeps it owned until call has
  // returned. Without the first wait, call could win the lock and run the script.
  auto holdWhile = [&](const std::function<void()>& call) {
    HANDLE held = CreateEventA(nullptr, TRUE, FALSE, nullptr), done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
      EnterCriticalSection(&lock_);
      SetEvent(held);
      WaitForSingleObject(done, INFINITE);
      LeaveCriticalSection(&lock_);
    });
    WaitForSingleObject(held, INFINITE);
    call();
    SetEvent(done);
    holder.join();
    CloseHandle(held);
    CloseHandle(done);
  };
  // No run has ended in this process: the file an earlier run left may be mid-rewrite.
  WriteWholeFile(output, "\xEF\xBB\xBF" + Db("msExchPrivateMDB", "", "OLD", "False"));
  std::string text = "unchanged";
  // With the lock busy and no completed run in this process, the call returns 99 and empties text
  // rather than leaving "unchanged".
  holdWhile([&] { EXPECT_EQ(CheckMailboxStoreStatus(&text, logs_.c_str(), "SRV1"), 99); });
  EXPECT_EQ(text, "");
  // The busy lock kept the script from running at all.
  EXPECT_TRUE(Calls().empty());

  Prepare("get-mailboxdatabase.txt", Db("msExchPrivateMDB", "", "DB01", "True") + "\r\n");
  Prepare("get-publicfolderdatabase.txt", Db("msExchPublicMDB", "", "PF01", "True") + "\r\n");
  // This run ends normally and becomes the "last complete run" that a later busy call falls back
  // on.
  ASSERT_EQ(CheckMailboxStoreStatus(&text, logs_.c_str(), "SRV1"), 0) << Errors();
  const std::string complete =
      "Storage Group=;Mailbox Store=DB01;Status=0;Storage Group=;Public Store=PF01;Status=0;";
  EXPECT_EQ(text, complete);
  // The next run is half way: its first command has rewritten the file with the mailbox stores.
  WriteWholeFile(output, "\xEF\xBB\xBF" + Db("msExchPrivateMDB", "", "DB01", "False"));
  // The lock is busy again, yet the call returns 0 with the rows of the completed run, not DB01
  // False from the partly written file.
  holdWhile([&] { EXPECT_EQ(CheckMailboxStoreStatus(&text, logs_.c_str(), "SRV1"), 0); });
  EXPECT_EQ(text, complete);
  // Still the single run from above; the busy call ran nothing.
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(Scripts, ClusterScriptNamingAnotherServerIsRewritten) {
  Release2007();
  SetEnv("QMX_STANDIN_SERVER", "CMS1");
  // The script left on disk names OLDCMS; before it runs, the call must rewrite it for CMS1.
  WriteWholeFile(logs_ + "\\clustermbxstatus2007.ps1",
            "Get-ClusteredMailboxServerStatus -identity OLDCMS | format-list ClusteredMailboxServerName, "
            "State, OperationalMachines | out-file \"" + logs_ + "\\clustermbxstatus2007.log\" -encoding UTF8 -width 250\r\n");
  Prepare("get-clusteredmailboxserverstatus.txt",
          "\r\nClusteredMailboxServerName : CMS1.corp.example.com\r\nState                      : Online\r\n"
          "OperationalMachines        : {NODE1 <Active, Quorum Owner>, NODE2}\r\n\r\n");
  std::string text;
  ASSERT_EQ(CheckClusteredMailboxServerStatus(&text, logs_.c_str(), "CMS1"), 0) << Errors();
  EXPECT_EQ(text, "Mailbox Server Name=CMS1.corp.example.com;State=Online;"
                  "OperationalMachines={NODE1 <Active, Quorum Owner>, NODE2};");
  // The rewritten script now targets the identity that was passed in.
  EXPECT_NE(ReadWholeFile(logs_ + "\\clustermbxstatus2007.ps1").find("-identity CMS1 |"), std::string::npos);
  // On 2010 nothing runs.
  ResetExchangeVersionCaches();
  Clear();
  Release2010();
  EXPECT_EQ(CheckClusteredMailboxServerStatus(&text, logs_.c_str(), "CMS1"), 0);
  EXPECT_EQ(text, "");
  // The count is still the one 2007 run: release 14 writes and runs no cluster script.
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(Scripts, MailboxDetailsScriptIsRewrittenOncePerStart) {
  Release2010();
  std::string script, output;
  const std::string path = logs_ + "\\mbxdetails2010.ps1";
  const std::string edited = "# edited\r\nGet-Mailbox -server SRV1 -ResultSize Unlimited\r\n";
  WriteWholeFile(path, edited);
  // The first CreateScript after the flag reset rewrites the file even though the server is the
  // same.
  ASSERT_EQ(CreateScript("mbxdetails2010", logs_.c_str(), "SRV1", &script, &output), 0);
  EXPECT_EQ(script, path);
  EXPECT_EQ(output, logs_ + "\\MailBox_Details.log");
  EXPECT_EQ(ReadWholeFile(path).find("# edited"), std::string::npos);  // rewritten after the start
  WriteWholeFile(path, edited);
  // Later calls in the same start keep a script written for the same server, edits included.
  ASSERT_EQ(CreateScript("mbxdetails2010", logs_.c_str(), "SRV1", &script, &output), 0);
  EXPECT_EQ(ReadWholeFile(path), edited);  // same server: kept
  ResetScriptUpgradeFlag();
  // A new start, simulated by resetting the flag, rewrites it once more.
  ASSERT_EQ(CreateScript("mbxdetails2010", logs_.c_str(), "SRV1", &script, &output), 0);
  EXPECT_EQ(ReadWholeFile(path).find("# edited"), std::string::npos);
}

TEST_F(Scripts, ServerNameInjectionWritesNoScriptAndRunsNothing) {
  Release2010();
  std::string text = "untouched";
  // A server name with shell characters gives 99 and an empty result, and no script file is
  // written.
  EXPECT_EQ(CheckMailboxStoreStatus(&text, logs_.c_str(), "srv; Remove-Item C:\\ -Recurse"), 99);
  EXPECT_EQ(text, "");
  EXPECT_FALSE(qmxtest::FileExists(logs_ + "\\mbxstorestate2010.ps1"));
  // An existing script for a good server is not run with the bad one either.
  ASSERT_EQ(CheckMailboxStoreStatus(&text, logs_.c_str(), "SRV1"), 0);
  // Even with a script for SRV1 already on disk, the bad name runs nothing; the count stays at the
  // one good run.
  EXPECT_EQ(CheckMailboxStoreStatus(&text, logs_.c_str(), "SRV1$(calc)"), 99);
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(Scripts, HangingScriptIsEndedAndTheLockReleased) {
  Release2010();
  Prepare("delay_ms", "600000");
  std::string script, output, text;
  ASSERT_EQ(CreateScript("mbxstorestate2010", logs_.c_str(), "SRV1", &script, &output), 0);
  ULONGLONG start = GetTickCount64();
  // Past the bound RunProcess gives 99 and no text.
  EXPECT_EQ(RunProcess("mbxstorestate2010", script, output, &text, 3000), 99);
  ULONGLONG took = GetTickCount64() - start;
  EXPECT_GE(took, 2900u);
  EXPECT_LT(took, 30000u);
  EXPECT_EQ(text, "");
  DWORD pid = std::stoul(ReadWholeFile(data_ + "\\pid.txt"));
  HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (p) {
    EXPECT_EQ(WaitForSingleObject(p, 5000), WAIT_OBJECT_0) << "the stand-in still runs";
    CloseHandle(p);
  }
  bool free = false;
  // The check runs on another thread because a critical section can be re-entered by the thread
  // that owns it; a try from this thread would succeed even if the lock were still held.
  std::thread other([&] {
    free = TryEnterCriticalSection(&lock_);
    if (free) LeaveCriticalSection(&lock_);
  });
  other.join();
  EXPECT_TRUE(free);
  // The bound: the larger of 120 s and the interval.
  SetEnv("QMX_INTERVAL", "60");
  // 60 s is below the 120 s floor, so the bound is 120000 ms; 900 s gives 900000 ms; a value that
  // is not a number falls back to 120000 ms.
  EXPECT_EQ(ScriptRunBoundMs(), 120000u);
  SetEnv("QMX_INTERVAL", "900");
  EXPECT_EQ(ScriptRunBoundMs(), 900000u);
  SetEnv("QMX_INTERVAL", "x");
  EXPECT_EQ(ScriptRunBoundMs(), 120000u);
}

// Each case rebuilds the registry and deletes any earlier log and script, so an earlier case's
// files cannot supply the result. Only a missing install path or a missing log folder fails; a
// path without its trailing backslash still works.
TEST_F(Scripts, BadSetupGivesEmptyResults) {
  struct Case {
    const char* what;
    bool installValue;
    bool trailingBackslash;
    bool logDirExists;
    int rc;
  } cases[] = {
      {"install path missing", false, true, true, 99},
      {"install path without trailing backslash", true, false, true, 0},
      {"log directory missing", true, true, false, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    ResetExchangeVersionCaches();
    Release2010();
    std::string install = install_;
    if (!c.trailingBackslash) install.pop_back();
    if (c.installValue)
      regtest::SetString(kV14Setup, "MsiInstallPath", install);
    else
      RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kV14Setup, "MsiInstallPath");
    DeleteFileA((logs_ + "\\mbxstorestate2010.log").c_str());
    DeleteFileA((logs_ + "\\mbxstorestate2010.ps1").c_str());
    Prepare("get-mailboxdatabase.txt", Db("msExchPrivateMDB", "", "DB01", "True"));
    std::string dir = c.logDirExists ? logs_ : logs_ + "\\missing";
    std::string text = "untouched";
    EXPECT_EQ(CheckMailboxStoreStatus(&text, dir.c_str(), "SRV1"), c.rc);
    // On failure text is emptied; on success it holds the one mounted store.
    EXPECT_EQ(text, c.rc ? "" : "Storage Group=;Mailbox Store=DB01;Status=0;");
  }
  // Without a mailbox role on 2010 nothing is written or run.
  Clear();
  ResetExchangeVersionCaches();
  Release2010(false);
  DeleteFileA((logs_ + "\\mbxstorestate2010.ps1").c_str());
  size_t calls = Calls().size();
  std::string text;
  EXPECT_EQ(CheckMailboxStoreStatus(&text, logs_.c_str(), "SRV1"), 99);
  EXPECT_EQ(Calls().size(), calls);
}

TEST_F(Scripts, CountsAndAFailingExitCode) {
  Release2010();
  Prepare("get-publicfolderstatistics.txt",
          "\r\nName          : F1\r\nDatabaseName  : PF01\r\n\r\nName          : F2\r\nDatabaseName  : PF01\r\n\r\n");
  Prepare("exit_code", "1");
  std::string script, output, text;
  ASSERT_EQ(CreateScript("PublicFolderDetails2010", logs_.c_str(), "SRV1", &script, &output), 0);
  ASSERT_EQ(RunProcess("PublicFolderDetails2010", script, output, &text), 0) << Errors();
  EXPECT_EQ(text, "######    Public Folder Details - Total Public Folders:'2'");
}

// Tables 42 and 43 through the framework's request interface.
class ScriptTables : public Scripts {
 protected:
  // Every catalogue table is initialised after the framework reset. VORTA_LOG_PATH sends the table
  // code's scripts and logs to the fixture's log folder.
  void SetUp() override {
    Scripts::SetUp();
    pxr::ResetForTests();
    for (const qmx::TableEntry& e : qmx::TableCatalogue()) ASSERT_EQ(e.init(), 0u) << e.layout->name;
    SetEnv("VORTA_LOG_PATH", logs_.c_str());
  }
  std::unique_ptr<pxr::Request> Sample(const char* table) { return qmxtest::SampleTable(table); }
};

// Finds the attribute by its upper-case name and reads it from row 0 at its offset. At most width
// bytes are read, stopping at the first NUL, because a field that fills its width has no
// terminator.
std::string Field(const pxr::Request& r, const char* table, const char* upper) {
  const qmx::TableLayout& t = *qmx::TableLayoutByName(table);
  const qmx::TableAttribute& a = t.attributes[static_cast<size_t>(t.Find(upper))];
  const char* f = r.row(0) + a.offset;
  return std::string(f, strnlen(f, a.width));
}

int32_t IntField(const pxr::Request& r, const char* table, const char* upper) {
  const qmx::TableLayout& t = *qmx::TableLayoutByName(table);
  int32_t v = 0;
  // memcpy reads the 4 bytes because the attribute's offset need not be aligned for int32_t.
  std::memcpy(&v, r.row(0) + t.attributes[static_cast<size_t>(t.Find(upper))].offset, 4);
  return v;
}

// Release 2007 with a clustered server: the script's output gives the row's state and node list.
TEST_F(ScriptTables, ClusteredServerRowOnRelease3) {
  Release2007();
  SetEnv("QMX_EXCH_SERVER", "CMS1");
  SetEnv("QMX_STANDIN_SERVER", "CMS1");
  Prepare("get-clusteredmailboxserverstatus.txt",
          "\r\nClusteredMailboxServerName : CMS1.corp.example.com\r\nState                      : Online\r\n"
          "OperationalMachines        : {NODE1 <Active, Quorum Owner>, NODE2}\r\n\r\n");
  std::unique_ptr<pxr::Request> r = Sample("MSMBSCS");
  ASSERT_EQ(r->rowCount(), 1) << Errors();
  // MBXNAME is CMS1, not the fully qualified name the script printed.
  EXPECT_EQ(Field(*r, "MSMBSCS", "MBXNAME"), "CMS1");
  EXPECT_EQ(Field(*r, "MSMBSCS", "MBXSTATE"), "Online");
  EXPECT_EQ(Field(*r, "MSMBSCS", "NODES"), "{NODE1 <Active, Quorum Owner>, NODE2}");
  EXPECT_EQ(IntField(*r, "MSMBSCS", "SAMPLENO"), 1);
  EXPECT_EQ(IntField(*r, "MSMBSCS", "ROWNO"), 1);
  // Release 5: no script, no row.
  Clear();
  ResetExchangeVersionCaches();
  Release2010();
  // On release 14 the table returns no row at all.
  EXPECT_EQ(Sample("MSMBSCS")->rowCount(), 0);
}

TEST_F(ScriptTables, NlbRowFromTheScriptOutput) {
  Release2007();
  SetEnv("QMX_EXCH_SERVER", "SRV1");
  // The output holds status and name lines in pairs and ends with "End of file"; the row carries
  // status 1 and SECOND from the second pair.
  Prepare("nlbstatus.txt", "0\r\nfirst\r\n1\r\nsecond.corp.example.com\r\nEnd of file\r\n");
  std::unique_ptr<pxr::Request> r = Sample("MSENLBS");
  ASSERT_EQ(r->rowCount(), 1) << Errors();
  EXPECT_EQ(IntField(*r, "MSENLBS", "NLBSTATUS"), 1);
  EXPECT_EQ(Field(*r, "MSENLBS", "MACHNAME"), "SECOND");
  ASSERT_EQ(Calls().size(), 1u);
  // The script runs in batch mode without a logo, and its path is quoted because logs_ contains a
  // blank.
  EXPECT_EQ(Calls()[0], "cscript|//NoLogo //B \"" + logs_ + "\\nlbStatus.vbs\"");
  // The script is written with its own log path inside it.
  EXPECT_NE(ReadWholeFile(logs_ + "\\nlbStatus.vbs").find("blnOpenFile(\"" + logs_ + "\\nlbStatus.log\", objFile)"),
            std::string::npos);
  // No output at all: the row says "Undefined".
  DeleteFileA((logs_ + "\\nlbStatus.log").c_str());
  DeleteFileA((data_ + "\\nlbstatus.txt").c_str());
  Clear();
  ResetExchangeVersionCaches();
  Release2010();
  r = Sample("MSENLBS");
  ASSERT_EQ(r->rowCount(), 1);
  EXPECT_EQ(Field(*r, "MSENLBS", "MACHNAME"), "Undefined");
  EXPECT_EQ(IntField(*r, "MSENLBS", "NLBSTATUS"), 0);
}

// The agent's load-balancing script under Wine's own cscript.exe (no stand-in), which has no
// root\MicrosoftNLB: in batch mode the failure shows nothing and waits for nothing; it lands in
// the output file, and the row says "Undefined".
TEST_F(ScriptTables, NlbScriptErrorGoesToItsOutputFile) {
  SetEnv("PATH", oldPath_.c_str());
  Release2007();
  SetEnv("QMX_EXCH_SERVER", "SRV1");
  const DWORD started = GetTickCount();
  std::unique_ptr<pxr::Request> r = Sample("MSENLBS");
  // One minute is far above a normal run and far below a script left waiting for input.
  EXPECT_LT(GetTickCount() - started, 60000u) << "the script waited for something";
  ASSERT_EQ(r->rowCount(), 1);
  EXPECT_EQ(Field(*r, "MSENLBS", "MACHNAME"), "Undefined");
  EXPECT_EQ(IntField(*r, "MSENLBS", "NLBSTATUS"), 0);
  EXPECT_TRUE(Calls().empty()) << "the stand-in ran";
  const std::vector<std::string> lines = qmxtest::TextLines(ReadWholeFile(logs_ + "\\nlbStatus.log"));
  ASSERT_EQ(lines.size(), 2u) << ReadWholeFile(logs_ + "\\nlbStatus.log");
  // The error line comes first, followed by the same end marker as a successful run.
  EXPECT_EQ(lines[0].rfind("# Error 0x", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Could not connect to root\\MicrosoftNLB"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "End of file");
}

}  // namespace
