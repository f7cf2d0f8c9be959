// The reachability test (see qmxmailbox.h). The mail tool gets the deciphered password on its
// standard input, never on its command line (which every local user can read); the trace shows
// "XXXXX" in its place, and the buffers that held it are cleared after use.
#include "qmxmailbox.h"

#include <activeds.h>
#include <process.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "jbx.h"
#include "qmxactdir.h"
#include "qmxcommon.h"
#include "qmxdecrypt.h"
#include "qmxschedule.h"
#include "qmxscripts.h"
#include "qmxtrace.h"
#include "win_text.h"

using qmx::ad::DirectorySession;
using qmx::ad::Prefs;
using qmx::ad::SearchResult;
using qmx::ad::Step;
namespace reach = qmx::reach;

namespace {

// Spacing between runs of the mail tool for one target, and the step by which the elapsed count
// grows. With a threshold of 90000 ms there are three runs, at elapsed 30000, 60000 and 90000.
// With a threshold under 30000 ms there is no run at all.
constexpr DWORD kAttemptSpacingMs = 30000;
// Upper bound handed to RunTool for the tool's captured output.
constexpr size_t kMaxToolOutput = 1 << 20;
// Joined to the log directory by WriteReachabilityFile, which replaces the file's whole text each
// time.
const char kResultsFile[] = "MailBox_Reachability_Results.log";

// Both are set together by SetReachabilityWaits. A null wait function or a zero bound leaves Wait
// and CheckTarget on their own defaults.
std::atomic<bool (*)(DWORD)> g_wait{nullptr};
std::atomic<DWORD> g_toolBoundMs{0};

// false once the agent stops.
bool Wait(DWORD ms) {
  // An installed wait function's answer is returned as it is. Otherwise PauseCollection's answer
  // is inverted, so its true means the agent stops and Wait returns false.
  if (bool (*w)(DWORD) = g_wait.load()) return w(ms);
  return !qmx::PauseCollection(ms);
}

// An unset variable and an empty one both come back as an empty string, so callers cannot tell
// them apart.
std::string Env(const char* name) {
  const char* v = BSS1_GetEnv(name, 0);
  return v ? v : "";
}

// A text that held a secret: cleared before its memory is given back.
class SecretText {
 public:
  SecretText() = default;
  // Zeroes the characters currently held before the string's storage is released. Copying is
  // deleted so the secret never gets a second owner that would skip this.
  ~SecretText() { SecureZeroMemory(&text_[0], text_.size()); }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  // Callers assign the secret straight into the owned string, so no other long-lived copy is
  // needed.
  std::string& get() { return text_; }

 private:
  std::string text_;
};

// Used to normalise the delete setting, so for example "yes" becomes "YES" before it reaches the
// tool's YES|NO slot.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The default naming context in a session of its own; *failed says which step failed.
HRESULT DefaultContext(const DirectorySession& session, std::wstring* context, Step* failed) {
  *failed = Step::Com;
  // failed is preset to Step::Com so a failed COM start still names a step; on the other path
  // NamingContext reports its own failing step.
  HRESULT hr = session.comResult();
  return SUCCEEDED(hr) ? session.NamingContext(L"defaultNamingContext", context, failed) : hr;
}

}  // namespace

// The tool is looked for in the parent of the log directory. "C:\Agent\logs" gives
// "C:\Agent\qmxews.exe". A path without a backslash gives just "\qmxews.exe", and "C:\Agent\logs\"
// gives "C:\Agent\logs\qmxews.exe".
std::string MailToolPath(const std::string& logDirectory) {
  const size_t slash = logDirectory.rfind('\\');
  return (slash == std::string::npos ? std::string() : logDirectory.substr(0, slash)) + "\\qmxews.exe";
}

// Both values are read again on each use: by Wait on every pause, and by CheckTarget once per
// target.
void SetReachabilityWaits(const ReachabilityWaits& waits) {
  g_wait = waits.wait;
  g_toolBoundMs = waits.toolBoundMs;
}

