// The agent configuration file, from text to store actions.
#include <cctype>
#include "cfgparse.h"

#include <algorithm>
#include <cstring>

#include "qmxtrace.h"

namespace qmxcfg {

// Rows are indexed by the SettingIndex constants of the header, so their order must match them:
// row 13 is the services list and row 17 the topology interval, and moving a row changes which
// keyword reaches which special case. Rows 14 to 16 begin with "exch_" rather than "exchange_", so
// ParseConfigText reads them only in the cluster section.
const Setting kSettings[kSettingCount] = {
    {"exchange_password", "QMX_EXCH_PASSWORD", "", false},
    {"exchange_domain", "QMX_EXCH_DOMAIN", nullptr, false},
    {"exchange_profile", "QMX_MAPI_PROFILE", "ex_profile", false},
    {"exchange_reach_interval", "QMX_REACHABILITY_INTERVAL", "300", true},
    {"exchange_targets", "QMX_EMAIL_ADDRESSES", "", false},
    {"exchange_mailbox_interval", "QMX_MBX_INFO_INTERVAL", "86400", true},
    {"exchange_user", "QMX_EXCH_USERID", "administrator", false},
    {"exchange_mailbox_runtime", "QMX_MAILBOX_RUNTIME", "", false},
    {"exchange_interval", "QMX_INTERVAL", "120", true},
    {"exchange_reach_threshold", "QMX_REACHABILITY_THRESHOLD", "60", true},
    {"exchange_server", "QMX_EXCH_SERVER", nullptr, false},
    {"exchange_reach_enable", "QMX_REACHABILITY_ENABLED", "0", true},
    {"exchange_mailbox_enable", "QMX_MBX_DETAILS_ENABLED", "0", true},
    {"exchange_services", "QMX_REQD_SERVICES", "", false},
    {"exch_cluster_server", "VORTA_HOSTNAME", "", false},
    {"exch_subsystem", "VORTA_SUBSYSTEM_ID", "", false},
    {"exch_history", "VORTA_HIST_DIR", "", false},
    {"exchange_topology_interval", "QMX_TOPOLOGY_INTERVAL", "300", true},
    // The EWS address of the mail tool; empty: the directory's, else https://<server>/EWS/Exchange.asmx.
    {"exchange_ews_url", "QMX_EWS_URL", "", false},
};

// Searched in this order; a token picks the first keyword it contains.
const ServiceWord kServiceWords[] = {
    {"exch_service_edgesync", "MSExchangeEdgeSync=1", nullptr},
    {"exch_service_kavel", "LME-FOLIA=1", nullptr},
    {"exch_service_asu", "MSExchangeAntispamUpdate=1", nullptr},
    {"exch_service_sa", "MSExchangeSA=1", nullptr},
    {"exch_service_translog", "MSExchangeTransportLogSearch=1", nullptr},
    {"exch_service_conncont", "MSExchangeCoCo=1", nullptr},
    {"exch_service_event", "MSExchangeES=1", nullptr},
    {"exch_service_rep", "MSExchangeRepl=1", nullptr},
    {"exch_service_servhost", "MSExchangeServiceHost=1", nullptr},
    {"exch_service_search", "MSFTESQL-Exchange", nullptr},
    {"exch_service_monitor", "MSExchangeMonitoring=1", nullptr},
    {"exch_service_adts", "MSExchangeADTopology=1", nullptr},
    {"exch_service_is", "MSExchangeIS=1", nullptr},
    {"exch_service_mgmt", "MSExchangeMGMT=1", nullptr},
    {"exch_service_fd", "MSExchangeFDS=1", nullptr},
    {"exch_service_srs", "MSExchangeSRS=1", nullptr},
    {"exch_service_pop3", "MSExchangePOP3=1", "POP3Svc=1"},
    {"exch_service_mailassist", "MSExchangeMailboxAssistants=1", nullptr},
    {"exch_service_imap", "MSExchangeIMAP4=1", "IMAP4Svc=1"},
    {"exch_service_mailsub", "MSExchangeMailSubmission=1", nullptr},
    {"exch_service_transport", "MSExchangeTransport=1", nullptr},
    {"exch_service_si", "MSExchangeSearch=1", nullptr},
    {"exch_service_mtastacks", "MSExchangeMTA=1", nullptr},
    {"exch_service_re", "RESvc=1", nullptr},
    {"exch_service_smtp", "SMTPSVC", nullptr},
    {"exch_speech_srv", "MSSpeechService=1", nullptr},
    {"exch_active_dir", "ADAM_MSExchange=1", nullptr},
    {"exch_unified_msg", "MSExchangeUM=1", nullptr},
    {"exch_iis_admin", "IISAdmin=1", nullptr},
    {"exch_www_srv", "W3Svc=1", nullptr},
    {"exch_service_addbook", "MSExchangeAB=1", nullptr},
    {"exch_service_fbauth", "MSExchangeFBA=1", nullptr},
    {"exch_service_mailboxrep", "MSExchangeMailboxReplication=1", nullptr},
    {"exch_service_protservhost", "MSExchangeProtectedServiceHost=1", nullptr},
    {"exch_service_rpcclientaccess", "MSExchangeRPC=1", nullptr},
    {"exch_service_throttling", "MSExchangeThrottling=1", nullptr},
};
// Derived from the array size, so a row added to kServiceWords needs no other change.
const size_t kServiceWordCount = sizeof kServiceWords / sizeof kServiceWords[0];

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  // Checking the size first keeps compare inside s; an empty prefix matches every string.
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != s.npos; }

