// Script table, script text, rewrite decision, output condensing and the readers of tables 42 and
// 43: no operating system needed.
#include "qmxscripts_portable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qmxrows.h"
#include "table_layout.h"

using namespace qmx;

namespace {

// Expected lines of the 2010 store script for server SRV1. The first lists the mailbox databases
// that are not recovery ones; the second appends the public folder databases to the same UTF-8
// file.
const char kStoreLine1[] =
    R"(get-mailboxdatabase -Server SRV1 -status | ? { $_.Recovery -eq $false } | format-list objectclass, storagegroupname, name, mounted | out-file "C:\logs\mbxstorestate2010.log" -encoding UTF8 -width 250)";
const char kStoreLine2[] =
    R"(get-publicfolderdatabase -Server SRV1 -status | format-list objectclass, storagegroupname, name, mounted | out-file "C:\logs\mbxstorestate2010.log" -encoding UTF8 -append -width 250)";

// Splits on newlines only, so a carriage return would stay at a line's end, and a final newline
// adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Removes only trailing blanks, the padding that a stored line carries.
std::string RightTrimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A format-list object as the shell writes it.
std::string Object(const std::vector<std::pair<const char*, const char*>>& props) {
  // Names shorter than 18 are padded to 18 columns before the colon, and longer ones get one
  // blank; Name, for instance, gets 14 blanks. Each line ends in CR LF, and an empty line closes
  // the object.
  std::string s;
  for (auto& p : props) s += std::string(p.first) + std::string(std::strlen(p.first) < 18 ? 18 - std::strlen(p.first) : 1, ' ') + ": " + p.second + "\r\n";
  return s + "\r\n";
}

std::string MailboxDb(const char* group, const char* name, const char* mounted) {
  return Object({{"ObjectClass", "{top, msExchMDB, msExchPrivateMDB}"},
                 {"StorageGroupName", group},
                 {"Name", name},
                 {"Mounted", mounted}});
}

std::string PublicDb(const char* group, const char* name, const char* mounted) {
  return Object({{"ObjectClass", "{top, msExchMDB, msExchPublicMDB}"},
                 {"StorageGroupName", group},
                 {"Name", name},
                 {"Mounted", mounted}});
}

// The UTF-8 byte order mark written at the start of an out-file UTF8 file. The tests also place
// one after the first command's output.
const std::string kBom = "\xEF\xBB\xBF";

}  // namespace

// Each entry's line array ends in a null pointer, and the loop stops on the last real line, which
// must be kEndOfScript. The 2007 and 2010 store scripts share one array, which the pointer
// comparison checks.
TEST(ScriptTable, SevenScriptsEachEndingWithTheMarker) {
  const char* names[] = {"mbxstorestate2003", "mbxstorestate2007",    "mbxstorestate2010",
                         "clustermbxstatus2007", "nlbStatus",        "mbxdetails2010",
                         "PublicFolderDetails2010"};
  ASSERT_EQ(ScriptTable().size(), 7u);
  for (const char* n : names) {
    const ScriptEntry* s = FindScript(n);
    ASSERT_NE(s, nullptr) << n;
    const char* const* l = s->lines;
    while (l[1]) ++l;
    EXPECT_STREQ(*l, kEndOfScript) << n;
  }
  EXPECT_EQ(FindScript("mbxstorestate2007")->lines, FindScript("mbxstorestate2010")->lines);
  EXPECT_EQ(FindScript("nothere"), nullptr);
}

TEST(ScriptTable, StoredLinesArePaddedAndNamed) {
  const ScriptEntry& s = *FindScript("clustermbxstatus2007");
  // A stored line is the script name, a blank and the text, padded to kStoredLineWidth and ended
  // by a newline. Here the 20-character name, the blank, abc and one padding blank make up the
  // first 25 characters.
  std::string stored = StoredLine(s, "abc");
  EXPECT_EQ(stored.size(), kStoredLineWidth + 1);
  EXPECT_EQ(stored.substr(0, 25), "clustermbxstatus2007 abc ");
  EXPECT_EQ(stored.back(), '\n');
  // Every script line fits the width.
  for (const ScriptEntry& script : ScriptTable())
    for (const char* const* l = script.lines; *l; ++l)
      EXPECT_LE(std::strlen(script.name) + 1 + std::strlen(*l), kStoredLineWidth) << *l;
}

