/*
 * Turns directory result codes into an "ADS" code text and a message, maps server role sums to
 * text, and converts server role lists to and from the topology file text. Error lookup goes
 * through three tables keyed by a code's low 16 bits, then one keyed by the whole code, and falls
 * back to a fixed message. SplitRoleList builds records from a flat ";" list, and FormatTopology
 * writes them under a header that carries their count. ParseTopology reads that count back to
 * bound how many records it takes. The remaining functions are independent text and number rules
 * for host names, distinguished names, witness shares, bind and server settings, and database copy
 * values, and none of them keeps state between calls.
 */
#include "qmxactdir_portable.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Pairs a numeric code with its message. The tables are searched linearly, so their order does not
// matter.
struct CodeText {
  unsigned code;
  const char* text;
};

// By the last four hexadecimal digits of the code.
const CodeText kLdapTexts[] = {
    {5, "User has insufficient access rights."},
    {8, "System is out of memory."},
    {31, "Unknown error."},
    {234, "Partial results and referrals received."},
    {1223, "User cancelled the operation."},
    {1225, "Cannot establish the connection."},
    {1326, "Supplied credential is invalid."},
    {1460, "Search timed out."},
    {5010, "Object already exists."},
    {8202, "Requested attribute does not exist."},
    {8203, "Syntax is invalid."},
    {8204, "Type not defined."},
    {8205, "Attribute exists or the value has been assigned."},
    {8206, "Server is busy."},
    {8207, "Server is not available."},
    {8212, "Object class violation."},
    {8213, "Operation is not allowed on a non- leaf object."},
    {8214, "Operation is not allowed on an RDN."},
    {8215, "Cannot modify object class."},
    {8224, "Operation error occurred."},
    {8225, "Protocol error occurred."},
    {8226, "Exceeded time limit."},
    {8227, "Exceeded size limit."},
    {8228, "Exceeded administration limit on the server."},
    {8229, "Compare yielded FALSE."},
    {8230, "Compare yielded TRUE."},
    {8231, "The authentication method is not supported."},
    {8232, "Strong authentication is required."},
    {8233, "Authentication is inappropriate."},
    {8234, "Unknown authentication error occurred."},
    {8235, "Cannot resolve referral."},
    {8236, "Critical extension is unavailable."},
    {8237, "Confidentiality is required."},
    {8238, "There was an inappropriate matching."},
    {8239, "There was a constrain violation."},
    {8240, "Object does not exist."},
    {8241, "Alias is invalid."},
    {8242, "Distinguished name has an invalid syntax."},
    {8243, "The object is a leaf."},
    {8244, "Cannot dereference the alias."},
    {8245, "Server cannot perform operation."},
    {8246, "Loop was detected."},
    {8247, "There was a naming violation."},
    {8248, "Results set is too large."},
    {8249, "Multiple directory service agents are affected."},
    {8250, "Cannot contact the LDAP server."},
    {8251, "Local error occurred."},
    {8252, "Encoding error occurred."},
    {8253, "Decoding error occurred."},
    {8254, "The search filter is bad."},
    {8255, "A bad parameter was passed to a function."},
    {8256, "Feature not supported."},
    {8257, "Results are not returned."},
    {8258, "Control was not found."},
    {8259, "Client loop was detected."},
    {8260, "Exceeded referral limit."},
};

// Second table, by the same number; its own texts end with a blank. (It also carries 5, 8, 31,
// 234 and 1223, which the first table always answers.)
const CodeText kWin32Texts[] = {
    {2, "Object does not exist. "},
    {55, "Server is not available. "},
    {58, "Cannot contact the LDAP server. "},
    {59, "Encoding error occurred. "},
    {68, "Exceeded administration limit on the server. "},
    {86, "Invalid credential. "},
    {87, "Distinguished name has an invalid syntax. "},
    {110, "Operation error occurred. "},
    {122, "Results set is too large. "},
    {123, "Invalid syntax. "},
    {124, "Protocol error. "},
    {183, "Object already exists. "},
    {1003, "Server cannot perform operation."},
    {1053, "Search timed out. "},
    {1208, "Cannot resolve referral. "},
    {1816, "Exceeded time limit. "},
};