// Only these four bytes split tokens; any other byte, form feed included, stays inside a token.
bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A byte of the form 10xxxxxx, the second, third or fourth byte of a UTF-8 sequence.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of a cut of s at no more than max bytes, moved back to the start of a UTF-8 sequence.
size_t CutPoint(std::string_view s, size_t max) {
  // Text that fits is kept whole, and an empty text gives 0.
  if (s.size() <= max) return s.size();
  // Example: for the bytes a b E2 82 AC and max 3, s[3] is 82, a continuation byte, so p steps
  // back to 2; E2 there is a lead byte, so the cut keeps "ab".
  size_t p = max;
  // A sequence is at most 4 bytes: look back no further, so invalid text is cut at max.
  for (int i = 0; i < 3 && p > 0 && IsContinuation(s[p]); ++i) --p;
  // Still on a continuation byte after three steps back means the text is not valid UTF-8 there,
  // so the cut stays at max. For a non-empty s the result is 0 only when max is below 4.
  return IsContinuation(s[p]) ? max : p;
}

// Exact, case-sensitive comparison over the whole table; an unknown keyword gives -1.
int FindSetting(std::string_view keyword) {
  for (int i = 0; i < kSettingCount; ++i)
    if (keyword == kSettings[i].keyword) return i;
  return -1;
}

// The setting must be a valid table index (0 to 18); it is not checked here.
StoreAction Action(int setting, std::string_view keyword, std::string value, bool forced) {
  return StoreAction{setting, kSettings[setting].variable, std::string(keyword), std::move(value),
                     forced};
}

// Erase-remove: every c is dropped and the rest closes up in order.
void RemoveAll(std::string& s, char c) { s.erase(std::remove(s.begin(), s.end(), c), s.end()); }

// Each pair of backslashes becomes one, read left to right: "C:\\\\hist" becomes "C:\\hist", and
// three backslashes in a row become two.
void CollapseDoubleBackslashes(std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    // Skips the second backslash of the pair, so it can't start a new pair.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
  }
  s.swap(out);
}

// Calls f with each maximal run of non-separator bytes, in order, and stops as soon as f returns
// false. Empty text, or text of separators only, never calls f.
template <class F>
void ForEachToken(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsSeparator(text[i])) ++i;
    // i equals start only when the separators ran to the end of the text.
    if (i > start && !f(text.substr(start, i - start))) return;
  }
}

}  // namespace

std::string CutUtf8(std::string_view s, size_t maxBytes) {
  return std::string(s.substr(0, CutPoint(s, maxBytes)));
}

// The empty string passes, so an empty value of a numeric setting is still stored. A sign or a
// blank fails, so "-1" in the file is rejected, while the "-1" that ParseConfigText adds itself
// skips this test.
bool IsDecimalDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ParseResult::ClusterConsistent() const {
  // With history present, both subsystem and server must be present. Example: server and subsystem
  // without history gives false.
  if (historySeen) return subsystemSeen && clusterServerSeen;
  return !subsystemSeen && !clusterServerSeen;
}

