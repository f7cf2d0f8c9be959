/*
 * Turns the mail tool's printed output, directory answers and settings text into reachability
 * records, and reads the results file back into table rows, all without operating-system calls.
 * ReadToolOutput takes the sent and received times out of the tool's lines through ParseMailTime,
 * and ReplyCounts compares them as whole seconds through SecondsOf. Per-target results travel as
 * one ";"-joined text: CheckResponsesComplete adds "N" records for targets without one,
 * RecordsOfResult cuts the text into five-field records, FormatResultsFile writes them server
 * first, and ParseResultsFile reads such a file into rows. ChooseEwsUrl picks an https EWS address
 * from directory objects, and QuoteArgument builds the tool's command line.
 */
#include "qmxmailbox_portable.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qmxcivil.h"

namespace qmx::reach {
namespace {

using civil::DaysFromCivil;
using civil::DaysInMonth;

// The longest piece of a line that ReadToolOutput and ParseResultsFile look at: the tool's output
// goes on with the rest as a new line, while the results file drops the rest.
constexpr size_t kLineMax = 1023;
// Widths the cycle holds its record fields in (terminator included).
constexpr size_t kAddressWidth = 384, kReachableWidth = 2, kResponseWidth = 10, kRunTimeWidth = 40,
                 kServerWidth = 384;
// One day; ThresholdMs multiplies by 1000, so a threshold is at most 86,400,000 ms.
constexpr long long kMaxThresholdSeconds = 86400;
// 2,147,483 x 1000 = 2,147,483,000 ms, just under the 2,147,483,647 that a signed 32-bit value
// holds.
constexpr long kMaxIntervalSeconds = 2147483;  // x 1000 still fits a signed 32-bit wait

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Strips only the four Blank characters, at both ends; an all-blank text gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && Blank(s[b])) ++b;
  while (e > b && Blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string Upper(std::string s) {
  // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Keeps at most width - 1 characters, the room a buffer of that width has beside its terminator;
// width 2 keeps one character, so "Y" stays "Y".
std::string Cut(const std::string& s, size_t width) { return s.substr(0, width - 1); }

// Reads 1 to `most` digits at *p.
bool Digits(const char*& p, int most, int* out) {
  // Fails when a further digit follows the `most` read, so "123/" read with most 2 is rejected
  // instead of being split; *out is written even when it fails.
  int n = 0, v = 0;
  while (n < most && std::isdigit(static_cast<unsigned char>(*p))) v = v * 10 + (*p++ - '0'), ++n;
  *out = v;
  return n > 0 && !std::isdigit(static_cast<unsigned char>(*p));
}

bool Expect(const char*& p, char c) {
  // On a mismatch p stays where it was.
  if (*p != c) return false;
  ++p;
  return true;
}

// A whole decimal number of up to 18 digits with an optional sign.
bool WholeNumber(const char* text, long long* out) {
  if (!text) return false;
  const char* p = text;
  while (*p == ' ') ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // Spaces, but not tabs, may stand before the sign and after the digits, and nothing else may; at
  // most 18 digits keeps strtoll inside the long long range. " -42 " gives -42, while "1e3", ""
  // and "+" fail. strtoll sees only the digits, and the sign is applied afterwards.
  size_t n = std::strspn(p, "0123456789");
  if (n == 0 || n > 18) return false;
  const char* end = p + n;
  while (*end == ' ') ++end;
  if (*end) return false;
  long long v = std::strtoll(p, nullptr, 10);
  *out = negative ? -v : v;
  return true;
}


}  // namespace

std::vector<std::string> TargetAddresses(const char* setting) {
  std::vector<std::string> targets;
  // A null setting gives an empty list; the order and any duplicates are kept.
  for (const std::string& piece : SplitFields(setting ? setting : "")) {
    std::string t = Trim(piece);
    if (!t.empty()) targets.push_back(t);
  }
  return targets;
}

// The text is trimmed first, and at least one blank must separate the date from the time. "
// 3/7/2024  09:05:00 " reads as month 3, day 7, year 2024, 09:05:00. The year takes 1 to 4 digits
// and must then fall in 1900 to 2899.
bool ParseMailTime(const std::string& text, MailTime* out) {
  std::string t = Trim(text);
  const char* p = t.c_str();
  MailTime m;
  if (!Digits(p, 2, &m.month) || !Expect(p, '/') || !Digits(p, 2, &m.day) || !Expect(p, '/') ||
      !Digits(p, 4, &m.year) || !Blank(*p))
    return false;
  while (Blank(*p)) ++p;
  // The seconds must end the text, so a trailing " PM" fails.
  if (!Digits(p, 2, &m.hour) || !Expect(p, ':') || !Digits(p, 2, &m.minute) || !Expect(p, ':') ||
      !Digits(p, 2, &m.second) || *p)
    return false;
  // Three digits of years since 1900 in the stamp.
  if (m.year < 1900 || m.year > 2899 || m.month < 1 || m.month > 12 || m.day < 1 ||
      m.day > DaysInMonth(m.year, m.month) || m.hour > 23 || m.minute > 59 || m.second > 59)
    return false;
  *out = m;
  return true;
}

// 2024-03-07 09:05:00 gives "124" "03" "07" "09" "05" "00" "000", that is "1240307090500000" (16
// characters); the 1900 to 2899 year range keeps the first field at three digits.
std::string StampOf(const MailTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03d%02d%02d%02d%02d%02d000", t.year - 1900, t.month, t.day,
                t.hour, t.minute, t.second);
  return buf;
}

long long SecondsOf(const MailTime& t) {
  // The whole days of the date times 86400, plus the seconds of the time of day.
  return DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400 +
         MillisecondsOfDay(t) / 1000;
}

long MillisecondsOfDay(const MailTime& t) {
  // The largest value, 23:59:59, is 86,399,000, which fits a 32-bit long.
  return ((t.hour * 60L + t.minute) * 60L + t.second) * 1000L;
}

// A reply sent at 03/07/2024 23:59:50 and received at 03/08/2024 00:00:20 gives 30 seconds. A
// received time earlier than the sent time, even by one second, does not count, and *seconds is
// then left unchanged.
bool ReplyCounts(const MailTime& sent, const MailTime& received, double* seconds) {
  long long d = SecondsOf(received) - SecondsOf(sent);
  if (d < 0) return false;
  *seconds = static_cast<double>(d);
  return true;
}

ToolOutput ReadToolOutput(const std::string& output) {
  ToolOutput r;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    size_t end = nl == std::string::npos ? output.size() : nl;
    // A line longer than kLineMax is taken in 1023-character pieces, and each piece is treated as
    // its own line; pos steps past the "\n" only when the piece reached it. A 2,000-character line
    // gives pieces of 1023 and 977 characters.
    size_t len = std::min(end - pos, kLineMax);
    std::string line = output.substr(pos, len);
    pos = pos + len == end ? end + 1 : pos + len;
    // Any text after an embedded NUL is dropped from the line.
    if (const size_t nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const size_t colon = line.find(':');
    const std::string value = colon == std::string::npos ? std::string() : Trim(line.substr(colon + 1));
    MailTime t;
    // The tests run in this order, so a line holding both "SentTime:" and "Name:" counts only as a
    // sent time. A time that does not parse leaves the earlier value and its flag as they were.
    if (line.find("SentTime:") != std::string::npos) {
      if (ParseMailTime(value, &t)) r.sent = t, r.sentSeen = true;
    } else if (line.find("ReceivedTime:") != std::string::npos) {
      if (ParseMailTime(value, &t)) r.received = t, r.replySeen = true;
    } else if (line.find("Name:") != std::string::npos) {
      r.replyFrom = value;
    }
    // Every line is kept in order, recognised or not.
    r.lines.push_back(std::move(line));
  }
  return r;
}

// Each address is upper-cased and searched for as a substring anywhere in the upper-cased found
// text, not as a whole field. An empty address list returns 0.
int CheckReplies(const std::string& addresses, const std::string& found) {
  const std::string list = Upper(found);
  for (const std::string& a : SplitFields(addresses))
    if (list.find(Upper(a)) == std::string::npos) return 99;
  return 0;
}

// Compares whole upper-cased fields, not substrings. With addresses "a@x;b@y" and found
// "A@X;Y;1.0;s;srv", it appends "B@Y;N;0.00;<stamp>;unknown". A missing address listed twice is
// appended twice.
std::string CheckResponsesComplete(const std::string& sentStamp, const std::string& addresses,
                                   const std::string& found) {
  std::string result = found;
  const std::vector<std::string> pieces = SplitFields(Upper(found));
  for (const std::string& a : SplitFields(Upper(addresses))) {
    bool has = false;
    for (const std::string& p : pieces) has = has || p == a;
    if (has) continue;
    if (!result.empty()) result += ";";
    result += a + ";N;0.00;" + sentStamp + ";unknown";
  }
  return result;
}

std::string ResponseText(double seconds) {
  char buf[64];
  // "%f" prints six decimals: 30 seconds gives "30.000000", which is exactly the 9 characters
  // RecordsOfResult keeps for a response.
  std::snprintf(buf, sizeof buf, "%f", seconds);
  return buf;
}

// "...cn=EXCH01.CORP.EXAMPLE" gives "EXCH01.CORP.EXAMPLE"; an empty text, a text without "=", or a
// text ending in "=" gives "unknown".
std::string TargetServer(const std::string& userData) {
  const size_t eq = userData.rfind('=');
  if (eq == std::string::npos || eq + 1 == userData.size()) return "unknown";
  return userData.substr(eq + 1);
}

// "CN=Users,DC=corp,DC=example" gives ".CORP.EXAMPLE", with a leading dot. Parts are trimmed and
// matched in any case, a bare "DC=" adds nothing, and a name without DC parts gives an empty
// string.
std::string DnsDomainOf(const std::string& dn) {
  std::string domain;
  size_t pos = 0;
  while (pos < dn.size()) {
    size_t comma = dn.find(',', pos);
    std::string rdn = Trim(dn.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (rdn.size() > 3 && Upper(rdn.substr(0, 3)) == "DC=") domain += "." + Upper(rdn.substr(3));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return domain;
}

std::string EscapeFilterValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    // Each of these bytes becomes a backslash and two lower-case hex digits, so "a*b" becomes
    // "a\2ab".
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "\\%02x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<ReachRecord> RecordsOfResult(const std::string& result) {
  const std::vector<std::string> p = SplitFields(result);
  std::vector<ReachRecord> records;
  // Fields are read five at a time as address, reachable, response, run time and server. A
  // remainder of fewer than five fields gives no record, so 12 fields give two records and the
  // last two fields are dropped.
  for (size_t k = 0; k + 5 <= p.size(); k += 5) {
    ReachRecord r;
    r.address = Cut(p[k], kAddressWidth);
    r.reachable = Cut(p[k + 1], kReachableWidth);
    r.response = Cut(p[k + 2], kResponseWidth);
    r.runTime = Cut(p[k + 3], kRunTimeWidth);
    r.server = Cut(p[k + 4], kServerWidth);
    records.push_back(std::move(r));
  }
  return records;
}

std::string FormatResultsFile(const std::vector<ReachRecord>& records) {
  std::string text;
  for (const ReachRecord& r : records)
    text += r.server + ";" + r.address + ";" + r.reachable + ";" + r.response + ";" + r.runTime + "\n";
  return text;
}

int32_t ResponseHundredths(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  // strtod reads the leading number and ignores the rest. "30.000000" gives 3000, and "1.239s"
  // gives 123, because the cast truncates toward zero. Infinity clamps to INT32_MAX.
  double v = std::strtod(t.c_str(), &end);
  if (end == t.c_str() || std::isnan(v)) return 0;
  v *= 100.0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

std::vector<ReachRow> ParseResultsFile(const std::string& text) {
  std::vector<ReachRow> rows;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    // Unlike ReadToolOutput, the rest of an over-long line is dropped, because pos jumps past its
    // "\n".
    std::string line = text.substr(pos, std::min(end - pos, kLineMax));
    pos = end + 1;
    if (const size_t nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::vector<std::string> f = SplitFields(line);
    // Pads missing fields with empty strings and drops extra ones: "srv;a@x" gives reachable 0,
    // response 0 and an empty run time.
    f.resize(5);
    ReachRow r;
    r.server = f[0];
    r.address = f[1];
    r.reachable = f[2] == "Y" ? 1 : 0;
    r.responseHundredths = ResponseHundredths(f[3]);
    r.runTime = f[4];
    rows.push_back(std::move(r));
  }
  return rows;
}

// "300" gives 300; "0", "-5" and "5s" give -1; "9999999" gives 2147483.
long ReachabilityInterval(const char* setting) {
  long long v = 0;
  if (!WholeNumber(setting, &v) || v < 1) return -1;
  return static_cast<long>(v > kMaxIntervalSeconds ? kMaxIntervalSeconds : v);
}

// "90" gives 90000; an unset setting, "abc" or "0" gives 60000; "100000" gives 86400000.
long long ThresholdMs(const char* setting) {
  long long v = 0;
  if (!WholeNumber(setting, &v) || v <= 0) v = 60;
  if (v > kMaxThresholdSeconds) v = kMaxThresholdSeconds;
  return v * 1000;
}

std::string QuoteArgument(const std::string& argument) {
  // Returned as it is only when it is non-empty and has no blank, tab or quote, so an empty
  // argument becomes "" and keeps its place.
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote itself escaped.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // "a b\" becomes "a b\\", so the closing quote is not read as escaped.
  quoted.append(backslashes * 2, '\\');  // before the closing quote
  return quoted + "\"";
}

std::string MailToolArgumentText(const MailToolArguments& a, const std::string& passwordSlot) {
  std::string text = "-getmrt";
  // The nine arguments follow "-getmrt" in this fixed order, each passed through QuoteArgument.
  for (const std::string* v : {&a.user, &passwordSlot, &a.domain, &a.server, &a.sender, &a.target,
                               &a.thresholdMs, &a.version, &a.deleteFlag})
    text += " " + QuoteArgument(*v);
  return text;
}

std::string PrimarySmtpAddress(const std::vector<std::string>& proxyAddresses) {
  for (const std::string& p : proxyAddresses)
    if (p.size() > 5 && p.compare(0, 5, "SMTP:") == 0) return p.substr(5);
  return std::string();
}

namespace {

std::string LowerText(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "EXCH01.corp.example" gives "exch01"; a name without a dot is lower-cased whole.
std::string FirstLabel(const std::string& host) { return LowerText(host.substr(0, host.find('.'))); }

bool IsHttpsUrl(const std::string& url) {
  return url.size() > 8 && LowerText(url.substr(0, 8)) == "https://" &&
         url.find_first_of(" \t\"<>") == std::string::npos;
}

}  // namespace

std::string ServerOfVirtualDirectory(const std::string& dn) {
  static const std::string kMark = ",cn=protocols,cn=";
  // The mark is searched for in a lower-cased copy of the same length, and the name is cut from
  // the original, so it keeps its case. "CN=EWS (Default Web
  // Site),CN=HTTP,CN=Protocols,CN=EXCH01,CN=Servers,..." gives "EXCH01"; with no comma after it,
  // the rest of the dn is taken.
  const size_t at = LowerText(dn).find(kMark);
  if (at == std::string::npos) return std::string();
  const size_t start = at + kMark.size();
  return dn.substr(start, dn.find(',', start) - start);
}

std::string ChooseEwsUrl(const std::string& server, const std::vector<EwsServer>& servers,
                         const std::vector<EwsVirtualDirectory>& directories) {
  const std::string self = FirstLabel(server);
  if (self.empty()) return std::string();
  // Among the directories of `name` with an https URL, takes the smallest URL, so the choice does
  // not depend on the order of the directories.
  auto urlOf = [&](const std::string& name) {
    std::string best;
    for (const EwsVirtualDirectory& d : directories)
      if (LowerText(ServerOfVirtualDirectory(d.dn)) == LowerText(name) && IsHttpsUrl(d.internalUrl) &&
          (best.empty() || d.internalUrl < best))
        best = d.internalUrl;
    return best;
  };
  const std::string own = urlOf(self);
  if (!own.empty()) return own;
  const EwsServer* mine = nullptr;
  // Matches the server names exactly (ignoring case) against the first label; when several entries
  // match, the last one wins.
  for (const EwsServer& s : servers)
    if (LowerText(s.name) == self) mine = &s;
  if (!mine || mine->site.empty()) return std::string();
  std::vector<std::string> access;
  for (const EwsServer& s : servers)
    if ((s.roles & 4) && LowerText(s.site) == LowerText(mine->site) && LowerText(s.name) != self)
      access.push_back(s.name);
  // Sorted without regard to case, so "the first by name" does not depend on the order in the
  // directory.
  std::sort(access.begin(), access.end(), [](const std::string& a, const std::string& b) {
    return LowerText(a) < LowerText(b);
  });
  for (const std::string& name : access) {
    const std::string url = urlOf(name);
    if (!url.empty()) return url;
  }
  return std::string();
}

}  // namespace qmx::reach