// Yields the mailbox's msExchHomeServerName with the DnsDomainOf text of its distinguishedName
// appended. Every failure and every missing attribute yields an empty string; mode does not change
// the result.
std::string GetActiveDirectoryUserData(const std::string& address, int mode) {
  QMX_ENTRY();
  std::string result;
  DirectorySession session;
  std::wstring context;
  Step failed = Step::None;
  HRESULT hr = DefaultContext(session, &context, &failed);
  // Any failure, whether of COM or of reading the naming context, ends here with the empty result.
  if (FAILED(hr)) {
    QMX_ERROR("ADsOpenObject failed, returned 0x%x: LDAP://rootDSE\n", static_cast<unsigned>(hr));
    QMX_FLOW("User Data returned : %s", result.c_str());
    return result;
  }
  static const std::vector<std::wstring> kAttributes = {
      L"homeMDB", L"mDBStorageQuota", L"Name", L"lastLogon", L"distinguishedName",
      L"mDBOverHardQuotaLimit", L"mDBOverQuotaLimit", L"mail", L"msExchHomeServerName"};
  // The address passes through EscapeFilterValue before it is placed inside the mail= clause.
  const std::wstring filter =
      L"(&(objectClass=user)(mail=" + qmx::ToWide(reach::EscapeFilterValue(address)) + L"))";
  SearchResult r = session.Search(Prefs::Paged, filter, &kAttributes, &context);
  // The switch only logs. Rows the search still returned are read below, whatever step failed; the
  // default branch covers GetFirstRow and every other step.
  switch (r.failed) {
    case Step::None:
      break;
    case Step::BindSearch:
      QMX_ERROR("ADsGetObject failed, returned 0x%x: %ls\n", static_cast<unsigned>(r.hr),
                session.Path(context).c_str());
      break;
    case Step::Preferences:
      QMX_ERROR("SetSearchPreference failed, returned 0x%x:\n", static_cast<unsigned>(r.hr));
      break;
    case Step::Execute:
      QMX_ERROR("ExecuteSearch failed, returned 0x%x:", static_cast<unsigned>(r.hr));
      break;
    default:
      QMX_ERROR("GetFirstRow failed, returned 0x%x:", static_cast<unsigned>(r.hr));
      break;
  }
  // The no-data line is written only when the search reported no failed step, so a failure is not
  // logged twice.
  if (r.rows.empty()) {
    if (r.failed == Step::None)
      QMX_ERROR("<GetActiveDirectoryUserData> ExecuteSearch returned no data found, 0x%x:",
                static_cast<unsigned>(r.hr));
  } else {
    // Only the first row is used, even when several users carry the address.
    const qmx::ad::Row& row = r.rows[0];
    const qmx::ad::Value* home = row.Find(L"msExchHomeServerName");
    const qmx::ad::Value* dn = row.Find(L"distinguishedName");
    if (FAILED(row.columnError))
      QMX_ERROR("GetColumn failed, returned 0x%x:", static_cast<unsigned>(row.columnError));
    // Without a home server the domain is not appended either, and the result stays empty.
    if (home && !home->texts.empty()) {
      result = qmx::FromWide(home->texts[0], CP_ACP);
      if (dn && !dn->texts.empty()) result += reach::DnsDomainOf(qmx::FromWide(dn->texts[0], CP_ACP));
    }
  }
  (void)mode;  // this system asks for the home server only
  QMX_FLOW("User Data returned : %s", result.c_str());
  return result;
}