// In these cases the 2007 and 2010 PowerShell scripts get .ps1 and the other three get .vbs. The
// mailbox details script writes MailBox_Details.log rather than a file named after itself.
TEST(ScriptPaths, ExtensionAndOutputByScriptAndRelease) {
  struct Case {
    const char* name;
    int release;
    const char* script;
    const char* output;
  } cases[] = {
      {"mbxstorestate2010", 5, "D:\\l\\mbxstorestate2010.ps1", "D:\\l\\mbxstorestate2010.log"},
      {"mbxstorestate2007", 3, "D:\\l\\mbxstorestate2007.ps1", "D:\\l\\mbxstorestate2007.log"},
      {"mbxstorestate2003", 1, "D:\\l\\mbxstorestate2003.vbs", "D:\\l\\mbxstorestate2003.log"},
      {"clustermbxstatus2007", 2, "D:\\l\\clustermbxstatus2007.vbs", "D:\\l\\clustermbxstatus2007.log"},
      {"nlbStatus", 3, "D:\\l\\nlbStatus.vbs", "D:\\l\\nlbStatus.log"},
      {"mbxdetails2010", 5, "D:\\l\\mbxdetails2010.ps1", "D:\\l\\MailBox_Details.log"},
      {"PublicFolderDetails2010", 5, "D:\\l\\PublicFolderDetails2010.ps1",
       "D:\\l\\PublicFolderDetails2010.log"},
  };
  for (const Case& c : cases) {
    const ScriptEntry& s = *FindScript(c.name);
    EXPECT_EQ(ScriptPath(s, c.release, "D:\\l"), c.script);
    EXPECT_EQ(ScriptOutputPath(s, "D:\\l"), c.output);
  }
}

TEST(ScriptText, StoreScriptIsTwoLinesWithServerAndOutputFilledIn) {
  const ScriptEntry& s = *FindScript("mbxstorestate2010");
  std::string text = BuildScriptText(s, 5, "SRV1", "C:\\logs\\mbxstorestate2010.log");
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(RightTrimmed(lines[0]), kStoreLine1);
  EXPECT_EQ(RightTrimmed(lines[1]), kStoreLine2);
  // Written as stored: the padding stays, the name and its blank are gone, and the placeholders
  // are replaced inside it.
  const size_t server = std::strlen("SRV1") - std::strlen("servername");
  const size_t output = std::strlen("\"C:\\logs\\mbxstorestate2010.log\"") - std::strlen("outputfilename");
  EXPECT_EQ(lines[0].size(), kStoredLineWidth - std::strlen(s.name) - 1 + server + output);
}

// ClusteredMailboxServerName keeps its capitals while the server ends up after -identity. The
// -server switch in the public folder line is also left as written.
TEST(ScriptText, OnlyTheLowerCasePlaceholdersAreReplaced) {
  std::string cluster = BuildScriptText(*FindScript("clustermbxstatus2007"), 3, "CMS1", "C:\\o.log");
  EXPECT_EQ(RightTrimmed(Lines(cluster)[0]),
            R"(Get-ClusteredMailboxServerStatus -identity CMS1 | format-list ClusteredMailboxServerName, State, OperationalMachines | out-file "C:\o.log" -encoding UTF8 -width 250)");
  std::string pf = BuildScriptText(*FindScript("PublicFolderDetails2010"), 5, "S", "C:\\p.log");
  EXPECT_EQ(RightTrimmed(Lines(pf)[0]),
            R"(Get-PublicFolderStatistics  -server S | format-list Name, DatabaseName, ItemCount, TotalItemSize, @{n="LastAccessTime"; e ={$_.LastAccessTime.tostring("1yyMMddHHmmss000")}} | out-file "C:\p.log" -encoding UTF8 -width 250)");
  std::string mbx = BuildScriptText(*FindScript("mbxdetails2010"), 5, "S", "C:\\m.log");
  ASSERT_EQ(Lines(mbx).size(), 1u);
  EXPECT_EQ(RightTrimmed(Lines(mbx)[0]).substr(0, 52), "Get-Mailbox -server S -ResultSize Unlimited | format");
  EXPECT_NE(mbx.find(R"(| out-file "C:\m.log" -encoding UTF8 -width 250)"), std::string::npos);
}