// Two passes: the text is first cut into records and joined, then the joined text is tokenised and
// read against section flags. Each action keeps the order of the tokens, so a later token for the
// same setting is stored after an earlier one and wins.
ParseResult ParseConfigText(std::string_view text, int release, const RecordSink& onRecord) {
  QMX_ENTRY_NAMED("ParseConfigText");
  ParseResult result;
  // ReadConfigFile reads one byte past kMaxFileBytes, so this test tells a file that had more. The
  // search starts at index kMaxFileBytes-1, so at most kMaxFileBytes bytes are kept; with no line
  // end at all, the text is cut hard at kMaxFileBytes.
  if (text.size() > kMaxFileBytes) {
    // Keep whole lines only, so that no setting is read cut short.
    size_t end = text.rfind('\n', kMaxFileBytes - 1);
    text = text.substr(0, end == text.npos ? kMaxFileBytes : end + 1);
    result.truncated = true;
  }

  // Records: lines without their line end, NUL read as a blank, long lines in pieces.
  result.joined.reserve(text.size());
  // No blank goes before the first record, and exactly one goes before every later record, the
  // pieces of a long line included, so each cut point also splits a token.
  bool firstRecord = true;
  std::string record;
  auto emit = [&](std::string_view piece) {
    if (!firstRecord) result.joined += ' ';
    firstRecord = false;
    result.joined.append(piece.data(), piece.size());
    // The sink sees each piece after the CR strip and the NUL replacement, the same text that goes
    // into joined.
    if (onRecord) onRecord(piece);
  };
  size_t pos = 0;
  // A last line without a line end is still read, and a line end at the very end adds no record.
  // An empty line inside the text still emits one empty record through the do-while.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == text.npos ? text.npos : nl - pos);
    pos = nl == text.npos ? text.size() : nl + 1;
    record.assign(line.data(), line.size());
    while (!record.empty() && record.back() == '\r') record.pop_back();
    // Replaced so that the record can't end early where it is later read as a C string, in the
    // trace for one.
    if (record.find('\0') != std::string::npos) {
      result.hadNul = true;
      std::replace(record.begin(), record.end(), '\0', ' ');
    }
    std::string_view rest = record;
    // Counts each long line once, not once for each of its pieces.
    if (rest.size() > kMaxRecord) ++result.brokenLines;
    do {
      // Example: a 7000-byte ASCII line is emitted as records of 3072, 3072 and 856 bytes.
      size_t n = CutPoint(rest, kMaxRecord);
      // Keeps the loop moving if CutPoint returns 0 while text is left. With kMaxRecord at 3072
      // that can't happen; it only gives 0 for an empty record, which then ends the loop.
      if (n == 0) n = std::min(rest.size(), kMaxRecord);
      emit(rest.substr(0, n));
      rest.remove_prefix(n);
    } while (!rest.empty());
  }

  // exch and cluster stay on to the end once set; services is switched off again once its list has
  // been emitted.
  bool exch = false, services = false, cluster = false;
  std::string serviceList;
  // Section markers are found by Contains, so they may sit anywhere inside a token, and a single
  // token can set several flags.
  ForEachToken(result.joined, [&](std::string_view token) {
    if (Contains(token, "SECTION=EXCH")) exch = true;
    if (Contains(token, "SECTION=SERVICES")) {
      services = true;
      // A second SECTION=SERVICES starts the list afresh and drops what was gathered before.
      serviceList.clear();
    }
    if (Contains(token, "SECTION=CLUSTER")) cluster = true;

    // Only keywords in the table count. A token without '=' or with an unknown exchange_ keyword
    // is ignored, and no value can hold a blank, because blanks end the token.
    if (exch && StartsWith(token, "exchange_")) {
      size_t eq = token.find('=');
      int s = eq == token.npos ? -1 : FindSetting(token.substr(0, eq));
      if (s >= 0) {
        std::string value(token.substr(eq + 1));
        // Backslashes are removed before the length cut: "ab\\c" is stored as "abc".
        if (s == kExchangePassword) RemoveAll(value, '\\');
        value = CutUtf8(value, kMaxValueLen);
        // Set even when the value is then rejected as non-numeric, so no "-1" will be forced for
        // the cluster section.
        if (s == kTopologyInterval) result.topologyConfigured = true;
        // A numeric setting holding any non-digit is dropped without notice, and the registry
        // keeps the value it had.
        if (!kSettings[s].numeric || IsDecimalDigits(value))
          result.actions.push_back(Action(s, token.substr(0, eq), std::move(value), false));
      }
    }

    if (services && StartsWith(token, "exch_")) {
      // The first keyword contained in the token wins. "exch_service_rep=1" contains both
      // "exch_service_rep" and "exch_service_re"; rep comes first in the table, so it maps to
      // MSExchangeRepl=1.
      for (size_t i = 0; i < kServiceWordCount; ++i) {
        const ServiceWord& w = kServiceWords[i];
        if (!Contains(token, w.keyword)) continue;
        // "=1" may be anywhere in the token. A token with "=0" matches its keyword but adds
        // nothing, and the break below ends the search in either case.
        if (Contains(token, "=1")) {
          if (!serviceList.empty()) serviceList += ' ';
          // Release 1 takes the alternate text where one exists: pop3 then gives "POP3Svc=1".
          // IsClusterParamSet passes -1, which always selects text.
          serviceList += release == 1 && w.textRelease1 ? w.textRelease1 : w.text;
        }
        break;
      }
    }

    // The services list is complete when the cluster section has begun.
    if (services && cluster) {
      // Forced, so it is written even when unchanged. It fires on the first token where both flags
      // hold: the one carrying SECTION=CLUSTER, or the SECTION=SERVICES token itself, with an
      // empty list, when the cluster section began earlier.
      result.actions.push_back(
          Action(kExchangeServices, kSettings[kExchangeServices].keyword, serviceList, true));
      // One services action for each SECTION=SERVICES.
      services = false;
    }
    // Without exchange_topology_interval before the cluster section, "-1" is forced. If that
    // keyword comes later, its action follows this one and is carried out after it, so the file's
    // value ends up stored.
    if (cluster && !result.topologyConfigured) {
      result.actions.push_back(
          Action(kTopologyInterval, kSettings[kTopologyInterval].keyword, "-1", true));
      result.topologyConfigured = true;
    }

    // Only the three cluster keywords, matched exactly, are taken here; any other exch_ token of
    // this section is ignored.
    if (cluster && StartsWith(token, "exch_")) {
      size_t eq = token.find('=');
      int s = eq == token.npos ? -1 : FindSetting(token.substr(0, eq));
      if (s == kClusterServer || s == kSubsystem || s == kHistory) {
        // Cut to 127 bytes first; the backslash pairs of the history path are collapsed after the
        // cut.
        std::string value = CutUtf8(token.substr(eq + 1), kMaxClusterValueLen);
        if (s == kHistory) CollapseDoubleBackslashes(value);
        if (s == kClusterServer) result.clusterServerSeen = true;
        if (s == kSubsystem) result.subsystemSeen = true;
        if (s == kHistory) result.historySeen = true;
        // Not forced: StoreSetting skips the write when the registry already holds the same text,
        // compared case-insensitively.
        result.actions.push_back(Action(s, token.substr(0, eq), std::move(value), false));
      }
    }
    return true;
  });
  return result;
}