// Returns 0 with *mail filled on success, otherwise an HRESULT as a long. mail is cleared first,
// so every failure leaves it empty.
long GetUserEmailFromAD(std::string* mail) {
  QMX_ENTRY();
  mail->clear();
  const std::string user = Env("QMX_EXCH_USERID");
  DirectorySession session;
  std::wstring context;
  Step failed = Step::None;
  HRESULT hr = DefaultContext(session, &context, &failed);
  if (FAILED(hr)) {
    QMX_ERROR(failed == Step::ReadContext ? "-----> ADS Reading defaultNamingContext failed <-----"
                                          : "-----> ADS Open rootDSE failed <-----");
    qmx::ad::TraceAdsError("GetUserEmailFromAD", hr);
    QMX_RETURN(static_cast<long>(hr));
  }
  // The whole domain: a monitoring account often lives in an organisational unit of its own.
  const std::wstring base = context;
  QMX_FLOW("Searching AD path %ls", session.Path(base).c_str());
  const std::string filter = "(&(objectClass=user)(sAMAccountName=" + reach::EscapeFilterValue(user) + "))";
  QMX_FLOW("Executing Search with filter %s", filter.c_str());
  static const std::vector<std::wstring> kAttributes = {L"mail", L"proxyAddresses"};
  SearchResult r = session.Search(Prefs::Standard, qmx::ToWide(filter), &kAttributes, &base);
  // A failed step counts only when it left no rows; rows returned despite a failure are still
  // used.
  if (r.failed != Step::None && r.rows.empty()) {
    switch (r.failed) {
      case Step::BindSearch:
        QMX_ERROR("-----> ADS Open %ls failed <-----", session.Path(base).c_str());
        break;
      case Step::Preferences:
        QMX_ERROR("-----> Failed to set search preference <-----");
        break;
      case Step::Execute:
        QMX_ERROR("-----> Execute Search failed <-----");
        break;
      default:
        QMX_ERROR("-----> Failed to obtain First Row of Search <-----");
        break;
    }
    qmx::ad::TraceAdsError("GetUserEmailFromAD", r.hr);
    QMX_RETURN(static_cast<long>(r.hr));
  }
  if (r.rows.empty()) {
    QMX_ERROR("ExecuteSearch returned no data");
    // S_ADS_NOMORE_ROWS is a success-class code but nonzero, so SenderAddress, which tests for 0,
    // still treats it as no address.
    QMX_RETURN(static_cast<long>(S_ADS_NOMORE_ROWS));
  }
  // The mail attribute wins; proxyAddresses is consulted only when mail is absent or its first
  // value is empty.
  const qmx::ad::Value* value = r.rows[0].Find(L"mail");
  if (value && !value->texts.empty() && !value->texts[0].empty()) {
    *mail = qmx::FromWide(value->texts[0], CP_ACP);
  } else if (const qmx::ad::Value* proxies = r.rows[0].Find(L"proxyAddresses")) {
    // No mail attribute: the primary SMTP address is the one the mailbox sends from.
    std::vector<std::string> texts;
    for (const std::wstring& t : proxies->texts) texts.push_back(qmx::FromWide(t, CP_ACP));
    *mail = reach::PrimarySmtpAddress(texts);
  }
  if (mail->empty()) {
    // The recorded column error is preferred, else E_ADS_COLUMN_NOT_SET, so an empty address never
    // returns 0.
    HRESULT c = FAILED(r.rows[0].columnError) ? r.rows[0].columnError : E_ADS_COLUMN_NOT_SET;
    QMX_ERROR("-----> Failed to get the Column <-----");
    qmx::ad::TraceAdsError("GetUserEmailFromAD", c);
    QMX_RETURN(static_cast<long>(c));
  }
  QMX_FLOW("Email id (%s) for user (%s)", mail->c_str(), user.c_str());
  QMX_FLOW("Result : %s", mail->c_str());
  QMX_RETURN(0L);
}

namespace {

// First value only, converted with the ANSI code page; empty when the attribute is absent or has
// no values.
std::string TextOf(const qmx::ad::Row& row, const wchar_t* name) {
  const qmx::ad::Value* v = row.Find(name);
  return v && !v->texts.empty() ? qmx::FromWide(v->texts[0], CP_ACP) : std::string();
}

}  // namespace