TEST(ScriptText, VBScriptsCarryServerAndOutputPath) {
  // The load-balancing script has more than 60 lines and ends by calling nlbscript. It gets the
  // output path inside its blnOpenFile call, and no placeholder is left.
  std::string nlb = BuildScriptText(*FindScript("nlbStatus"), 3, "SRV1", "C:\\l\\nlbStatus.log");
  std::vector<std::string> lines = Lines(nlb);
  EXPECT_GT(lines.size(), 60u);
  EXPECT_EQ(RightTrimmed(lines.back()), "Call nlbscript()");
  EXPECT_NE(nlb.find(R"(blnOpenFile("C:\l\nlbStatus.log", objFile))"), std::string::npos);
  EXPECT_NE(nlb.find(R"(SELECT * FROM MicrosoftNLB_Node)"), std::string::npos);
  EXPECT_NE(nlb.find(R"("{impersonationLevel=impersonate}!\\" & strComputer & "\" & "root\MicrosoftNLB")"),
            std::string::npos);
  EXPECT_EQ(nlb.find("outputfilename"), std::string::npos);

  // The pre-2007 form: the line holding the server placeholder ends right after the server.
  std::string sg = BuildScriptText(*FindScript("mbxstorestate2003"), 1, "EX03", "C:\\l\\s.log");
  lines = Lines(sg);
  EXPECT_EQ(lines[0], "strServer=\"EX03\"");
  EXPECT_EQ(RightTrimmed(lines[1]), "SGReport strServer");
  EXPECT_NE(sg.find(R"(blnOpenFile("C:\l\s.log", objFile))"), std::string::npos);
  for (const char* fn : {"Function blnOpenFile", "Function blnErrorOccurred", "Sub WriteLine",
                         "Sub SGReport(strServer)", "\"Storage Group=\"", "\"Status=\""})
    EXPECT_NE(sg.find(fn), std::string::npos) << fn;
  EXPECT_EQ(sg.find("xxxxxxxx"), std::string::npos);

  // Batch mode shows nothing: both write their errors to the output file, opened before any
  // step that can fail, and never echo.
  for (const std::string* text : {&nlb, &sg}) {
    EXPECT_EQ(text->find("Echo"), std::string::npos);
    EXPECT_NE(text->find("strError = \"# Error 0x\" & CStr(Hex(Err.Number))"), std::string::npos);
    EXPECT_NE(text->find("Set objLog = objFile"), std::string::npos);
    // The call that opens the output file must come earlier in the text than the first error
    // report starting with Could not.
    EXPECT_LT(text->find("blnOpenFile(\"C:\\l\\"), text->find("blnErrorOccurred(\"Could not "));
  }
}

// Letters, digits, hyphens and dots pass, up to 253 characters. The empty name, blanks, quotes,
// shell and pipe characters, control characters and a two-byte UTF-8 character are all refused.
TEST(ServerName, OnlyHostNamesAreAccepted) {
  for (const char* good : {"srv1", "MAIL-01.corp.example.com", "a", "10.0.0.1"})
    EXPECT_TRUE(IsSafeServerName(good)) << good;
  for (const char* bad : {"", "srv; Remove-Item C:\\ -Recurse", "srv x", "srv$(calc)", "srv`n",
                          "srv\"", "srv'", "s|x", "s&x", "s\nx", "s\xC3\xA9"})
    EXPECT_FALSE(IsSafeServerName(bad)) << bad;
  EXPECT_TRUE(IsSafeServerName(std::string(253, 'a')));
  EXPECT_FALSE(IsSafeServerName(std::string(254, 'a')));
}