// Search status codes by the number; ADSI errors by the whole code.
const CodeText kSearchTexts[] = {
    {20497, "During a query, one or more errors occurred."},
    {20498, "The search operation has reached the last row."},
    {20499, "The search operation has reached the last column for the current row."},
};
// Compared against the whole 32-bit code, and only after the first three tables miss on its low 16
// bits. For 0x80005000 the low part is 20480, which none of them holds, so this table answers.
const CodeText kAdsiTexts[] = {
    {0x80005000u, "An invalid ADSI pathname was passed."},
    {0x80005001u, "An unknown ADSI domain object was requested."},
    {0x80005002u, "An unknown ADSI user object was requested."},
    {0x80005003u, "An unknown ADSI computer object was requested."},
    {0x80005004u, "An unknown ADSI object was requested."},
    {0x80005005u, "The specified ADSI property was not set."},
    {0x80005006u, "The specified ADSI property is not supported."},
    {0x80005007u, "The specified ADSI property is invalid."},
    {0x80005008u, "One or more input parameters are invalid."},
    {0x80005009u, "The specified ADSI object is not bound to a remote resource."},
    {0x8000500Au, "The specified ADSI object has not been modified."},
    {0x8000500Bu, "The specified ADSI object has been modified."},
    {0x8000500Cu, "The data type cannot be converted to/from a native DS data type."},
    {0x8000500Du, "The property cannot be found in the cache."},
    {0x8000500Eu, "The ADSI object exists. Use a different name to create the object."},
    {0x8000500Fu, "The attempted action violates the directory service schema rules."},
    {0x80005010u, "The specified column in the ADSI was not set."},
    {0x80005014u, "The specified search filter is invalid."},
};

// A linear scan that returns the first entry whose code matches, or nullptr. N is deduced from the
// array, so the tables need no size constants.
template <size_t N>
const char* Lookup(const CodeText (&table)[N], unsigned code) {
  for (const CodeText& e : table)
    if (e.code == code) return e.text;
  return nullptr;
}

// Does nothing for a null or zero-size buffer. Otherwise snprintf writes at most size-1 characters
// and always terminates, so a long text is cut rather than overrunning the buffer.
void CopyText(const char* text, char* out, size_t size) {
  if (!out || size == 0) return;
  std::snprintf(out, size, "%s", text);
}

// Pairs an exact msExchCurrentServerRoles value with its text.
struct RoleEntry {
  long long value;
  const char* text;
};
// Each value is a sum of the single-role values 2, 4, 16, 32 and 64 found in the table. Only the
// listed sums are known, so 66 (2 plus 64), for example, has no entry.
const RoleEntry kRoleTexts[] = {
    {2, "Mailbox Role"},
    {4, "Client Access Role"},
    {6, "MailBox Role, Client Access Role"},
    {16, "Unified Messaging Role"},
    {18, "Mailbox Role, Unified Messaging Role"},
    {20, "Client Access Role, Unified Messaging Role"},
    {22, "Mailbox Role, Client Access Role, Unified Messaging Role"},
    {32, "Hub Transport Role"},
    {34, "Mailbox Role, Hub Transport Role"},
    {36, "Client Access Role, Hub Transport Role"},
    {38, "Mailbox Role, Client Access Role, Hub Transport Role"},
    {48, "Unified Messaging Role, Hub Transport Role"},
    {50, "Mailbox Role, Unified Messaging Role, Hub Transport Role"},
    {52, "Client Access Role, Unified Messaging Role, Hub Transport Role"},
    {54, "Mailbox Role, Client Access Role, Unified Messaging Role, Hub Transport Role"},
    {64, "Edge Tranport Role"},
};

// Ends with a quote so that the count written after it sits between two quotes, which is what
// ParseTopology looks for.
const char kTopologyHeader[] = "######  Topology Data - Number of Machines ######'";

}  // namespace