// Two directory searches collect Exchange servers (name, site, roles) and EWS virtual directories
// (distinguished name, internal host name). ChooseEwsUrl picks from them for server. If either
// search reports a failed step, the result is empty.
std::string EwsUrlFromDirectory(const std::string& server) {
  QMX_ENTRY();
  DirectorySession session;
  if (FAILED(session.comResult())) return std::string();
  static const std::vector<std::wstring> kServerAttributes = {L"cn", L"msExchServerSite",
                                                               L"msExchCurrentServerRoles"};
  static const std::vector<std::wstring> kDirectoryAttributes = {L"distinguishedName", L"msExchInternalHostName"};
  const SearchResult servers = session.Search(Prefs::Paged, L"(objectClass=msExchExchangeServer)", &kServerAttributes);
  const SearchResult directories =
      session.Search(Prefs::Paged, L"(objectClass=msExchWebServicesVirtualDirectory)", &kDirectoryAttributes);
  if (servers.failed != Step::None || directories.failed != Step::None) {
    // The server search's code is traced if it failed, otherwise the virtual-directory search's.
    qmx::ad::TraceAdsError("EwsUrlFromDirectory", FAILED(servers.hr) ? servers.hr : directories.hr);
    return std::string();
  }
  std::vector<reach::EwsServer> known;
  for (const qmx::ad::Row& row : servers.rows) {
    reach::EwsServer s{TextOf(row, L"cn"), TextOf(row, L"msExchServerSite"), 0};
    // roles keeps its initial 0 when the server has no msExchCurrentServerRoles attribute.
    if (const qmx::ad::Value* roles = row.Find(L"msExchCurrentServerRoles")) roles->FirstInteger(&s.roles);
    known.push_back(s);
  }
  std::vector<reach::EwsVirtualDirectory> found;
  for (const qmx::ad::Row& row : directories.rows)
    found.push_back({TextOf(row, L"distinguishedName"), TextOf(row, L"msExchInternalHostName")});
  return reach::ChooseEwsUrl(server, known, found);
}

// Lookup order: QMX_EWS_URL, then the directory, then the bare server name. The first non-empty
// answer is returned.
std::string MailToolEndpoint(const std::string& server) {
  QMX_ENTRY();
  const std::string configured = Env("QMX_EWS_URL");
  if (!configured.empty()) {
    QMX_FLOW("EWS address from QMX_EWS_URL (exchange_ews_url): %s", configured.c_str());
    return configured;
  }
  const std::string url = EwsUrlFromDirectory(server);
  if (!url.empty()) {
    QMX_FLOW("EWS address from the directory's EWS virtual directories: %s", url.c_str());
    return url;
  }
  QMX_FLOW("No EWS virtual directory of %s or of a Client Access server of its site in the directory: "
           "the mail tool posts to https://%s/EWS/Exchange.asmx",
           server.c_str(), server.c_str());
  return server;
}