// Blanks in a directory are accepted. Quotes, $, %, backticks, newlines and the empty path are
// refused.
TEST(ScriptDirectory, QuotesAndExpansionsAreRefused) {
  EXPECT_TRUE(IsSafeScriptDirectory("C:\\Program Files\\QMX\\logs"));
  for (const char* bad : {"", "C:\\a\"b", "C:\\a'b", "C:\\$(x)", "C:\\%TEMP%", "C:\\a`b", "C:\\a\nb"})
    EXPECT_FALSE(IsSafeScriptDirectory(bad)) << bad;
}

// The server word is compared without regard to case, so srv1 matches SRV1, while the prefix SRV
// differs. Text that is not a built script counts as different and so gets rewritten.
TEST(ScriptRewrite, ServerWordComparedAfterTheKeyword) {
  const ScriptEntry& store = *FindScript("mbxstorestate2007");
  std::string written = BuildScriptText(store, 3, "SRV1", "C:\\o.log");
  EXPECT_FALSE(ExistingScriptServerDiffers(store, 3, written, "srv1"));
  EXPECT_TRUE(ExistingScriptServerDiffers(store, 3, written, "SRV2"));
  EXPECT_TRUE(ExistingScriptServerDiffers(store, 3, written, "SRV"));
  EXPECT_TRUE(ExistingScriptServerDiffers(store, 3, "garbage\n", "SRV1"));  // not ours: rewritten
  const ScriptEntry& cluster = *FindScript("clustermbxstatus2007");
  std::string other = BuildScriptText(cluster, 3, "OTHER", "C:\\o.log");
  EXPECT_TRUE(ExistingScriptServerDiffers(cluster, 3, other, "CMS1"));
  EXPECT_FALSE(ExistingScriptServerDiffers(cluster, 3, other, "other"));
  const ScriptEntry& sg = *FindScript("mbxstorestate2003");
  std::string sgText = BuildScriptText(sg, 1, "EX03", "C:\\o.log");
  EXPECT_FALSE(ExistingScriptServerDiffers(sg, 1, sgText, "ex03"));
  EXPECT_TRUE(ExistingScriptServerDiffers(sg, 1, sgText, "EX04"));
  // The load-balancing script names no server.
  EXPECT_FALSE(ExistingScriptServerDiffers(*FindScript("nlbStatus"), 3, "anything", "X"));
  // Only the first 63 characters of the word are compared.
  std::string longName(70, 'a');
  // The 70-character name is written whole, yet the same name is still reported as different,
  // since it exceeds what is compared.
  std::string longText = BuildScriptText(store, 3, longName, "C:\\o.log");
  EXPECT_TRUE(ExistingScriptServerDiffers(store, 3, longText, longName));
}

// Release 1 gives the 2003 line kind whatever the path; otherwise the script name in the path
// decides. The .vbs load-balancing script is not condensed, which yields an empty string.
TEST(OutputKind, FromReleaseAndScriptPath) {
  EXPECT_EQ(OutputKindFor(1, "C:\\l\\mbxdetails2010.ps1"), OutputKind::kLines2003);
  EXPECT_EQ(OutputKindFor(5, "C:\\l\\mbxdetails2010.ps1"), OutputKind::kMailboxCount);
  EXPECT_EQ(OutputKindFor(5, "C:\\l\\PublicFolderDetails2010.ps1"), OutputKind::kPublicFolderCount);
  EXPECT_EQ(OutputKindFor(3, "C:\\l\\clustermbxstatus2007.ps1"), OutputKind::kClusteredServer);
  EXPECT_EQ(OutputKindFor(3, "C:\\l\\mbxstorestate2007.ps1"), OutputKind::kStoreStatus);
  EXPECT_EQ(OutputKindFor(3, "C:\\l\\nlbStatus.vbs"), OutputKind::kNotCondensed);
  EXPECT_EQ(CondenseScriptOutput(OutputKind::kNotCondensed, "1008\nweb01\nName : x\n"), "");
}

// Bare newline endings are read too. A mounted store gets Status=0, and the private ObjectClass
// makes it a Mailbox Store.
TEST(StoreStatus, ClassGroupNameAndMountedLinesGiveThreeItems) {
  std::string out = "ObjectClass : {top, msExchMDB, msExchPrivateMDB}\nStorageGroupName : SG1\n"
                    "Name : DB1\nMounted : True\n";
  EXPECT_EQ(CondenseScriptOutput(OutputKind::kStoreStatus, out),
            "Storage Group=SG1;Mailbox Store=DB1;Status=0;");
}

