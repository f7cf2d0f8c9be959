/*
 * Exercises the configuration-text parser and its helpers. ParseConfigText takes text and a
 * release number and returns a ParseResult. Most tests compare its StoreAction list (variable,
 * value and forced flag) in order. Others check the joined text and the truncation, NUL and
 * broken-line fields of the result. The Expect helpers flatten actions into plain records so whole
 * expected lists compare with EXPECT_EQ and print readably. The remaining tests call CutUtf8,
 * ClusterServerConfigured, DefaultActions and the secret-masking helpers directly, with no parsing
 * step in between.
 */
#include "cfgparse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using qmxcfg::ParseConfigText;
using qmxcfg::StoreAction;

namespace {

// A StoreAction reduced to the three fields the tests compare, so an expected list can be written
// as brace initialisers.
struct Expect {
  std::string variable;
  std::string value;
  bool forced;
};

// Uses release 5 unless told otherwise and copies each action in order. Duplicates are kept, such
// as two stores of the same variable, because order and repetition are part of what the tests
// check.
std::vector<Expect> Actions(const std::string& text, int release = 5) {
  std::vector<Expect> out;
  for (const StoreAction& a : ParseConfigText(text, release).actions)
    out.push_back({a.variable, a.value, a.forced});
  return out;
}

// Field-wise equality, which lets EXPECT_EQ compare single Expect values and vectors of them.
bool operator==(const Expect& a, const Expect& b) {
  return a.variable == b.variable && a.value == b.value && a.forced == b.forced;
}
// The printer gtest uses on a failed comparison; forced actions are marked so a flag mismatch
// shows in the message.
std::ostream& operator<<(std::ostream& os, const Expect& e) {
  return os << e.variable << "=" << e.value << (e.forced ? " (forced)" : "");
}

// Whether s is well-formed UTF-8.
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. A continuation byte, or 0xF8 and above, gives 0 and fails. For 0xC3, 0xC3
    // >> 5 is 6, so n is 2.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence that would run past the end of the string is rejected here, before its trailing
    // bytes are read.
    if (n == 0 || i + n > s.size()) return false;
    // Each trailing byte must have the form 10xxxxxx.
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// After the C++ escapes are halved, the parsed text holds the password ab\\c\d and the history
// path C:\\hist\\dir. The expectations below show the password losing every backslash, while the
// path has each doubled backslash collapsed to one.
const char kFullFile[] =
    "SECTION=EXCH\n"
    "exchange_password=ab\\\\c\\d exchange_domain=CORP\n"
    "exchange_profile=prof exchange_reach_interval=301 exchange_targets=a@x.com,b@x.com\n"
    "exchange_mailbox_interval=3600 exchange_user=admin exchange_mailbox_runtime=02:00\n"
    "exchange_interval=60 exchange_reach_threshold=30 exchange_server=EXSRV\n"
    "exchange_reach_enable=1 exchange_mailbox_enable=1 exchange_services=ignored\n"
    "exchange_topology_interval=900\n"
    "SECTION=SERVICES\n"
    "exch_service_is=1 exch_service_pop3=1 exch_service_imap=0 exch_service_search=1\n"
    "SECTION=CLUSTER\n"
    "exch_cluster_server=VCLUS exch_subsystem=SUB1 exch_history=C:\\\\hist\\\\dir\n";

// Actions follow the order of keywords in the text, not the table order. exchange_services gives
// an ordinary services store first. The services list is then stored again, forced, when the
// CLUSTER marker is reached. imap=0 adds nothing and search=1 adds a name without =1. The
// configured topology interval means no forced default appears.
TEST(ParseConfig, FullFileGivesEverySettingInOrder) {
  std::vector<Expect> want = {
      {"QMX_EXCH_PASSWORD", "abcd", false},
      {"QMX_EXCH_DOMAIN", "CORP", false},
      {"QMX_MAPI_PROFILE", "prof", false},
      {"QMX_REACHABILITY_INTERVAL", "301", false},
      {"QMX_EMAIL_ADDRESSES", "a@x.com,b@x.com", false},
      {"QMX_MBX_INFO_INTERVAL", "3600", false},
      {"QMX_EXCH_USERID", "admin", false},
      {"QMX_MAILBOX_RUNTIME", "02:00", false},
      {"QMX_INTERVAL", "60", false},
      {"QMX_REACHABILITY_THRESHOLD", "30", false},
      {"QMX_EXCH_SERVER", "EXSRV", false},
      {"QMX_REACHABILITY_ENABLED", "1", false},
      {"QMX_MBX_DETAILS_ENABLED", "1", false},
      {"QMX_REQD_SERVICES", "ignored", false},
      {"QMX_TOPOLOGY_INTERVAL", "900", false},
      {"QMX_REQD_SERVICES", "MSExchangeIS=1 MSExchangePOP3=1 MSFTESQL-Exchange", true},
      {"VORTA_HOSTNAME", "VCLUS", false},
      {"VORTA_SUBSYSTEM_ID", "SUB1", false},
      {"VORTA_HIST_DIR", "C:\\hist\\dir", false},
  };
  EXPECT_EQ(Actions(kFullFile), want);
  qmxcfg::ParseResult r = ParseConfigText(kFullFile, 5);
  // All three cluster keywords are present, so the section is consistent, and the joined text
  // names a cluster server.
  EXPECT_TRUE(r.ClusterConsistent());
  EXPECT_TRUE(qmxcfg::ClusterServerConfigured(r.joined));
}

// Release 1 maps POP3 and IMAP to older service names, while release 3 already uses the newer
// ones. Only the first action is checked because a forced topology default follows it.
TEST(ParseConfig, ReleaseOneUsesTheOlderServiceNames) {
  const char* text = "SECTION=SERVICES exch_service_pop3=1 exch_service_imap=1 SECTION=CLUSTER";
  std::vector<Expect> r1 = Actions(text, 1);
  ASSERT_GE(r1.size(), 1u);
  EXPECT_EQ(r1[0], (Expect{"QMX_REQD_SERVICES", "POP3Svc=1 IMAP4Svc=1", true}));
  std::vector<Expect> r3 = Actions(text, 3);
  ASSERT_GE(r3.size(), 1u);
  EXPECT_EQ(r3[0].value, "MSExchangePOP3=1 MSExchangeIMAP4=1");
}

// Numeric settings accept an empty value or digits only, and leading zeros are kept. A sign, a
// decimal point or any letter drops the store entirely. exchange_user is not numeric, so letters
// pass there.
TEST(ParseConfig, NumericSettingsTakeDigitsOrNothing) {
  struct Case {
    const char* token;
    bool stored;
  } cases[] = {
      {"exchange_interval=abc", false}, {"exchange_interval=", true},
      {"exchange_interval=12a", false}, {"exchange_interval=007", true},
      {"exchange_interval=-5", false},  {"exchange_reach_enable=yes", false},
      {"exchange_user=abc", true},      {"exchange_topology_interval=1.5", false},
  };
  for (const Case& c : cases) {
    // Each token gets its own EXCH section, so exactly one action or none is expected.
    std::vector<Expect> a = Actions(std::string("SECTION=EXCH ") + c.token);
    EXPECT_EQ(a.size(), c.stored ? 1u : 0u) << c.token;
  }
}

TEST(ParseConfig, KeywordsMatchExactlyAndOnlyInsideTheirSection) {
  // A keyword before any section marker is ignored. Matching is case-sensitive and covers the
  // whole keyword, so a longer word does not match.
  EXPECT_TRUE(Actions("exchange_interval=60 SECTION=EXCH").empty());
  EXPECT_TRUE(Actions("SECTION=EXCH exchange_Interval=60 EXCHANGE_INTERVAL=6 exchange_intervalx=6").empty());
  EXPECT_TRUE(Actions("SECTION=EXCH exchange_interval").empty());  // no "=": no setting
  EXPECT_TRUE(Actions("SECTION=EXCH exchange_bogus=1").empty());
  // The value is split at the first "=" only.
  EXPECT_EQ(Actions("SECTION=EXCH exchange_targets=a=b"),
            (std::vector<Expect>{{"QMX_EMAIL_ADDRESSES", "a=b", false}}));
  // Cluster keywords are "exch_" tokens: an EXCH section does not take them.
  EXPECT_TRUE(Actions("SECTION=EXCH exch_cluster_server=x").empty());
}

// Without a CLUSTER marker the collected services list is never emitted, and no forced topology
// default appears either.
TEST(ParseConfig, ServicesWithoutClusterAreNeverStored) {
  std::vector<Expect> a = Actions(
      "SECTION=EXCH exchange_interval=60\nSECTION=SERVICES\nexch_service_is=1 exch_service_sa=1\n");
  EXPECT_EQ(a, (std::vector<Expect>{{"QMX_INTERVAL", "60", false}}));
}

// Markers switch sections on cumulatively rather than replacing the current one. Reaching CLUSTER
// emits the services list and, since no topology interval was named, a forced -1.
TEST(ParseConfig, SectionsStayOn) {
  // EXCH settings after the SERVICES and CLUSTER markers still count.
  std::vector<Expect> a = Actions(
      "SECTION=EXCH SECTION=SERVICES exch_service_sa=1 SECTION=CLUSTER exchange_interval=70");
  EXPECT_EQ(a, (std::vector<Expect>{{"QMX_REQD_SERVICES", "MSExchangeSA=1", true},
                                    {"QMX_TOPOLOGY_INTERVAL", "-1", true},
                                    {"QMX_INTERVAL", "70", false}}));
  // A later SERVICES marker empties the list, and with the cluster section already on the
  // (empty) list is stored at once; service words after it are cluster tokens that match nothing.
  a = Actions("SECTION=SERVICES exch_service_sa=1 SECTION=CLUSTER SECTION=SERVICES exch_service_is=1");
  EXPECT_EQ(a, (std::vector<Expect>{{"QMX_REQD_SERVICES", "MSExchangeSA=1", true},
                                    {"QMX_TOPOLOGY_INTERVAL", "-1", true},
                                    {"QMX_REQD_SERVICES", "", true}}));
}

// Naming exchange_topology_interval is enough to suppress the forced -1 even when its value is
// rejected. Otherwise a cluster section alone brings that default, as the next cluster test shows.
TEST(ParseConfig, ConfiguredTopologyIntervalIsNotForced) {
  std::vector<Expect> a =
      Actions("SECTION=EXCH exchange_topology_interval=abc SECTION=CLUSTER exch_subsystem=S");
  // Named but not numeric: dropped, and still no forced default.
  EXPECT_EQ(a, (std::vector<Expect>{{"VORTA_SUBSYSTEM_ID", "S", false}}));
}

// Each service token sits alone between SERVICES and CLUSTER, so the first action is the forced
// list. A 0 value or an unknown name contributes nothing, and the resulting empty list is still
// stored. SMTP is listed without =1. exch_www_srv counts as a service keyword without the
// exch_service_ prefix.
TEST(ParseConfig, ServiceVocabulary) {
  struct Case {
    const char* token;
    const char* list;
  } cases[] = {
      {"exch_service_rep=1", "MSExchangeRepl=1"},
      {"exch_service_re=1", "RESvc=1"},
      {"exch_service_protservhost=1", "MSExchangeProtectedServiceHost=1"},
      {"exch_service_servhost=1", "MSExchangeServiceHost=1"},
      {"exch_service_smtp=1", "SMTPSVC"},
      {"exch_service_mailboxrep=1", "MSExchangeMailboxReplication=1"},
      {"exch_service_is=0", ""},
      {"exch_service_unknown=1", ""},
      {"exch_www_srv=1", "W3Svc=1"},
      {"exch_service_throttling=1", "MSExchangeThrottling=1"},
  };
  for (const Case& c : cases) {
    std::vector<Expect> a = Actions(std::string("SECTION=SERVICES ") + c.token + " SECTION=CLUSTER");
    ASSERT_FALSE(a.empty()) << c.token;
    EXPECT_EQ(a[0], (Expect{"QMX_REQD_SERVICES", c.list, true})) << c.token;
  }
}

// exch_other is unknown and exch_cluster_server has no "=", so the only actions are the forced
// topology default and the history path. The parsed text reads \\\\srv\\share\x, and the stored
// path is \\srv\share\x: each doubled backslash becomes one, and the single one before x stays.
TEST(ParseConfig, ClusterValuesAndConsistency) {
  qmxcfg::ParseResult r = ParseConfigText(
      "SECTION=CLUSTER exch_history=\\\\\\\\srv\\\\share\\x exch_other=1 exch_cluster_server", 5);
  ASSERT_EQ(r.actions.size(), 2u);
  EXPECT_EQ(r.actions[0].variable, "QMX_TOPOLOGY_INTERVAL");
  EXPECT_EQ(r.actions[1].value, "\\\\srv\\share\\x");
  // A cluster section is consistent when it has none of the three keywords or all of them; any
  // partial set fails.
  struct Case {
    const char* keys;
    bool consistent;
  } cases[] = {
      {"", true},
      {"exch_cluster_server=a exch_subsystem=b exch_history=c", true},
      {"exch_cluster_server=a", false},
      {"exch_cluster_server=a exch_subsystem=b", false},
      {"exch_history=c", false},
      {"exch_history=c exch_subsystem=b", false},
      {"exch_subsystem=b", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseConfigText(std::string("SECTION=CLUSTER ") + c.keys, 5).ClusterConsistent(),
              c.consistent)
        << c.keys;
  // The same keywords outside a cluster section count for nothing.
  EXPECT_TRUE(ParseConfigText("exch_cluster_server=a", 5).ClusterConsistent());
}

// Most values are capped at 1023 bytes and cluster values at 127. The cut moves back so that no
// UTF-8 character is split. Here 1022 + 2 bytes would make 1024, so the whole character and
// everything after it is dropped.
TEST(ParseConfig, LongValuesAreCutAtCharacterBoundaries) {
  // 1022 ASCII bytes and a two-byte character: the character does not fit in 1023.
  std::string value(1022, 'v');
  value += "\xC3\xA9tail";
  std::vector<Expect> a = Actions("SECTION=EXCH exchange_targets=" + value);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].value, std::string(1022, 'v'));
  // Plain text is cut at exactly 1023.
  a = Actions("SECTION=EXCH exchange_targets=" + std::string(5000, 'x'));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].value.size(), 1023u);
  // Cluster values at 127, with a three-byte character straddling the limit.
  std::string cv(126, 'c');
  cv += "\xE2\x82\xAC";
  // 126 + 3 = 129 exceeds 127, so the cut falls back to 126, just before the three-byte character.
  // The first action is the forced topology default.
  qmxcfg::ParseResult r = ParseConfigText("SECTION=CLUSTER exch_subsystem=" + cv, 5);
  ASSERT_EQ(r.actions.size(), 2u);
  EXPECT_EQ(r.actions[1].value, std::string(126, 'c'));
  // The password loses its backslashes before it is cut.
  a = Actions("SECTION=EXCH exchange_password=" + std::string(1100, '\\') + "pw");
  ASSERT_EQ(a.size(), 1u);
  // 1100 backslashes plus pw: stripping the backslashes first leaves 2 bytes. Cutting first would
  // keep 1023 backslashes, and stripping those would leave nothing.
  EXPECT_EQ(a[0].value, "pw");
}