// The test is a prefix test, so "exch_cluster_server=" with an empty value also counts. Only
// tokens at or after the first cluster marker are looked at.
bool ClusterServerConfigured(std::string_view joined) {
  bool cluster = false, found = false;
  ForEachToken(joined, [&](std::string_view token) {
    if (Contains(token, "SECTION=CLUSTER")) cluster = true;
    if (cluster && StartsWith(token, "exch_cluster_server")) found = true;
    // Returning false ends ForEachToken at the first hit.
    return !found;
  });
  return found;
}

// All rows in table order, every one forced. Rows 1 and 10 are the only ones with a nullptr
// default, and both are replaced here, so the default on the else branch is never read from
// nullptr; a new nullptr row needs its own case.
std::vector<StoreAction> DefaultActions(const std::string& userDomain, const std::string& hostName) {
  std::vector<StoreAction> out;
  for (int i = 0; i < kSettingCount; ++i) {
    std::string value;
    if (i == kExchangeDomain) value = userDomain;
    else if (i == kExchangeServer) value = hostName;
    else value = kSettings[i].defaultValue;
    // A long domain or host name is cut to 1023 bytes like any other value.
    out.push_back(Action(i, kSettings[i].keyword, CutUtf8(value, kMaxValueLen), true));
  }
  return out;
}

// Case-insensitive search for "password" anywhere in the name: both "QMX_EXCH_PASSWORD" and
// "exchange_password" match.
bool IsSecretName(std::string_view name) {
  static const char kWord[] = "password";
  const size_t n = sizeof kWord - 1;
  // Names shorter than the 8 bytes of the word never match.
  for (size_t i = 0; i + n <= name.size(); ++i) {
    size_t k = 0;
    while (k < n && std::tolower(static_cast<unsigned char>(name[i + k])) == kWord[k]) ++k;
    if (k == n) return true;
  }
  return false;
}

std::string ShownValue(std::string_view name, std::string_view value) {
  if (!IsSecretName(name)) return std::string(value);
  // Only the length stays visible: a 12-byte password shows as "<12 characters>". The count is in
  // bytes, so a multi-byte character counts more than once.
  return "<" + std::to_string(value.size()) + " characters>";
}

// Splits on the same four separators as the parser and copies each separator through, so the
// layout is kept. Because pos may equal the size, an empty text, or one ending in a separator,
// gives a last empty token.
std::string MaskSecretTokens(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of(" \t\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view token = text.substr(pos, end - pos);
    const size_t eq = token.find('=');
    // A secret token without '=' is copied unchanged; only the part after the first '=' is masked.
    if (eq != std::string_view::npos && IsSecretName(token.substr(0, eq)))
      out += std::string(token.substr(0, eq + 1)) + ShownValue(token.substr(0, eq), token.substr(eq + 1));
    else
      out += token;
    if (end < text.size()) out += text[end];
    // After the last token end equals the size, so pos becomes size+1 and the loop ends.
    pos = end + 1;
  }
  return out;
}

}  // namespace qmxcfg