// Mounted False gives Status=1, and the public ObjectClass names a Public Store. The BOM in
// mid-stream is skipped, and an empty storage group still yields an empty Storage Group item.
TEST(StoreStatus, MountedAndDismountedMailboxAndPublicStores) {
  // 2007: storage groups; the second command appends the public stores.
  std::string out2007 = kBom + "\r\n" + MailboxDb("First Storage Group", "Mailbox Database", "True") +
                        MailboxDb("Second Storage Group", "Archive", "False") + kBom +
                        "\r\n" + PublicDb("Second Storage Group", "Public Folder Database", "True");
  EXPECT_EQ(CondenseScriptOutput(OutputKind::kStoreStatus, out2007),
            "Storage Group=First Storage Group;Mailbox Store=Mailbox Database;Status=0;"
            "Storage Group=Second Storage Group;Mailbox Store=Archive;Status=1;"
            "Storage Group=Second Storage Group;Public Store=Public Folder Database;Status=0;");
  // 2010: databases have no storage group.
  std::string out2010 = kBom + "\r\n" + MailboxDb("", "DB01", "False") + PublicDb("", "PF01", "False");
  EXPECT_EQ(CondenseScriptOutput(OutputKind::kStoreStatus, out2010),
            "Storage Group=;Mailbox Store=DB01;Status=1;Storage Group=;Public Store=PF01;Status=1;");
}

// The storage group item is emitted as soon as its line is complete. Name and status come out
// together only when a complete Mounted line follows a Name inside an object begun by ObjectClass.
// Lines without a colon, with a NUL byte, longer than kMaxOutputLine or starting with # are
// skipped. A UTF-16 byte order mark rejects the whole text, even the good object after it.
TEST(StoreStatus, BadInputGivesPartialResultsOnly) {
  // The explicit length of 10 in the binary and UTF-16 cases keeps their NUL bytes. In the binary
  // case "Name : " is 7 bytes, followed by NUL, x and the newline.
  const std::string good = MailboxDb("SG", "DB1", "True");
  const std::string goodItems = "Storage Group=SG;Mailbox Store=DB1;Status=0;";
  struct Case {
    const char* what;
    std::string output;
    std::string result;
  } cases[] = {
      {"empty", "", ""},
      {"cut inside the Mounted line", good + "ObjectClass : Private\r\nStorageGroupName : SG\r\nName : DB2\r\nMounted : Tr",
       goodItems + "Storage Group=SG;"},
      {"cut after the Name line", good + "ObjectClass : Private\r\nName : DB2\r\n", goodItems},
      {"Name without Mounted, next object follows",
       "ObjectClass : Private\nName : DB0\n\n" + good, goodItems},
      {"Mounted before any Name", "Mounted : True\n" + good, goodItems},
      {"Name before any ObjectClass", "Name : X\nMounted : True\n" + good, goodItems},
      {"missing colon", "ObjectClass : Private\nStorageGroupName SG\nName DB1\nMounted True\n" + good,
       goodItems},
      {"binary line", std::string("Name : \0x\n", 10) + good, goodItems},
      {"overlong line", std::string(kMaxOutputLine + 10, 'N') + "\n" + good, goodItems},
      {"UTF-16", std::string("\xFF\xFEN\0a\0m\0e\0", 10) + good, ""},
      {"short lines and comments", "Name\n# Name : x\n" + good, goodItems},
  };
  for (const Case& c : cases) EXPECT_EQ(CondenseScriptOutput(OutputKind::kStoreStatus, c.output), c.result) << c.what;
}

// A line of 300 x's sits between objects. Pieces of 1, 2, 3, 7 and 64 bytes, with a shorter last
// piece, must give the same result as one call, so a line split across Feed calls is read as one.
TEST(StoreStatus, ChunksOfAnySizeGiveTheSameResult) {
  std::string out = kBom + "\r\n" + MailboxDb("SG1", "DB1", "True") + PublicDb("SG1", "PF", "False") +
                    std::string(300, 'x') + "\r\n" + MailboxDb("SG2", "DB2", "False");
  std::string whole = CondenseScriptOutput(OutputKind::kStoreStatus, out);
  for (size_t step : {1u, 2u, 3u, 7u, 64u}) {
    OutputCondenser c(OutputKind::kStoreStatus);
    for (size_t i = 0; i < out.size(); i += step) c.Feed(out.data() + i, std::min(step, out.size() - i));
    EXPECT_EQ(c.Finish(), whole) << step;
  }
}