namespace {

// The sender's address from the directory; false (with one error line) when there is none. An
// address made of the user id and the NetBIOS domain names no mailbox any Exchange server knows.
bool SenderAddress(std::string* sender) {
  // Success requires both a 0 return and a non-empty address.
  QMX_ENTRY();
  if (GetUserEmailFromAD(sender) == 0 && !sender->empty()) return true;
  QMX_ERROR("The mail address of QMX_EXCH_USERID (exchange_user) \"%s\" was not found in the directory "
            "(no user with that sAMAccountName, or neither mail nor a primary SMTP proxy address): no "
            "mail is sent this cycle",
            Env("QMX_EXCH_USERID").c_str());
  return false;
}

// Runs the tool once per spacing step until CheckReplies returns 0, the threshold is used up, or
// the agent stops. Each run is a separate tool process with its own token. Replies are collected
// into found, and the final record is built by CheckResponsesComplete.
int CheckTarget(const std::string& target, const char* threshold, const char* password,
                const std::string& sender, const std::string& server, std::string* result) {
  QMX_ENTRY_NAMED("CheckEmailResponse");
  const long long thresholdMs = reach::ThresholdMs(threshold);
  const std::string user = Env("QMX_EXCH_USERID"), domain = Env("QMX_EXCH_DOMAIN");
  // An unset or empty setting becomes "NO"; any other text is uppercased as it stands.
  const std::string deleteFlag = Upper(Env("QMX_DELETE_EMAILS").empty() ? "NO" : Env("QMX_DELETE_EMAILS"));
  // Every version other than kExchange2007 is passed as "2010".
  const std::string version = GetExchangeVersion() == kExchange2007 ? "2007" : "2010";
  const std::string tool = MailToolPath(Env("VORTA_LOG_PATH"));
  reach::MailToolArguments arguments{user, domain, server, sender, target, std::to_string(thresholdMs),
                                     version, deleteFlag};
  // The password slot carries "-", so the tool reads the password from standard input. The tool
  // path is quoted so a directory with spaces stays one argument.
  const std::string command = "\"" + tool + "\" " + reach::MailToolArgumentText(arguments, "-");
  // The traced form has "XXXXX" in the password slot and the bare tool name.
  const std::string shown = "qmxews.exe " + reach::MailToolArgumentText(arguments, "XXXXX");
  QMX_FLOW("Send Email command line : %s", shown.c_str());
  SecretText input;
  // The tool takes the first line up to '\n'. A null password becomes an empty line, which the
  // tool turns down as a usage error.
  input.get() = std::string(password ? password : "") + "\n";
  const std::vector<std::string> secrets = {password ? password : ""};
  DWORD bound = g_toolBoundMs.load();
  // Without an installed bound, the tool gets the threshold plus 30000 ms; a threshold of 90000
  // gives 120000. That exceeds the tool's own 20 s grace after the threshold.
  if (bound == 0) bound = static_cast<DWORD>(thresholdMs + kAttemptSpacingMs);

  std::string found, sentStamp;
  // Kept across attempts, so a later run that prints no SentTime still leaves the earlier send
  // time for comparison.
  reach::MailTime sent;  // the last send time the tool printed for this target
  long long elapsed = 0;
  for (;;) {
    elapsed += kAttemptSpacingMs;
    if (elapsed > thresholdMs) break;
    std::string output;
    const ToolRun run = RunTool("qmxews.exe", command, shown, bound, kMaxToolOutput, &output, &input.get(), secrets);
    // Both conditions are only logged. The output is still read, since a tool that was ended may
    // already have printed its lines.
    if (run.end == RunEnd::kNotStarted) QMX_ERROR("The mail tool could not be started: %s", tool.c_str());
    if (run.end == RunEnd::kTimedOut)
      QMX_ERROR("The mail tool did not end within %u ms and was ended", static_cast<unsigned>(bound));
    const reach::ToolOutput out = reach::ReadToolOutput(output);
    for (const std::string& line : out.lines) QMX_FLOW("Results return by qmxews:%s", line.c_str());
    if (out.sentSeen) {
      sent = out.sent;
      sentStamp = reach::StampOf(sent);
      QMX_FLOW("Email Sent Time:%s", sentStamp.c_str());
    }
    if (out.replySeen) {
      const std::string receivedStamp = reach::StampOf(out.received);
      QMX_FLOW("Email Response Time:%s", receivedStamp.c_str());
      const std::string targetServer = reach::TargetServer(GetActiveDirectoryUserData(target, 1));
      QMX_FLOW("Email response : %s, Email Address :%s, %s, Reply From :%s", receivedStamp.c_str(),
               target.c_str(), targetServer.c_str(), out.replyFrom.c_str());
      double seconds = 0;
      // A reply counts only after some send time was seen and ReplyCounts accepts the pair, which
      // also yields the response in seconds.
      if (!sentStamp.empty() && reach::ReplyCounts(sent, out.received, &seconds)) {
        QMX_FLOW("Reply received: %d, message sent %d",
                 static_cast<int>(reach::MillisecondsOfDay(out.received)),
                 static_cast<int>(reach::MillisecondsOfDay(sent)));
        if (!found.empty()) found += ";";
        // Appends one record of the form target;Y;response;received;server, separated from earlier
        // records by ';'.
        found += target + ";Y;" + reach::ResponseText(seconds) + ";" + receivedStamp + ";" + targetServer;
        QMX_FLOW("Address Found : %s", found.c_str());
      }
    }
    if (reach::CheckReplies(target, found) == 0) break;
    // No wait after the last attempt: nothing would follow it.
    if (elapsed + kAttemptSpacingMs > thresholdMs) break;
    // A stop during the pause discards this target entirely: result is cleared and kReachStopped
    // tells the callers to drop the cycle.
    if (!Wait(kAttemptSpacingMs)) {
      // The agent stops: the target was not tested to its end, so it gets no record.
      QMX_FLOW("The agent stops while %s waits for a reply; it is not recorded", target.c_str());
      result->clear();
      QMX_RETURN(kReachStopped);
    }
  }
  QMX_FLOW("Checking if email address (%s) are in addresses found (%s)", target.c_str(), found.c_str());
  *result = reach::CheckResponsesComplete(sentStamp, target, found);
  QMX_FLOW("complete responses : %s", result->c_str());
  QMX_RETURN(0);
}

}  // namespace

