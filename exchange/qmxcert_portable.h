// Table 69's rules that need no operating system: times, days left, the thumbprint's text, the
// list of DNS names and the row built from one certificate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "table_layout.h"

namespace qmx::cert {

// One certificate of the store as the table shows it.
struct Certificate {
  std::string subject;                // common name of the subject (UTF-8)
  std::string issuer;                 // common name of the issuer
  std::string thumbprint;             // SHA-1 of the encoded certificate, 40 upper-case hex digits
  int64_t notBefore = 0;              // seconds since 1970-01-01 UTC
  int64_t notAfter = 0;
  bool privateKey = false;            // a private key is associated with it
  bool selfSigned = false;            // issued by itself, its own key verifies its signature
  std::vector<std::string> dnsNames;  // DNS names of the subject alternative names
};

// A file time (100 ns units since 1601-01-01 UTC) in whole seconds since the epoch, rounded
// toward minus infinity.
int64_t EpochSeconds(uint64_t fileTime);
// Whole days from now until notAfter, rounded toward minus infinity: 0 on its last day, negative
// once it has expired. Clamped to 32 bits.
int32_t DaysLeft(int64_t notAfter, int64_t now);
// Upper-case hexadecimal digits of the bytes.
std::string HexDigits(const unsigned char* bytes, size_t size);
// The names joined by ", ", in the certificate's order.
std::string NameList(const std::vector<std::string>& names);
// The 16-character row time stamp of the moment in local time; blanks when it cannot be shown.
std::string LocalStamp(int64_t epochSeconds);

// Fills the table's own attributes of one row (the header is the caller's).
void FillRow(char* row, const qmx::TableLayout& layout, const Certificate& c, int64_t now);

}  // namespace qmx::cert
