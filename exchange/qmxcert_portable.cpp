// Table 69's rules that need no operating system.
#include "qmxcert_portable.h"

#include <cstring>
#include <ctime>
#include <limits>

#include "qmxcommon_portable.h"
#include "qmxrows.h"

namespace qmx::cert {

namespace {
// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr int64_t kEpochFileTime = 116444736000000000LL;
constexpr int64_t kUnitsPerSecond = 10000000LL;
constexpr int64_t kSecondsPerDay = 86400;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
}  // namespace

int64_t EpochSeconds(uint64_t fileTime) {
  // File times beyond the signed range do not occur in certificates; keep them positive.
  const int64_t t = fileTime > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                        ? std::numeric_limits<int64_t>::max()
                        : static_cast<int64_t>(fileTime);
  return FloorDiv(t - kEpochFileTime, kUnitsPerSecond);
}

int32_t DaysLeft(int64_t notAfter, int64_t now) {
  // Both are far inside the 64-bit range (years 1601 to 30828), so the difference cannot overflow.
  const int64_t days = FloorDiv(notAfter - now, kSecondsPerDay);
  if (days > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (days < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(days);
}

std::string HexDigits(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string NameList(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string LocalStamp(int64_t epochSeconds) {
  const std::time_t t = static_cast<std::time_t>(epochSeconds);
  std::tm local{};
#ifdef _WIN32
  const bool ok = localtime_s(&local, &t) == 0;
#else
  const bool ok = localtime_r(&t, &local) != nullptr;
#endif
  // The stamp has three digits of years since 1900: years 1900 to 2899.
  if (!ok || local.tm_year < 0 || local.tm_year > 999) return std::string(kHQTimeStampLen, ' ');
  char stamp[kHQTimeStampLen];
  FormatHQTimeStamp(local, stamp);
  return std::string(stamp, kHQTimeStampLen);
}

void FillRow(char* row, const qmx::TableLayout& layout, const Certificate& c, int64_t now) {
  qmx::RowFields fields(layout, row);
  qmx::PutRowText(row, layout, "SUBJECT", c.subject);
  qmx::PutRowText(row, layout, "ISSUER", c.issuer);
  // Fixed-width texts fill their field: the thumbprint's 40 digits, the stamps' 16 characters.
  fields.Text("THUMBPRINT", c.thumbprint.c_str());
  fields.Text("NOTBEFORE", LocalStamp(c.notBefore).c_str());
  fields.Text("NOTAFTER", LocalStamp(c.notAfter).c_str());
  qmx::PutRowInt64(row, layout, "DAYSLEFT", DaysLeft(c.notAfter, now));
  qmx::PutRowInt64(row, layout, "NOTAFTSECS", c.notAfter);
  qmx::PutRowInt32(row, layout, "PRIVKEY", c.privateKey ? 1 : 0);
  qmx::PutRowInt32(row, layout, "SELFSIGNED", c.selfSigned ? 1 : 0);
  qmx::PutRowText(row, layout, "DNSNAMES", NameList(c.dnsNames));
}

}  // namespace qmx::cert