// A single-target entry that looks up the sender and endpoint on each call. TestReachability looks
// them up once for all targets.
int CheckEmailResponse(const std::string& target, const char* threshold, const char* password,
                       std::string* result) {
  result->clear();
  std::string sender;
  if (!SenderAddress(&sender)) return kReachNoSender;
  return CheckTarget(target, threshold, password, sender, MailToolEndpoint(Env("QMX_EXCH_SERVER")), result);
}

int TestReachability(const char* password, std::string* result) {
  QMX_ENTRY();
  result->clear();
  const char* threshold = BSS1_GetEnv("QMX_REACHABILITY_THRESHOLD", 0);
  const std::vector<std::string> targets = reach::TargetAddresses(BSS1_GetEnv("QMX_EMAIL_ADDRESSES", 0));
  // With no targets, nothing is looked up in the directory and the result stays empty.
  if (targets.empty()) QMX_RETURN(0);
  std::string sender;
  if (!SenderAddress(&sender)) QMX_RETURN(kReachNoSender);
  const std::string endpoint = MailToolEndpoint(Env("QMX_EXCH_SERVER"));
  for (const std::string& target : targets) {
    std::string one;
    // A stop in any target drops the results already gathered for earlier targets this cycle.
    if (CheckTarget(target, threshold, password, sender, endpoint, &one) == kReachStopped) {
      result->clear();
      QMX_RETURN(kReachStopped);
    }
    // Empty per-target results are skipped, so the joined text gets no empty ';;' fields.
    if (one.empty()) continue;
    if (!result->empty()) *result += ";";
    *result += one;
  }
  QMX_RETURN(0);
}

std::vector<reach::ReachRecord> GetEmailResponseTime(std::string* count, bool* stopped) {
  QMX_ENTRY();
  // The outputs are set before any early return, so a caller sees "0" and not-stopped unless the
  // cycle ends otherwise.
  if (count) *count = "0";
  if (stopped) *stopped = false;
  const char* user = BSS1_GetEnv("QMX_EXCH_USERID", 0);
  const char* enciphered = BSS1_GetEnv("QMX_EXCH_PASSWORD", 0);
  // Without the right password every run would be a failed logon, and a few cycles of them lock
  // the account out: no tool runs at all then.
  if (!user || !*user || !enciphered || !*enciphered) {
    QMX_ERROR("Environment variables are not set. Missing userid, password or exchange profile: %s is "
              "empty or not set; no mail is sent and no logon is tried this cycle",
              !user || !*user ? "QMX_EXCH_USERID (exchange_user)" : "QMX_EXCH_PASSWORD (exchange_password)");
    return {};
  }
  // Deciphered into a fixed 256-byte buffer. An error or an empty result zeroes it and skips the
  // cycle with no logon attempt.
  char password[256];
  long error = 0;
  DecryptPassword(enciphered, password, sizeof password, &error);
  if (error || !password[0]) {
    SecureZeroMemory(password, sizeof password);
    QMX_ERROR("QMX_EXCH_PASSWORD (exchange_password) cannot be deciphered on this machine (error %ld: not "
              "a token of qmxpasswd.exe on this server, plain text, or damaged): no mail is sent and no "
              "logon is tried this cycle",
              error);
    return {};
  }
  std::string result;
  // The buffer is zeroed right after the targets are tested, whatever status they returned.
  const int status = TestReachability(password, &result);
  SecureZeroMemory(password, sizeof password);
  if (status == kReachStopped) {
    if (stopped) *stopped = true;
    QMX_FLOW("The agent stops: this cycle's results are not recorded");
    return {};
  }
  QMX_FLOW("Reachability results : %s", result.c_str());
  std::vector<reach::ReachRecord> records = reach::RecordsOfResult(result);
  for (const reach::ReachRecord& r : records) {
    QMX_FLOW("------------ reachabilty results -----------");
    QMX_FLOW("trgeaddr  : %s", r.address.c_str());
    QMX_FLOW("reachable : %s", r.reachable.c_str());
    QMX_FLOW("resptime  : %s", r.response.c_str());
    QMX_FLOW("runtime   : %s", r.runTime.c_str());
    QMX_FLOW("trgserver : %s", r.server.c_str());
  }
  // count mirrors the number of records parsed from the joined result text.
  if (count) *count = std::to_string(records.size());
  return records;
}