TEST(OtherOutputs, ClusterCountsAnd2003Lines) {
  // The three cluster values become Mailbox Server Name, State and OperationalMachines items, with
  // commas and angle brackets kept.
  std::string cluster = kBom + "\r\n" +
                        Object({{"ClusteredMailboxServerName", "CMS1.corp.example.com"},
                                {"State", "Online"},
                                {"OperationalMachines", "{NODE1 <Active, Quorum Owner>, NODE2}"}});
  EXPECT_EQ(CondenseScriptOutput(OutputKind::kClusteredServer, cluster),
            "Mailbox Server Name=CMS1.corp.example.com;State=Online;"
            "OperationalMachines={NODE1 <Active, Quorum Owner>, NODE2};");
  // Ann and Bob count as two mailboxes, and the bare Name line without a colon is not counted.
  std::string mailboxes = Object({{"Name", "Ann"}, {"Items", "3"}}) + Object({{"Name", "Bob"}}) + "Name\r\n";
  EXPECT_EQ(CondenseScriptOutput(OutputKind::kMailboxCount, mailboxes),
            "######    MailBox Details - Number Mailboxes:'2'");
  // The second folder has no Name line yet the count is 2, so folders are not counted by Name
  // lines.
  std::string folders = Object({{"Name", "F1"}, {"DatabaseName", "PF"}}) + Object({{"DatabaseName", "PF"}});
  EXPECT_EQ(CondenseScriptOutput(OutputKind::kPublicFolderCount, folders),
            "######    Public Folder Details - Total Public Folders:'2'");
  // Empty output gives an empty string, not a count of zero.
  EXPECT_EQ(CondenseScriptOutput(OutputKind::kMailboxCount, ""), "");
  // For 2003 output, blanks around a line and the CR are trimmed, and the # line is dropped.
  EXPECT_EQ(CondenseScriptOutput(OutputKind::kLines2003,
                                 "  Storage Group=SG;Mailbox Store=M;Status=0;  \r\n# note\n"),
            "Storage Group=SG;Mailbox Store=M;Status=0;");
}

// The server name stops at its first dot, giving CMS1. A text without items fails, and one whose
// first item is not the name parses but leaves both name and state empty.
TEST(ClusterText, ItemsOfTheCondensedText) {
  ClusteredServerItems items;
  ASSERT_TRUE(ParseClusteredServerText(
      "Mailbox Server Name=CMS1.corp.example.com;State=Online;OperationalMachines={NODE1, NODE2};", &items));
  EXPECT_EQ(items.name, "CMS1");
  EXPECT_EQ(items.state, "Online");
  EXPECT_EQ(items.nodes, "{NODE1, NODE2}");
  EXPECT_FALSE(ParseClusteredServerText("x", &items));
  ASSERT_TRUE(ParseClusteredServerText("State=Offline;", &items));  // first item is no name
  EXPECT_EQ(items.name, "");
  EXPECT_EQ(items.state, "");
}