// Limits are in bytes. The four-byte character starts at byte 2 and ends at byte 6, so a limit of
// 5 drops it whole and a limit of 6 keeps it.
TEST(ParseConfig, CutUtf8) {
  EXPECT_EQ(qmxcfg::CutUtf8("abc", 5), "abc");
  EXPECT_EQ(qmxcfg::CutUtf8("ab\xF0\x9F\x98\x80", 5), "ab");
  EXPECT_EQ(qmxcfg::CutUtf8("ab\xF0\x9F\x98\x80", 6), "ab\xF0\x9F\x98\x80");
  // Not UTF-8 at all: cut where the limit says.
  EXPECT_EQ(qmxcfg::CutUtf8("\x80\x80\x80\x80\x80\x80", 4).size(), 4u);
}

// Each line is handed to the sink as one record with its CR removed. The joined text puts one
// space between records, so the empty line yields the double space after SECTION=EXCH. The NUL
// becomes a space, which separates the two settings on that line and sets hadNul.
TEST(ParseConfig, RecordsLinesAndOddBytes) {
  std::vector<std::string> records;
  auto sink = [&](std::string_view r) { records.emplace_back(r); };
  // CRLF, an empty line, NUL bytes inside a line, no line end at the end.
  static const char kText[] = "SECTION=EXCH\r\n\r\nexchange_user=a\0exchange_domain=D\nexchange_interval=9";
  // sizeof keeps the embedded NUL, which a construction from the bare pointer would stop at.
  std::string text(kText, sizeof kText - 1);
  qmxcfg::ParseResult r = ParseConfigText(text, 5, sink);
  EXPECT_TRUE(r.hadNul);
  EXPECT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], "SECTION=EXCH");
  EXPECT_EQ(records[3], "exchange_interval=9");
  EXPECT_EQ(r.actions.size(), 3u);
  EXPECT_EQ(r.joined, "SECTION=EXCH  exchange_user=a exchange_domain=D exchange_interval=9");
}