DWORD WriteReachabilityFile(const std::string& directory,
                            const std::vector<reach::ReachRecord>& records) {
  QMX_ENTRY();
  // An empty directory gives "\MailBox_Reachability_Results.log", a path at the root of the
  // current drive.
  const std::string path = directory + "\\" + kResultsFile;
  for (const reach::ReachRecord& r : records)
    QMX_FLOW("Reachability file record : %s;%s;%s;%s;%s", r.server.c_str(), r.address.c_str(),
             r.reachable.c_str(), r.response.c_str(), r.runTime.c_str());
  // e is 0 when ReplaceFileText succeeds, otherwise GetLastError read right after the call. That
  // code is also the function's return value.
  const DWORD e = qmx::ReplaceFileText(path, reach::FormatResultsFile(records)) ? 0 : GetLastError();
  if (e) QMX_ERROR("Reachability results file not replaced: %s, error %lu", path.c_str(), e);
  QMX_RETURN(e);
}

// Returns 0 when its settings are missing and 1 when the agent stops. Otherwise it loops: gather
// records, write them, pause for the interval. context is not read.
int RunReachability(void* context) {
  QMX_ENTRY();
  const char* intervalSetting = BSS1_GetEnv("QMX_REACHABILITY_INTERVAL", 0);
  const char* server = BSS1_GetEnv("QMX_EXCH_SERVER", 0);
  const long interval = reach::ReachabilityInterval(intervalSetting);
  // The invalid-value line appears only when the setting exists; the check below also covers the
  // unset case.
  if (intervalSetting && interval < 1)
    QMX_ERROR("QMX_REACHABILITY_INTERVAL \"%s\" is not a whole number of seconds of at least 1",
              intervalSetting);
  if (interval < 1 || !server || !*server) {
    QMX_ERROR("Environment variables are not set. Missing reachability interval or computer name");
    QMX_RETURN(0);
  }
  const std::string directory = Env("VORTA_LOG_PATH");
  for (;;) {
    std::string count;
    bool stopped = false;
    const std::vector<reach::ReachRecord> records = GetEmailResponseTime(&count, &stopped);
    if (stopped) QMX_RETURN(1);
    QMX_FLOW("%d Email responses returned", static_cast<int>(records.size()));
    // A cycle without records keeps the last complete file.
    if (!records.empty()) WriteReachabilityFile(directory, records);
    QMX_FLOW("Entering sleep interval");
    // The next cycle starts an interval after this one ended, however long it took.
    if (!Wait(static_cast<DWORD>(interval) * 1000)) QMX_RETURN(1);
    QMX_FLOW("Sleep interval %ul expired. Gather email response times", static_cast<unsigned>(interval));
  }
}

// Thread entry with the __stdcall signature; its argument is ignored, and RunReachability runs
// under RunCollectionThread.
unsigned __stdcall ReachabilityThread(void*) {
  QMX_ENTRY();
  QMX_RETURN(qmx::RunCollectionThread(qmx_trace, "ReachabilityThread", "reachability", RunReachability));
}