// The first table that knows the code wins: the LDAP texts, then the second table, then the search
// statuses, all by the low 16 bits, and last the ADSI table by the whole value. Both outputs are
// optional and are cut to fit their buffers.
int ADsErrorText(long code, char* codeText, size_t codeTextSize, char* message,
                 size_t messageSize) {
  // Converting the long to unsigned keeps its low bits, so a negative code still matches the
  // 0x8000xxxx entries.
  const unsigned whole = static_cast<unsigned>(code);
  const unsigned n = whole & 0xFFFFu;  // the last four hexadecimal digits
  const char* text = Lookup(kLdapTexts, n);
  if (!text) text = Lookup(kWin32Texts, n);
  if (!text) text = Lookup(kSearchTexts, n);
  if (!text) text = Lookup(kAdsiTexts, whole);
  if (!text) text = "Message text not found.";
  // The clamp caps the message at 4095 characters plus the terminator, even when the caller's
  // buffer is larger.
  if (message && messageSize) CopyText(text, message, messageSize < 4096 ? messageSize : 4096);
  char hex[16];
  // Example: 0x8000500A prints as "0x8000500a", which is 10 characters long, so its last four
  // characters "500a" are appended and then upper-cased to give "ADS500A".
  std::snprintf(hex, sizeof hex, "0x%x", whole);
  size_t len = std::strlen(hex);
  char ads[16] = "ADS";
  // Either the last four characters or the whole text of at most four is appended, so ads never
  // holds more than "ADS" plus four characters.
  std::strcat(ads, hex + (len > 4 ? len - 4 : 0));
  for (char* p = ads; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  // Clamping to 15 lets at most 14 characters through, whatever size the caller gives.
  CopyText(ads, codeText, codeTextSize < 15 ? codeTextSize : 15);
  return 0;
}

namespace qmx::ad {

// Matches the whole value exactly. Zero, negative values and any unlisted sum give the empty
// literal, which has static storage, so the returned pointer stays valid.
const char* RoleText(long long roles) {
  for (const RoleEntry& e : kRoleTexts)
    if (e.value == roles) return e.text;
  return "";
}

// Example: "s1;d1;r1;s2;d2" splits into five fields and yields one record, and the two fields left
// over are dropped. An empty list yields one empty field and therefore no records. The host of
// each record stays empty.
std::vector<ServerRoleRecord> SplitRoleList(const std::string& list) {
  std::vector<std::string> fields;
  size_t start = 0;
  // Each ';' ends a field, so "a;;b" gives three fields with an empty middle one, and a trailing
  // ';' gives a final empty field.
  for (;;) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) {
      fields.push_back(list.substr(start));
      break;
    }
    fields.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  // Integer division drops a trailing partial group of fewer than three fields.
  std::vector<ServerRoleRecord> records(fields.size() / 3);
  for (size_t i = 0; i < records.size(); ++i)
    records[i] = ServerRoleRecord{fields[3 * i], fields[3 * i + 1], fields[3 * i + 2], std::string()};
  return records;
}

// With two records, the first line is the header followed by "2'" and a newline, then one line per
// record. The host is not written.
std::string FormatTopology(const std::vector<ServerRoleRecord>& records) {
  std::string text = kTopologyHeader + std::to_string(records.size()) + "'\n";
  for (const ServerRoleRecord& r : records) text += r.server + ";" + r.domain + ";" + r.role + "\n";
  return text;
}

std::vector<ServerRoleRecord> ParseTopology(const std::string& text) {
  std::vector<ServerRoleRecord> out;
  // Without a newline the whole text becomes the header, and no record lines remain.
  size_t lineEnd = text.find('\n');
  std::string header = text.substr(0, lineEnd);
  size_t quote = header.find('\'');
  if (quote == std::string::npos) return out;
  // strtoll stops at the closing quote. No digits give 0, which returns nothing, as a negative
  // count does.
  long long count = std::strtoll(header.c_str() + quote + 1, nullptr, 10);
  if (count <= 0) return out;
  size_t pos = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
  // Stops at the count or at the end of the text, whichever comes first, so a count larger than
  // the lines given yields only the records present.
  while (pos < text.size() && static_cast<long long>(out.size()) < count) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // When end equals text.size(), pos becomes one past the end and the loop condition stops the
    // loop.
    pos = end + 1;
    // Dropping a trailing carriage return makes lines ending in CRLF parse the same as lines
    // ending in LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    // Blank lines, and comment lines below, are skipped without counting toward the header's
    // count.
    if (first == std::string::npos) continue;
    line.erase(0, first);
    if (line[0] == '#') continue;
    ServerRoleRecord r;
    // Fields are taken by position: "s;d" leaves role empty, "s" leaves domain and role empty, and
    // anything after a third ';' is ignored.
    size_t a = line.find(';');
    r.server = line.substr(0, a);
    if (a != std::string::npos) {
      size_t b = line.find(';', a + 1);
      r.domain = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      if (b != std::string::npos) {
        size_t c = line.find(';', b + 1);
        r.role = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Compares the value's first 13 characters, lower-cased, against the prefix, which is already
// lower case. A value that is only the prefix is skipped because it would give an empty name. The
// first match in the vector's order wins.
std::string NetworkAddressDnsName(const std::vector<std::string>& values) {
  static const char kPrefix[] = "ncacn_ip_tcp:";
  const size_t n = sizeof kPrefix - 1;
  for (const std::string& v : values) {
    if (v.size() <= n) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i)
      same = std::tolower(static_cast<unsigned char>(v[i])) == kPrefix[i];
    if (same) return v.substr(n);
  }
  return std::string();
}

// The first non-empty source wins. With name "srv1", domain "example.com" and both DNS names
// empty, the result is "srv1.example.com".
std::string ServerHostName(const std::string& networkDns, const std::string& computerDns,
                           const std::string& name, const std::string& domain) {
  if (!networkDns.empty()) return networkDns;
  if (!computerDns.empty()) return computerDns;
  return domain.empty() ? name : name + "." + domain;
}

// Example: "45" gives 300, "600" gives 600 and "9999999" gives 4000000. Text after the digits is
// ignored, so "600s" also gives 600, while "abc", "0" and "-5" give -1.
long TopologyInterval(const char* setting) {
  if (!setting || !*setting) return -1;
  char* end = nullptr;
  long long v = std::strtoll(setting, &end, 10);
  if (end == setting || v < 1) return -1;
  // Values from 1 to 300 are raised to the 300-second floor. The upper cap of 4000000 seconds is
  // 4,000,000,000 ms, just below 2^32 = 4,294,967,296.
  if (v <= 300) return 300;
  // Sleep takes milliseconds in 32 bits.
  return v > 4000000 ? 4000000 : static_cast<long>(v);
}

// Only "CN=" at the very start counts: the letters match in either case, but the '=' must follow
// them directly. Example: "cn=a\,b,OU=c" gives "a,b", because a backslash keeps the next character
// and is itself dropped, and the first unescaped ',' ends the value. A backslash as the last
// character is kept as it is.
std::string CommonName(const std::string& dn) {
  if (dn.size() < 3 || std::toupper(static_cast<unsigned char>(dn[0])) != 'C' ||
      std::toupper(static_cast<unsigned char>(dn[1])) != 'N' || dn[2] != '=')
    return std::string();
  std::string out;
  for (size_t i = 3; i < dn.size(); ++i) {
    if (dn[i] == '\\' && i + 1 < dn.size()) {
      out += dn[++i];
      continue;
    }
    if (dn[i] == ',') break;
    out += dn[i];
  }
  return out;
}

// Example: \\srv\share gives srv. With no further backslash, find returns npos, and npos - 2 still
// exceeds the length, so substr takes the rest: \\srv also gives srv.
std::string WitnessServer(const std::string& share) {
  if (share.size() < 3 || share[0] != '\\' || share[1] != '\\') return std::string();
  return share.substr(2, share.find('\\', 2) - 2);
}

// The length limit of 20 leaves room for a sign and the 19 digits of the largest 64-bit values.
// Every character after the optional sign must be a digit, so strtoll consumes the whole text,
// while "12a", " 5" and a lone "-" are rejected. Overflow such as "9999999999999999999" sets
// ERANGE, and errno is cleared first so that an older value cannot cause a false failure. *out is
// written only on success.
bool ParseDecimal(const std::string& text, long long* out) {
  if (text.empty() || text.size() > 20) return false;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return false;
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

int32_t ActivationPreference(long long value) {
  // Division truncates toward zero: 3*2^28 = 805306368 gives 3, and -1 gives 0. A 64-bit input
  // divided by 2^28 can still reach about 2^35, so the clamps are needed.
  long long p = value / 268435456LL;  // 2^28
  if (p > INT32_MAX) return INT32_MAX;
  if (p < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(p);
}

int32_t ReplayLagMinutes(long long seconds) {
  // Example: 90 gives 1 and -90 gives -1, since division truncates toward zero.
  long long m = seconds / 60;
  if (m > INT32_MAX) return INT32_MAX;
  if (m < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(m);
}

// *usable is set before any return, so every path leaves it defined. Only a non-empty value other
// than secure or simple, compared without regard to case, marks it false. Example: "SIMPLE"
// returns true, and null returns false with *usable true.
bool SimpleBind(const char* setting, bool* usable) {
  *usable = true;
  if (!setting || !*setting) return false;
  std::string s(setting);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "secure") return false;
  if (s == "simple") return true;
  *usable = false;
  return false;
}

// An empty name is accepted; any other name may have at most 253 characters.
bool UsableServerName(const std::string& name) {
  if (name.empty()) return true;
  if (name.size() > 253) return false;
  if (name.front() == '[') {  // IPv6 in brackets
    // At least two characters must sit between the brackets, so "[::]" is the shortest accepted
    // form, and the inside may hold only hex digits, ':' and '.'.
    if (name.back() != ']' || name.size() < 4) return false;
    for (size_t i = 1; i + 1 < name.size(); ++i)
      if (!std::isxdigit(static_cast<unsigned char>(name[i])) && name[i] != ':' && name[i] != '.')
        return false;
    return true;
  }
  size_t label = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63) return false;
      // label is at least 1 here, so i - 1 is the label's last character and i - label is its
      // first.
      if (name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    char c = name[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    ++label;
  }
  return true;
}

}  // namespace qmx::ad