// A record holds at most kMaxRecord bytes. A longer line is split into pieces and counted once in
// brokenLines.
TEST(ParseConfig, LinesLongerThanTheRecordLimitAreReadInPieces) {
  std::vector<std::string> records;
  auto sink = [&](std::string_view r) { records.emplace_back(r); };
  // A line of 3072 bytes is one record; 3073 bytes make two.
  std::string head = "SECTION=EXCH exchange_user=";
  std::string line = head + std::string(qmxcfg::kMaxRecord - head.size(), 'u');
  qmxcfg::ParseResult r = ParseConfigText(line, 5, sink);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(r.brokenLines, 0u);
  records.clear();
  // The piece boundary falls inside a two-byte character: it moves before it.
  std::string longer = head + std::string(qmxcfg::kMaxRecord - head.size() - 1, 'u') + "\xC3\xA9" + "z";
  r = ParseConfigText(longer, 5, sink);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(r.brokenLines, 1u);
  // The plain text fills kMaxRecord - 1 bytes, so a cut at kMaxRecord would fall after the first
  // byte of the two-byte character. The first piece therefore ends one byte short, and the whole
  // character starts the second piece.
  EXPECT_EQ(records[0].size(), qmxcfg::kMaxRecord - 1);
  EXPECT_EQ(records[1], "\xC3\xA9z");
  for (const std::string& rec : records) EXPECT_TRUE(ValidUtf8(rec));
}