// The output alternates a status line and a name line, and the first pair with a non-zero status
// wins, its name cut at the first dot and upper-cased. Reading stops at End of file. Zero statuses
// and a status too large for int32_t count as none, and a status with no name line gives an empty
// name. Lines beginning # Error are skipped, so the name comes from the next line.
TEST(NlbOutput, StatusAndUpperCasedNodeName) {
  struct Case {
    const char* text;
    int32_t status;
    const char* name;
  } cases[] = {
      {"0\r\nfirst\r\n1\r\nsecond.corp.example.com\r\nEnd of file\r\n", 1, "SECOND"},
      {"", 0, "Undefined"},
      {"0\nnode1\nEnd of file\n", 0, "Undefined"},
      {"1008\nweb01\n1007\nweb02\n", 1008, "WEB01"},
      {"End of file\n1008\nweb01\n", 0, "Undefined"},
      {"1008\n", 1008, ""},
      {"99999999999999\nx\n", 0, "Undefined"},
      // Errors the script wrote are no node names, wherever they stand.
      {"# Error 0x8004100E: Could not connect to root\\MicrosoftNLB\r\nEnd of file\r\n", 0, "Undefined"},
      {"1\r\n# Error 0x1A8: Object required\r\nweb01\r\nEnd of file\r\n", 1, "WEB01"},
  };
  for (const Case& c : cases) {
    NlbNodeStatus n = ParseNlbOutput(c.text);
    EXPECT_EQ(n.status, c.status) << c.text;
    EXPECT_EQ(n.name, c.name) << c.text;
  }
}

TEST(RowFields, TextIsCutInsideTheWidthAndHeaderFollowsTheTable) {
  // The row is filled with x first, so any byte the writers skip would show. In table 43 the name
  // starts the row, the 16-character time follows at 64, a header value of 1 sits at 80, NLBSTATUS
  // at 88 and MACHNAME at 92.
  const TableLayout& nlb = *TableLayoutByNumber(43);
  std::vector<char> row(static_cast<size_t>(nlb.rowSize), 'x');
  char name[64];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, "HOST:EX", 7);
  PutRowHeader(row.data(), nlb, name, 1, 1, "1261210120000000");
  PutRowInt32(row.data(), nlb, "NLBSTATUS", 1008);
  PutRowText(row.data(), nlb, "MACHNAME", std::string(59, 'a') + "\xC3\xA9");
  EXPECT_EQ(std::string(row.data(), 7), "HOST:EX");
  EXPECT_EQ(std::string(row.data() + 64, 16), "1261210120000000");  // time first
  int32_t v;
  std::memcpy(&v, row.data() + 80, 4);
  EXPECT_EQ(v, 1);
  std::memcpy(&v, row.data() + 88, 4);
  EXPECT_EQ(v, 1008);
  // The two bytes of the last character do not fit: the text stops before it, zero-filled.
  EXPECT_EQ(std::string(row.data() + 92), std::string(59, 'a'));
  // The first byte after the 59 letters is zero, so the field reads as a terminated string.
  EXPECT_EQ(row[92 + 59], '\0');
}

// A child's standard error for the trace: secrets masked (also one cut at the end of a cut text),
// control characters blanked, empty lines dropped, lines and their number bounded.
TEST(ChildErrorLines, MaskedAndBounded) {
  // Each secret becomes five X whatever its length, and an empty secret is ignored. The blank line
  // is dropped, tab and control bytes become blanks, and trailing blanks are removed.
  EXPECT_EQ(ChildErrorLines("qmxews: refused s3cr3t and s3cr3t\r\n\n\tnext\x01line  \n", {"s3cr3t", ""}),
            (std::vector<std::string>{"qmxews: refused XXXXX and XXXXX", " next line"}));
  // The third argument marks the text as cut, so a trailing start of a secret, s3c here, is masked
  // as well; with false it stays.
  EXPECT_EQ(ChildErrorLines("ends in s3c", {"s3cr3t"}, true), std::vector<std::string>{"ends in XXXXX"});
  EXPECT_EQ(ChildErrorLines("ends in s3c", {"s3cr3t"}, false), std::vector<std::string>{"ends in s3c"});
  // Masking works once over the input: each of the five X matches the secret X and becomes five X,
  // making 25, and the replacements are not masked again.
  EXPECT_EQ(ChildErrorLines("XXXXX", {"X"}), std::vector<std::string>{"XXXXXXXXXXXXXXXXXXXXXXXXX"});
  std::string flood;
  for (int i = 0; i < 50; ++i) flood += std::string(600, 'e') + "\n";
  // Fifty lines of 600 e's are bounded to 20 lines, each cut to 512 characters with ... appended.
  const std::vector<std::string> lines = ChildErrorLines(flood, {}, false, 20, 512);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], std::string(512, 'e') + "...");
  EXPECT_TRUE(ChildErrorLines("", {"x"}).empty());
}
