// Table 69's rules: file times, days left, the thumbprint's digits, the DNS name list and the row.
#include "qmxcert_portable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "table_layout.h"

using namespace qmx::cert;

namespace {

// Seconds in one day, used to build both the expiry times and the expected days-left values.
constexpr int64_t kDay = 86400;

// File times count 100-nanosecond ticks from 1601, and 116444736000000000 ticks is the start of
// 1970. Conversion divides by 10^7 rounding down, so 9999999 extra ticks stay in the same second
// and one tick before 1970 gives -1.
TEST(CertificateTimes, FileTimesInEpochSeconds) {
  EXPECT_EQ(EpochSeconds(116444736000000000ULL), 0);
  EXPECT_EQ(EpochSeconds(116444736000000000ULL + 10000000ULL * 1700000000ULL + 9999999ULL), 1700000000);
  EXPECT_EQ(EpochSeconds(116444736000000000ULL - 1), -1);  // just before 1970 is the second before
  EXPECT_EQ(EpochSeconds(0), -11644473600LL);
}

// Days left is the difference divided by 86400, rounded toward minus infinity, so one second past
// expiry is already -1 and 30 days and 5 seconds past is -31. Results outside the 32-bit range are
// clamped to its limits.
TEST(CertificateTimes, DaysLeftRoundDownAndGoNegativeOnceExpired) {
  const int64_t now = 1700000000;
  struct Case {
    int64_t notAfter;
    int32_t days;
  } cases[] = {
      {now + 365 * kDay, 365}, {now + 10 * kDay + 3600, 10}, {now + kDay - 1, 0}, {now, 0},
      {now - 1, -1},           {now - kDay, -1},            {now - kDay - 1, -2}, {now - 30 * kDay - 5, -31},
      {std::numeric_limits<int64_t>::max() / 2, std::numeric_limits<int32_t>::max()},
      {-std::numeric_limits<int64_t>::max() / 2, std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(DaysLeft(c.notAfter, now), c.days) << c.notAfter - now;
}

// HexDigits writes two upper-case digits per byte and keeps leading zeros. NameList joins the
// names with a comma and a space.
TEST(CertificateText, ThumbprintDigitsAndNameList) {
  const unsigned char hash[20] = {0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10, 0x9F, 0xF0, 0x7A, 0x55,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
  EXPECT_EQ(HexDigits(hash, sizeof hash), "0001ABCDEF109FF07A55000000000000000000FF");
  EXPECT_EQ(HexDigits(hash, 0), "");
  EXPECT_EQ(NameList({}), "");
  EXPECT_EQ(NameList({"mail.example.org"}), "mail.example.org");
  EXPECT_EQ(NameList({"mail.example.org", "autodiscover.example.org"}), "mail.example.org, autodiscover.example.org");
}

TEST(CertificateRow, EveryFieldWhereTheCatalogueLaysItOut) {
  const qmx::TableLayout* layout = qmx::TableLayoutByName("QMXCERT");
  ASSERT_NE(layout, nullptr);
  // The row starts filled with 0x7f, so any byte that FillRow does not write stands out.
  std::string row(static_cast<size_t>(layout->rowSize), '\x7f');
  Certificate c;
  c.subject = "mail.example.org";
  c.issuer = "Example CA";
  c.thumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
  c.notBefore = 1700000000;
  c.notAfter = 1700000000 + 20 * kDay;
  c.privateKey = true;
  c.selfSigned = false;
  // More names than the field holds: cut inside the field, never inside a name's UTF-8 character.
  for (int i = 0; i < 40; ++i) c.dnsNames.push_back("h\xc3\xa9te" + std::to_string(i) + ".example.org");
  // Now is 5 days and 7 seconds after 1700000000 and expiry is 20 days after it, so 15 days less 7
  // seconds remain; rounded down, that gives the expected 14.
  FillRow(&row[0], *layout, c, 1700000000 + 5 * kDay + 7);

  auto at = [&](const char* name) { return layout->attributes[static_cast<size_t>(layout->Find(name))]; };
  // A text field ends at its first NUL or at its width, so a value that fills the whole field
  // needs no terminator.
  auto text = [&](const char* name) {
    const qmx::TableAttribute a = at(name);
    std::string t = row.substr(a.offset, a.width);
    return t.substr(0, t.find('\0'));
  };
  auto i32 = [&](const char* name) {
    int32_t v;
    EXPECT_EQ(at(name).width, 4u) << name;
    std::memcpy(&v, row.data() + at(name).offset, 4);
    return v;
  };
  auto i64 = [&](const char* name) {
    int64_t v;
    EXPECT_EQ(at(name).width, 8u) << name;
    std::memcpy(&v, row.data() + at(name).offset, 8);
    return v;
  };
  EXPECT_EQ(text("SUBJECT"), "mail.example.org");
  EXPECT_EQ(text("ISSUER"), "Example CA");
  EXPECT_EQ(text("THUMBPRINT"), c.thumbprint);  // all 40 digits, no terminator needed
  EXPECT_EQ(text("NOTBEFORE"), LocalStamp(c.notBefore));
  EXPECT_EQ(text("NOTAFTER"), LocalStamp(c.notAfter));
  EXPECT_EQ(text("NOTAFTER").size(), 16u);
  EXPECT_EQ(i64("DAYSLEFT"), 14);
  EXPECT_EQ(i64("NOTAFTSECS"), c.notAfter);
  EXPECT_EQ(i32("PRIVKEY"), 1);
  EXPECT_EQ(i32("SELFSIGNED"), 0);
  // Forty names of about 20 bytes each cannot fit, so the field holds a prefix of the joined list
  // that is shorter than the width. Its last byte must not be 0xc3, the lead byte of the two-byte
  // é.
  const std::string names = text("DNSNAMES");
  EXPECT_LT(names.size(), at("DNSNAMES").width);
  EXPECT_EQ(NameList(c.dnsNames).compare(0, names.size(), names), 0);
  EXPECT_NE(static_cast<unsigned char>(names.back()), 0xc3) << "a cut UTF-8 character";

  // Negative days fill the whole field (-1 is no marker here: the field is 64 bits wide).
  c.notAfter = 1700000000 - 1;
  FillRow(&row[0], *layout, c, 1700000000);
  EXPECT_EQ(i64("DAYSLEFT"), -1);
}

// The stamp is 16 characters whose first three are the year minus 1900, so 2023 shows as 123. A
// time with no calendar date gives 16 spaces.
TEST(CertificateTimes, LocalStampOfAMoment) {
  const std::string s = LocalStamp(1700000000);
  ASSERT_EQ(s.size(), 16u);
  EXPECT_EQ(s.substr(0, 3), "123");  // 2023
  EXPECT_EQ(s.substr(13), "000");
  EXPECT_EQ(LocalStamp(-(1LL << 60)), std::string(16, ' '));  // no calendar date for it
}

}  // namespace
