// The reachability test's rules that need no operating system, under the sanitizers.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "qmxmailbox_portable.h"

using namespace qmx::reach;

namespace {

// Checks the platform-free rules of the reachability check from qmx::reach under gtest: field
// splitting, target lists, tool times and output, reply results, the results file, settings
// limits, argument quoting and the choice of an EWS URL. Each test feeds fixed inputs to one or
// two functions and compares the results with expected values, and no test depends on another. The
// Time helper parses a time text for tests that need valid times, and records a failure naming the
// text if it does not parse. ArgumentsOf splits a command line the way a started program would, so
// QuoteArgument can be checked by a round trip.
MailTime Time(const char* text) {
  MailTime t;
  EXPECT_TRUE(ParseMailTime(text, &t)) << text;
  return t;
}

// SplitFields keeps empty pieces, so n semicolons give n+1 pieces; the empty text is the one
// exception and gives no pieces at all.
TEST(Reach, SplitFields) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a;b", {"a", "b"}},
      {"a;", {"a", ""}},
      {";", {"", ""}},
      {";;x", {"", "", "x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitFields(c.text), c.pieces) << c.text;
}

// Unlike SplitFields, TargetAddresses trims blanks and tabs from each piece and drops pieces that
// end up empty; a null setting gives an empty list.
TEST(Reach, TargetAddressesLeaveOutEmptyPieces) {
  struct Case {
    const char* setting;
    std::vector<std::string> targets;
  } cases[] = {
      {nullptr, {}},
      {"", {}},
      {";;", {}},
      {"  ; \t ;", {}},
      {"a@x", {"a@x"}},
      {" a@x ;; b@y ;", {"a@x", "b@y"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TargetAddresses(c.setting), c.targets) << (c.setting ? c.setting : "(null)");
  // A thousand addresses, each followed by a semicolon, show that the list has no count limit and
  // that the trailing separator adds no empty target.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "user" + std::to_string(i) + "@qmxtest.local;";
  std::vector<std::string> t = TargetAddresses(many.c_str());
  ASSERT_EQ(t.size(), 1000u);
  EXPECT_EQ(t[999], "user999@qmxtest.local");
}

// The expected stamp is "1", then two digits each for year, month, day, hour, minute and second,
// then "000"; for example "11/09/2011  14:25:33" gives 1,11,11,09,14,25,33,000. One-digit fields,
// single or double blanks and surrounding blanks are accepted, leap days are checked, and a year
// before 1900 is rejected.
TEST(Reach, MailTimes) {
  struct Case {
    const char* text;
    bool ok;
    const char* stamp;
  } cases[] = {
      {"11/09/2011  14:25:33", true, "1111109142533000"},
      {"1/9/2011 4:05:03", true, "1110109040503000"},
      {" 12/31/2026  23:59:59 ", true, "1261231235959000"},
      {"02/29/2024  00:00:00", true, "1240229000000000"},
      {"02/29/2023  00:00:00", false, ""},
      {"13/01/2011  10:00:00", false, ""},
      {"00/01/2011  10:00:00", false, ""},
      {"01/32/2011  10:00:00", false, ""},
      {"01/01/2011  24:00:00", false, ""},
      {"01/01/2011  10:60:00", false, ""},
      {"01/01/2011  10:00:60", false, ""},
      {"01/01/1899  10:00:00", false, ""},
      {"01/01/2011", false, ""},
      {"01/01/2011  10:00", false, ""},
      {"01/01/2011  10:00:00x", false, ""},
      {"001/01/2011  10:00:00", false, ""},
      {"ab/cd/efgh  10:00:00", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    MailTime t;
    EXPECT_EQ(ParseMailTime(c.text, &t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(StampOf(t), c.stamp) << c.text;
    }
  }
}

// A reply counts only when it was received at or after the send time. Seconds are taken across
// days, months and years: 02/28/2024 23:00 to 03/01/2024 01:00 is 1 h + 24 h for the leap day + 1
// h, which is 26 h or 93600 s.
TEST(Reach, ReplyTimes) {
  struct Case {
    const char* sent;
    const char* received;
    bool counts;
    double seconds;
  } cases[] = {
      {"01/05/2026  10:00:00", "01/05/2026  10:00:05", true, 5},    // same day
      {"01/05/2026  10:00:00", "01/05/2026  10:00:00", true, 0},    // at the second
      {"01/05/2026  10:00:05", "01/05/2026  10:00:00", false, 0},   // earlier
      {"01/05/2026  23:59:50", "01/06/2026  00:00:10", true, 20},   // across midnight
      {"12/31/2026  23:59:59", "01/01/2027  00:00:01", true, 2},    // across the year
      {"02/28/2024  23:00:00", "03/01/2024  01:00:00", true, 93600},  // leap day between
      {"01/06/2026  00:00:10", "01/05/2026  23:59:50", false, 0},   // a day earlier
      {"03/10/2026  10:00:00", "02/11/2026  10:00:00", false, 0},   // earlier month, later day
  };
  for (const Case& c : cases) {
    double s = -1;
    EXPECT_EQ(ReplyCounts(Time(c.sent), Time(c.received), &s), c.counts) << c.sent << " " << c.received;
    if (c.counts) {
      EXPECT_EQ(s, c.seconds) << c.sent << " " << c.received;
    }
  }
  // The value is in milliseconds: 10 h × 3600000 + 5 s × 1000 = 36005000.
  EXPECT_EQ(MillisecondsOfDay(Time("01/05/2026  10:00:05")), 36005000);
}

// Labels match with or without a blank after the colon, values are trimmed and line ends are
// removed. Only the first Name: text is used, so the noisy last line leaves replyFrom as "Target
// One"; all five lines are still kept.
TEST(Reach, ToolOutput) {
  const std::string out =
      "Connecting\r\n"
      "SentTime: 01/05/2026  10:00:00\r\n"
      "ReceivedTime:01/05/2026  10:00:05 \r\n"
      "Name:  Target One \n"
      "noise Name: a SentTime: later\n";  // first text wins: SentTime: with no time
  ToolOutput r = ReadToolOutput(out);
  ASSERT_TRUE(r.sentSeen);
  ASSERT_TRUE(r.replySeen);
  EXPECT_EQ(StampOf(r.sent), "1260105100000000");
  EXPECT_EQ(StampOf(r.received), "1260105100005000");
  EXPECT_EQ(r.replyFrom, "Target One");
  EXPECT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[1], "SentTime: 01/05/2026  10:00:00");

  // Lines are kept in pieces of at most 1023 characters. 10240 characters make 10 full pieces plus
  // one of 10, which is 11. A label that starts exactly at character 1024 begins the second piece
  // and is still seen, text after a NUL is dropped, and a label whose time is missing or
  // unreadable does not count as seen.
  struct Case {
    std::string output;
    bool sent, reply;
    size_t lines;
  } cases[] = {
      {"", false, false, 0},
      {"ReceivedTime: yesterday\n", false, false, 1},
      {"SentTime:\n", false, false, 1},
      {std::string(10240, 'x') + "\n", false, false, 11},  // 10 KB: read in pieces of 1023
      {std::string(1023, 'x') + "SentTime: 01/05/2026  10:00:00\n", true, false, 2},
      {std::string("SentTime: 01/05/2026  10:00:00\0junk", 35) + "\n", true, false, 1},
  };
  for (const Case& c : cases) {
    ToolOutput o = ReadToolOutput(c.output);
    EXPECT_EQ(o.sentSeen, c.sent) << c.output.substr(0, 40);
    EXPECT_EQ(o.replySeen, c.reply) << c.output.substr(0, 40);
    EXPECT_EQ(o.lines.size(), c.lines) << c.output.substr(0, 40);
    for (const std::string& l : o.lines) EXPECT_LE(l.size(), 1023u);
  }
}

// CheckReplies gives 0 only when each address has a "Y" record among the five-field records found,
// else 99. The address comparison ignores case, so A@X answers a@x.
TEST(Reach, CheckReplies) {
  struct Case {
    const char* addresses;
    const char* found;
    int rc;
  } cases[] = {
      {"a@x", "", 99},
      {"a@x", "A@X;Y;5.000000;1260105100005000;SRV1", 0},
      {"a@x;b@y", "a@x;Y;1.000000;s;SRV1", 99},
      {"a@x;b@y", "a@x;Y;1.000000;s;SRV1;b@y;Y;2.000000;s;SRV2", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckReplies(c.addresses, c.found), c.rc) << c.addresses;
}

// For each address with no record in found, CheckResponsesComplete appends
// "ADDRESS;N;0.00;<sent>;unknown" with the address upper-cased; records that are already there are
// kept as written.
TEST(Reach, CheckResponsesComplete) {
  struct Case {
    const char* sent;
    const char* addresses;
    const char* found;
    const char* result;
  } cases[] = {
      {"", "b@y", "", "B@Y;N;0.00;;unknown"},
      {"1260105100000000", "b@y", "", "B@Y;N;0.00;1260105100000000;unknown"},
      {"s", "a@x", "a@x;Y;5.000000;r;SRV1", "a@x;Y;5.000000;r;SRV1"},
      {"s", "a@x;b@y", "A@X;Y;5.000000;r;SRV1", "A@X;Y;5.000000;r;SRV1;B@Y;N;0.00;s;unknown"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckResponsesComplete(c.sent, c.addresses, c.found), c.result) << c.addresses;
}

// TargetServer takes the text after the last "cn=", and gives "unknown" when there is none or it
// is empty. DnsDomainOf upper-cases the DC= parts, ignoring case and blanks after commas, and
// joins them, each with a leading dot. EscapeFilterValue writes *, (, ), backslash and NUL as a
// backslash and two hex digits.
TEST(Reach, DirectoryAnswers) {
  struct Case {
    const char* data;
    const char* server;
  } cases[] = {
      {"", "unknown"},
      {"no equals sign", "unknown"},
      {"/o=Org/cn=Servers/cn=", "unknown"},
      {"/o=Org/ou=AG/cn=Configuration/cn=Servers/cn=SRV1.CORP", "SRV1.CORP"},
  };
  for (const Case& c : cases) EXPECT_EQ(TargetServer(c.data), c.server) << c.data;
  EXPECT_EQ(DnsDomainOf("CN=Target,CN=Users,DC=corp,DC=example"), ".CORP.EXAMPLE");
  EXPECT_EQ(DnsDomainOf("CN=Target,CN=Users"), "");
  EXPECT_EQ(DnsDomainOf("cn=x, dc=corp"), ".CORP");
  EXPECT_EQ(EscapeFilterValue("a*b(c)d\\e"), "a\\2ab\\28c\\29d\\5ce");
  EXPECT_EQ(EscapeFilterValue(std::string("a\0b", 3)), "a\\00b");
  EXPECT_EQ(EscapeFilterValue("probe.sender@qmxtest.local"), "probe.sender@qmxtest.local");
}

// The two targets of the cycle: the first answered after 5 s from SRV1.CORP, the second not.
TEST(Reach, TwoTargetsGiveTheResultsFile) {
  // Each group of five pieces makes one record. FormatResultsFile writes the server first, then
  // the address, reachable flag, response and run time, with one line per record.
  const std::string result =
      "first@corp;Y;5.000000;1260105100005000;SRV1.CORP;SECOND@CORP;N;0.00;1260105100000000;unknown";
  std::vector<ReachRecord> records = RecordsOfResult(result);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(FormatResultsFile(records),
            "SRV1.CORP;first@corp;Y;5.000000;1260105100005000\n"
            "unknown;SECOND@CORP;N;0.00;1260105100000000\n");
  // Pieces beyond a multiple of five make no record; fields are cut to their widths.
  EXPECT_EQ(RecordsOfResult(result + ";extra;Y").size(), 2u);
  EXPECT_TRUE(RecordsOfResult("").empty());
  // The field widths are visible here: the address and the server are cut to 383 characters,
  // reachable to 1 ("YES" becomes "Y"), the response to 9 ("123456789012.5" becomes "123456789"),
  // and the run time to 39.
  ReachRecord r = RecordsOfResult(std::string(500, 'a') + ";YES;123456789012.5;" +
                                  std::string(50, '1') + ";" + std::string(400, 's'))[0];
  EXPECT_EQ(r.address.size(), 383u);
  EXPECT_EQ(r.reachable, "Y");
  EXPECT_EQ(r.response, "123456789");
  EXPECT_EQ(r.runTime.size(), 39u);
  EXPECT_EQ(r.server.size(), 383u);
}

// ParseResultsFile skips empty lines and lines whose first non-blank character is '#', and drops a
// trailing CR. The response becomes whole hundredths, so 5.000000 gives 500.
TEST(Reach, ResultsFileRows) {
  const std::string text =
      "SRV1.CORP;first@corp;Y;5.000000;1260105100005000\n"
      "  # a comment\n"
      "\n"
      "unknown;SECOND@CORP;N;0.00;1260105100000000\r\n";
  std::vector<ReachRow> rows = ParseResultsFile(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].server, "SRV1.CORP");
  EXPECT_EQ(rows[0].address, "first@corp");
  EXPECT_EQ(rows[0].reachable, 1);
  EXPECT_EQ(rows[0].responseHundredths, 500);
  EXPECT_EQ(rows[0].runTime, "1260105100005000");
  EXPECT_EQ(rows[1].reachable, 0);
  EXPECT_EQ(rows[1].responseHundredths, 0);
  EXPECT_EQ(rows[1].runTime, "1260105100000000");

  // Missing fields stay empty or zero and extra fields are ignored. Reachable is 1 only for an
  // exact "Y". Hundredths are truncated, so 12.345 gives 1234; out-of-range values and inf clamp
  // to the 32-bit limits, and nan or text gives 0. A NUL ends the line and long lines are cut to
  // 1023 characters.
  struct Case {
    std::string text;
    size_t rows;
    int32_t reachable, hundredths;
    const char* address;
  } cases[] = {
      {"", 0, 0, 0, ""},
      {"#only\n   #comments", 0, 0, 0, ""},
      {"s", 1, 0, 0, ""},                                    // too few fields
      {"s;a;Y", 1, 1, 0, "a"},
      {"s;a;Y;1.5;t;more;and more", 1, 1, 150, "a"},         // too many
      {"s;a;y;12.345;t", 1, 0, 1234, "a"},                   // only "Y" is reachable
      {"s;a;Y;99999999999;t", 1, 1, INT32_MAX, "a"},         // overflows 32 bits
      {"s;a;Y;-99999999999;t", 1, 1, INT32_MIN, "a"},
      {"s;a;Y;nan;t", 1, 1, 0, "a"},
      {"s;a;Y;inf;t", 1, 1, INT32_MAX, "a"},
      {"s;a;Y;abc;t", 1, 1, 0, "a"},
      {std::string("s;a\0b;Y;1;t\n", 12), 1, 0, 0, "a"},     // binary: read to the NUL
      {std::string(5000, 'x') + "\n", 1, 0, 0, ""},          // long line: 1023 characters
  };
  for (const Case& c : cases) {
    std::vector<ReachRow> r = ParseResultsFile(c.text);
    ASSERT_EQ(r.size(), c.rows) << c.text.substr(0, 40);
    if (!c.rows) continue;
    EXPECT_EQ(r[0].reachable, c.reachable) << c.text.substr(0, 40);
    EXPECT_EQ(r[0].responseHundredths, c.hundredths) << c.text.substr(0, 40);
    EXPECT_EQ(r[0].address, c.address) << c.text.substr(0, 40);
    EXPECT_LE(r[0].server.size(), 1023u);
  }
}

// The interval must be a positive whole number, optionally surrounded by blanks, or the result is
// -1. Larger values are capped at 2147483, and text too long to be read as a number also gives -1.
TEST(Reach, Settings) {
  struct Interval {
    const char* text;
    long seconds;
  } intervals[] = {
      {nullptr, -1}, {"", -1},   {"0", -1},          {"-5", -1},        {"abc", -1},
      {"12x", -1},   {"300", 300}, {" 60 ", 60},     {"99999999999", 2147483},
      {"99999999999999999999999", -1},
  };
  for (const Interval& c : intervals)
    EXPECT_EQ(ReachabilityInterval(c.text), c.seconds) << (c.text ? c.text : "(null)");
  // The threshold is given in seconds and returned as milliseconds. It defaults to 60000 for null,
  // non-positive or unreadable text and is capped at 86400000.
  struct Threshold {
    const char* text;
    long long ms;
  } thresholds[] = {
      {nullptr, 60000}, {"", 60000},      {"0", 60000},     {"-30", 60000}, {"x", 60000},
      {"20", 20000},    {"60", 60000},    {"90", 90000},    {"9999999", 86400000},
  };
  for (const Threshold& c : thresholds)
    EXPECT_EQ(ThresholdMs(c.text), c.ms) << (c.text ? c.text : "(null)");
}

// The arguments a started program reads back from a command line (the C run-time's rules: 2n
// backslashes before a quote give n and the quote opens or closes, 2n+1 give n and a quote).
std::vector<std::string> ArgumentsOf(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')); ++i) {
      // Backslashes are counted first, because what they mean depends on whether a quote follows
      // them.
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      // Before a quote, pairs of backslashes become single ones. With \\\" (three backslashes and
      // a quote), one backslash is kept and the odd one turns the quote into text instead of
      // opening or closing quoting.
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2) arg += '"';
        else quoted = !quoted;
      } else {
        arg.append(backslashes, '\\');
        if (i >= line.size()) break;
        if (!quoted && (line[i] == ' ' || line[i] == '\t')) break;
        arg += line[i];
      }
    }
    // An argument is pushed even when it is empty, so "" on the line still gives one argument.
    args.push_back(arg);
  }
  return args;
}

// Each value, including an empty one, blanks, quotes, trailing backslashes and tabs, must come
// back as exactly one argument between x and y. A plain value stays unquoted, and an empty value
// becomes "".
TEST(Reach, QuotedArgumentsComeBackUnchanged) {
  for (const std::string value : {"", "plain", "two words", "say \"hi\"", "end\\", "a\\\"b", "tab\there",
                                  "\\\\server\\share\\", "100%", "\"", "\\", " \\\\\" "}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ArgumentsOf("x " + QuoteArgument(value) + " y"), (std::vector<std::string>{"x", value, "y"}));
  }
  EXPECT_EQ(QuoteArgument("plain"), "plain");
  EXPECT_EQ(QuoteArgument(""), "\"\"");
}

// The password slot holds what the caller says ("-" or "XXXXX"); an empty domain stays one
// argument, so the others keep their places.
TEST(Reach, MailToolArgumentText) {
  // The eight fields follow -getmrt in order, with the password slot placed third. The empty
  // domain is written as "", and ArgumentsOf shows it still counts as an argument of its own.
  MailToolArguments a{"probe", "", "EXMB01", "probe@corp.example", "t@corp.example", "60000", "2010", "NO"};
  EXPECT_EQ(MailToolArgumentText(a, "-"), "-getmrt probe - \"\" EXMB01 probe@corp.example t@corp.example 60000 2010 NO");
  EXPECT_EQ(ArgumentsOf(MailToolArgumentText(a, "XXXXX")),
            (std::vector<std::string>{"-getmrt", "probe", "XXXXX", "", "EXMB01", "probe@corp.example",
                                      "t@corp.example", "60000", "2010", "NO"}));
}

// Only the upper-case "SMTP:" prefix marks the primary address; "smtp:" and other types are
// skipped. In the second case the expected primary is "SMTP:" with nothing after it, so the result
// is empty.
TEST(Reach, PrimarySmtpAddress) {
  EXPECT_EQ(PrimarySmtpAddress({"smtp:alias@x", "X400:c=US;", "SMTP:main@x", "SMTP:second@x"}), "main@x");
  EXPECT_EQ(PrimarySmtpAddress({"smtp:alias@x", "SMTP:"}), "");
  EXPECT_EQ(PrimarySmtpAddress({}), "");
}

// This server's own EWS directory first, else a Client Access server of its site (first by
// name), else nothing; only https URLs count.
TEST(Reach, ChooseEwsUrl) {
  // The server name is the CN that follows the protocols part of a virtual directory's DN; a DN
  // without that part gives an empty name.
  const std::string tail = ",CN=Servers,CN=AG,CN=Configuration,DC=x";
  auto dir = [&](const char* server, const char* url) {
    return EwsVirtualDirectory{std::string("CN=EWS (Default Web Site),CN=HTTP,cn=protocols,CN=") + server + tail, url};
  };
  EXPECT_EQ(ServerOfVirtualDirectory(dir("CAS1", "").dn), "CAS1");
  EXPECT_EQ(ServerOfVirtualDirectory("CN=CAS1" + tail), "");
  const std::vector<EwsServer> servers = {{"MB1", "site-a", 64}, {"CAS2", "SITE-A", 4}, {"CAS1", "site-a", 4},
                                          {"MB2", "site-b", 64}, {"CAS9", "site-c", 4}, {"MB3", "site-c", 68},
                                          {"MB4", "site-d", 64}, {"HUB1", "site-d", 16}};
  const std::vector<EwsVirtualDirectory> dirs = {dir("CAS2", "https://cas2/EWS/Exchange.asmx"),
                                                 dir("CAS1", "https://cas1/EWS/Exchange.asmx"),
                                                 dir("MB3", "https://mb3/EWS/Exchange.asmx"),
                                                 dir("CAS9", "https://cas9/EWS/Exchange.asmx"),
                                                 dir("HUB1", "https://hub1/EWS/Exchange.asmx"),
                                                 dir("MB2", "http://mb2/EWS/Exchange.asmx")};
  // mb1.corp.example matches MB1 by its first label, ignoring case. MB1 has no directory of its
  // own, so a Client Access server of site-a is used, with site names compared ignoring case; CAS1
  // wins over CAS2 because it comes first by name, even though CAS2 is listed first.
  EXPECT_EQ(ChooseEwsUrl("mb1.corp.example", servers, dirs), "https://cas1/EWS/Exchange.asmx");
  EXPECT_EQ(ChooseEwsUrl("MB3", servers, dirs), "https://mb3/EWS/Exchange.asmx");
  EXPECT_EQ(ChooseEwsUrl("cas2", servers, dirs), "https://cas2/EWS/Exchange.asmx");
  // MB2's own directory is plain http and site-b offers nothing else, so the result is empty.
  EXPECT_EQ(ChooseEwsUrl("MB2", servers, dirs), "") << "plain http does not count";
  EXPECT_EQ(ChooseEwsUrl("MB4", servers, dirs), "") << "the hub of its site has no Client Access role";
  EXPECT_EQ(ChooseEwsUrl("UNKNOWN", servers, dirs), "");
  EXPECT_EQ(ChooseEwsUrl("", servers, dirs), "");
}

}  // namespace