// Input beyond kMaxFileBytes sets truncated, and only whole lines from the start are joined. The
// late domain setting is therefore never seen. The timing bound checks that three times the limit
// is handled within ten seconds.
TEST(ParseConfig, VeryLargeTextUsesWholeLinesOfItsStartOnly) {
  std::string text = "SECTION=EXCH exchange_user=first\n";
  std::string filler = std::string(100, 'f') + "\n";
  while (text.size() < 3 * qmxcfg::kMaxFileBytes) text += filler;
  text += "exchange_domain=late\n";
  auto start = std::chrono::steady_clock::now();
  qmxcfg::ParseResult r = ParseConfigText(text, 5);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.truncated);
  EXPECT_LE(r.joined.size(), qmxcfg::kMaxFileBytes);
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_EQ(r.actions[0].value, "first");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 10);
}

// Works on the joined text, not the actions. The cases show that a cluster marker must precede the
// server keyword, and that both match as substrings. A keyword with no "=" counts, and so do words
// embedded in longer tokens.
TEST(ParseConfig, ClusterServerConfigured) {
  struct Case {
    const char* text;
    bool set;
  } cases[] = {
      {"SECTION=CLUSTER exch_cluster_server=V", true},
      {"SECTION=CLUSTER exch_cluster_server", true},
      {"exch_cluster_server=V SECTION=CLUSTER", false},
      {"SECTION=CLUSTER exch_subsystem=S", false},
      {"", false},
      {"xSECTION=CLUSTERx exch_cluster_serverX=1", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qmxcfg::ClusterServerConfigured(ParseConfigText(c.text, 5).joined), c.set) << c.text;
}

// There is one action per row of kSettings, in table order. The domain argument fills the second
// value and the host argument the eleventh; the other values are fixed.
TEST(ParseConfig, DefaultsAreInTableOrder) {
  std::vector<StoreAction> d = qmxcfg::DefaultActions("DOM", "HOST.example");
  std::vector<std::string> want = {"",           "DOM",   "ex_profile", "300", "",  "86400",
                                   "administrator", "",  "120",        "60",  "HOST.example",
                                   "0",          "0",     "",           "",    "",  "",
                                   "300",        ""};
  ASSERT_EQ(d.size(), 19u);
  for (size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i].value, want[i]) << d[i].variable;
    EXPECT_EQ(d[i].variable, qmxcfg::kSettings[i].variable);
  }
  EXPECT_EQ(d[0].variable, "QMX_EXCH_PASSWORD");
  EXPECT_EQ(d[17].variable, "QMX_TOPOLOGY_INTERVAL");
  EXPECT_EQ(d[18].variable, "QMX_EWS_URL");
}

// Secrets are shown by their length only, wherever a name=value text is shown.
TEST(CfgParse, SecretsShownByLengthOnly) {
  for (const char* name : {"QMX_EXCH_PASSWORD", "exchange_password", "QMX_AD_PASSWORD", "Password"})
    EXPECT_TRUE(qmxcfg::IsSecretName(name)) << name;
  for (const char* name : {"QMX_EXCH_USERID", "exchange_user", "PASS", ""})
    EXPECT_FALSE(qmxcfg::IsSecretName(name)) << name;
  EXPECT_EQ(qmxcfg::ShownValue("QMX_EXCH_PASSWORD", "abc"), "<3 characters>");
  EXPECT_EQ(qmxcfg::ShownValue("QMX_EXCH_USERID", "abc"), "abc");
  EXPECT_EQ(qmxcfg::MaskSecretTokens("SECTION=EXCH exchange_password=T0k3n= exchange_user=u\tQMX_AD_PASSWORD=\n x"),
            "SECTION=EXCH exchange_password=<6 characters> exchange_user=u\tQMX_AD_PASSWORD=<0 characters>\n x");
  EXPECT_EQ(qmxcfg::MaskSecretTokens(""), "");
}

}  // namespace
