// Table 69 (QMXCERT) against the local machine's personal store of the Wine prefix: four
// certificates added here (a year valid, ten days left, expired, one without a private key and
// issued by the first), their rows and their /metrics lines exactly; a store that cannot be opened.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "monitor.h"
#include "pxr.h"
#include "qmx_tables.h"
#include "table_layout.h"
#include "test_env.h"
#include "win_process.h"

namespace {

using qmxtest::SetEnv;

// Seconds in a day.
constexpr int64_t kDay = 86400;
// Registry key behind the local machine's MY store in this prefix. Deleting the tree empties the
// store or, while it is closed, makes it unopenable.
const wchar_t kStorePath[] = L"Software\\Microsoft\\SystemCertificates\\MY";
// One key container per self-signed certificate. The certificate without a private key is signed
// with the first key.
const wchar_t* const kContainers[] = {L"qmxtest-year", L"qmxtest-soon", L"qmxtest-expired"};

// What a row must show of one certificate.
struct Want {
  // Text fields hold exactly what the row shows. notAfterSecs is the end of validity in Unix
  // seconds, and privateKey and selfSigned are 0 or 1.
  std::string subject, issuer, thumbprint, notBefore, notAfter, dnsNames;
  int64_t daysLeft = 0, notAfterSecs = 0;
  int privateKey = 0, selfSigned = 0;
};

int64_t EpochNow() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100 ns ticks since 1601. Dividing by 10^7 gives seconds, and subtracting
  // 11644473600, the seconds from 1601 to 1970, gives Unix time.
  return static_cast<int64_t>(t / 10000000ULL) - 11644473600LL;
}

FILETIME FileTimeOf(int64_t epoch) {
  // Inverse of EpochNow, with whole seconds only.
  const uint64_t t = static_cast<uint64_t>(epoch + 11644473600LL) * 10000000ULL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

SYSTEMTIME SystemTimeOf(int64_t epoch) {
  FILETIME ft = FileTimeOf(epoch);
  SYSTEMTIME st;
  FileTimeToSystemTime(&ft, &st);
  return st;
}

// The row stamp of a moment, through the system's own local time conversion (with the daylight
// saving rule of that date, not of today).
std::string Stamp(int64_t epoch) {
  SYSTEMTIME utc = SystemTimeOf(epoch), st;
  SystemTimeToTzSpecificLocalTime(nullptr, &utc, &st);
  char out[32];
  // The year is written as year minus 1900 in three digits, then two digits each from month to
  // second, then "000". For example, 2026-12-10 17:00:05 local time gives "1261210170005000".
  std::snprintf(out, sizeof out, "%03d%02d%02d%02d%02d%02d000", st.wYear - 1900, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond);
  return out;
}

std::vector<BYTE> EncodeName(const std::wstring& cn) {
  const std::wstring x500 = L"CN=" + cn;
  DWORD size = 0;
  // First call with no buffer to get the size; the second call fills the buffer, and resize keeps
  // the length it reports.
  EXPECT_TRUE(CertStrToNameW(X509_ASN_ENCODING, x500.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &size, nullptr));
  std::vector<BYTE> out(size);
  EXPECT_TRUE(CertStrToNameW(X509_ASN_ENCODING, x500.c_str(), CERT_X500_NAME_STR, nullptr, out.data(), &size, nullptr));
  out.resize(size);
  return out;
}

std::vector<BYTE> EncodeDnsNames(const std::vector<std::wstring>& names) {
  std::vector<CERT_ALT_NAME_ENTRY> entries(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    entries[i].dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
    // Entries point into names' strings, so names must stay alive until encoding ends. An empty
    // list is still encoded here, and AddSelfSigned then leaves the extension out.
    entries[i].pwszDNSName = const_cast<LPWSTR>(names[i].c_str());
  }
  CERT_ALT_NAME_INFO info{static_cast<DWORD>(entries.size()), entries.data()};
  DWORD size = 0;
  EXPECT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, &info, 0, nullptr, nullptr, &size));
  std::vector<BYTE> out(size);
  EXPECT_TRUE(CryptEncodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, &info, 0, nullptr, out.data(), &size));
  out.resize(size);
  return out;
}

std::string Thumbprint(const BYTE* encoded, DWORD size) {
  BYTE hash[20];
  DWORD n = sizeof hash;
  // SHA-1 of the encoded certificate, written as 40 uppercase hex digits, the form the row must
  // hold.
  EXPECT_TRUE(CryptHashCertificate(0, CALG_SHA1, 0, encoded, size, hash, &n));
  std::string out;
  char two[3];
  for (DWORD i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", hash[i]);
    out += two;
  }
  return out;
}

void DeleteContainer(const wchar_t* name) {
  HCRYPTPROV gone = 0;
  // The result is ignored, so deleting a container that does not exist is harmless.
  CryptAcquireContextW(&gone, name, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_DELETEKEYSET);
}

// A machine key container holding one exchange key pair, removed again at the end.
class Key {
 public:
  explicit Key(const wchar_t* container) : container_(container) {
    // A container left by an earlier run would make CRYPT_NEWKEYSET fail, so it is removed first.
    DeleteContainer(container);
    ok_ = CryptAcquireContextW(&prov_, container, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                               CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET) != FALSE;
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags give the key length, here 1024 bits. ok_ stays false if
    // either step fails. Only the key handle is freed; the pair stays in the container.
    ok_ = ok_ && CryptGenKey(prov_, AT_KEYEXCHANGE, 1024u << 16, &key) != FALSE;
    if (key) CryptDestroyKey(key);
  }
  ~Key() {
    // The context is released before the container is deleted.
    if (prov_) CryptReleaseContext(prov_, 0);
    DeleteContainer(container_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  bool ok() const { return ok_; }
  HCRYPTPROV prov() const { return prov_; }
  const wchar_t* container() const { return container_; }

 private:
  const wchar_t* container_;
  HCRYPTPROV prov_ = 0;
  bool ok_ = false;
};

// Deleters that let unique_ptr free certificate contexts and close stores.
struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertFree>;
struct StoreClose {
  void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};
using Store = std::unique_ptr<void, StoreClose>;

Store OpenMachineStore() {
  // Returns null when the store cannot be opened.
  return Store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY"));
}

class CertTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Empties the store so each test sees only the certificates it adds.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStorePath);  // nothing but ours in the store
    store_ = OpenMachineStore();
    ASSERT_TRUE(store_) << GetLastError();
    log_ = qmxtest::MakeTempDir("qmxcert");
    trace_ = log_ + "\\trace.log";
    // Trace output for the agent unit goes to a file in a fresh directory, which Trace reads back.
    SetEnv("JBX_RAS1_LOG", trace_.c_str());
    SetEnv("JBX_RAS1", "ERROR (UNIT:qmx69agt ALL)");
    pxr::ResetForTests();
    ASSERT_EQ(qmx_qmxcert_init(), 0u);
    // now_ is read once, so every certificate and every expected value share the same base.
    now_ = EpochNow();
  }
  void TearDown() override {
    // The handle is closed before the tree is deleted.
    store_.reset();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStorePath);
    // The temporary Store closes at once; opening alone recreates the store.
    OpenMachineStore();  // the store exists again, empty, as a fresh prefix has it
    SetEnv("JBX_RAS1", "ERROR");
    SetEnv("JBX_RAS1_LOG", "");
    DeleteFileA(trace_.c_str());
    RemoveDirectoryA(log_.c_str());
  }

  // A self-signed certificate with the key's private key, valid from a day before now to
  // now + notAfterOffset, added to the store.
  Want AddSelfSigned(const Key& key, const std::wstring& cn, int64_t notAfterOffset,
                     const std::vector<std::wstring>& dns) {
    std::vector<BYTE> name = EncodeName(cn);
    CERT_NAME_BLOB subject{static_cast<DWORD>(name.size()), name.data()};
    // The provider info ties the certificate to the key container, which is how the store knows of
    // its private key.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(key.container());
    info.pwszProvName = const_cast<LPWSTR>(MS_ENHANCED_PROV_W);
    info.dwProvType = PROV_RSA_FULL;
    info.dwFlags = CRYPT_MACHINE_KEYSET;
    info.dwKeySpec = AT_KEYEXCHANGE;
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>(szOID_RSA_SHA1RSA), {0, nullptr}};
    const int64_t notBefore = now_ - kDay, notAfter = now_ + notAfterOffset;
    SYSTEMTIME start = SystemTimeOf(notBefore), end = SystemTimeOf(notAfter);
    std::vector<BYTE> san = EncodeDnsNames(dns);
    CERT_EXTENSION ext{const_cast<char*>(szOID_SUBJECT_ALT_NAME2), FALSE, {static_cast<DWORD>(san.size()), san.data()}};
    // With no DNS names, the extension is left out.
    CERT_EXTENSIONS exts{dns.empty() ? 0u : 1u, &ext};
    Cert cert(CertCreateSelfSignCertificate(key.prov(), &subject, 0, &info, &alg, &start, &end, &exts));
    EXPECT_TRUE(cert) << GetLastError();
    Want w;
    // On failure an empty Want comes back, and the test then fails on a subject mismatch.
    if (!cert) return w;
    EXPECT_TRUE(CertAddCertificateContextToStore(store_.get(), cert.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        << GetLastError();
    // Subject and issuer are the same name because the certificate is self-signed. Each wide
    // character is narrowed to char, which suits these ASCII names.
    w.subject = w.issuer = std::string(cn.begin(), cn.end());
    w.thumbprint = Thumbprint(cert->pbCertEncoded, cert->cbCertEncoded);
    Fill(&w, notBefore, notAfter, dns);
    w.privateKey = 1;
    w.selfSigned = 1;
    return w;
  }

  // A certificate for `cn` issued by `issuer` (signed with its key, carrying its public key
  // too), added to the store as encoded bytes: the store knows no private key for it.
  Want AddIssued(const Key& key, PCCERT_CONTEXT issuer, const std::wstring& cn, int64_t notAfterOffset,
                 const std::vector<std::wstring>& dns) {
    std::vector<BYTE> name = EncodeName(cn);
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<char*>(szOID_RSA_SHA1RSA), {0, nullptr}};
    const int64_t notBefore = now_ - kDay, notAfter = now_ + notAfterOffset;
    std::vector<BYTE> san = EncodeDnsNames(dns);
    CERT_EXTENSION ext{const_cast<char*>(szOID_SUBJECT_ALT_NAME2), FALSE, {static_cast<DWORD>(san.size()), san.data()}};
    BYTE serial[] = {0x29, 0x01};
    CERT_INFO info{};
    info.dwVersion = CERT_V3;
    info.SerialNumber = {sizeof serial, serial};
    info.SignatureAlgorithm = alg;
    // The issuer's subject names the issuer, and the issuer's public key is reused. The signature
    // comes from the same key through key.prov().
    info.Issuer = issuer->pCertInfo->Subject;
    info.NotBefore = FileTimeOf(notBefore);
    info.NotAfter = FileTimeOf(notAfter);
    info.Subject = {static_cast<DWORD>(name.size()), name.data()};
    info.SubjectPublicKeyInfo = issuer->pCertInfo->SubjectPublicKeyInfo;
    info.cExtension = 1;
    info.rgExtension = &ext;
    DWORD size = 0;
    // Same two-call size pattern as EncodeName.
    EXPECT_TRUE(CryptSignAndEncodeCertificate(key.prov(), AT_KEYEXCHANGE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED,
                                              &info, &alg, nullptr, nullptr, &size))
        << GetLastError();
    std::vector<BYTE> encoded(size);
    EXPECT_TRUE(CryptSignAndEncodeCertificate(key.prov(), AT_KEYEXCHANGE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED,
                                              &info, &alg, nullptr, encoded.data(), &size));
    encoded.resize(size);
    // Added as bare bytes, with no provider info. privateKey and selfSigned therefore stay 0, and
    // the caller sets the expected issuer.
    EXPECT_TRUE(CertAddEncodedCertificateToStore(store_.get(), X509_ASN_ENCODING, encoded.data(), size,
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        << GetLastError();
    Want w;
    w.subject = std::string(cn.begin(), cn.end());
    w.thumbprint = Thumbprint(encoded.data(), size);
    Fill(&w, notBefore, notAfter, dns);
    return w;
  }

  void Fill(Want* w, int64_t notBefore, int64_t notAfter, const std::vector<std::wstring>& dns) {
    w->notBefore = Stamp(notBefore);
    w->notAfter = Stamp(notAfter);
    w->notAfterSecs = notAfter;
    // Names are joined with ", ": {"a", "b"} gives "a, b", and no names give "".
    for (const std::wstring& n : dns) w->dnsNames += (w->dnsNames.empty() ? "" : ", ") + std::string(n.begin(), n.end());
  }

  // One sample's rows by subject, each as the Want it shows; origin of the last row read.
  std::map<std::string, Want> Sample() {
    // status starts non-zero, so Open must set it to 0 for the check to pass.
    unsigned long status = 1;
    auto request = pxr::Request::Open("QMXCERT", {}, &status);
    EXPECT_EQ(status, 0u);
    std::map<std::string, Want> rows;
    if (!request) return rows;
    EXPECT_EQ(request->Sample(), 0u);
    const qmx::TableLayout& t = *qmx::TableLayoutByName("QMXCERT");
    for (int r = 0; r < request->rowCount(); ++r) {
      const char* row = request->row(r);
      auto field = [&](const char* name) { return t.attributes[static_cast<size_t>(t.Find(name))]; };
      auto text = [&](const char* name) {
        // A text field is fixed width and ends at its first NUL.
        std::string s(row + field(name).offset, field(name).width);
        return s.substr(0, s.find('\0'));
      };
      auto integer = [&](const char* name) {
        // The field's bytes are copied into a zeroed int64_t.
        int64_t v = 0;
        std::memcpy(&v, row + field(name).offset, field(name).width);
        return v;
      };
      Want w;
      w.subject = text("SUBJECT");
      w.issuer = text("ISSUER");
      w.thumbprint = text("THUMBPRINT");
      w.notBefore = text("NOTBEFORE");
      w.notAfter = text("NOTAFTER");
      w.dnsNames = text("DNSNAMES");
      w.daysLeft = integer("DAYSLEFT");
      w.notAfterSecs = integer("NOTAFTSECS");
      w.privateKey = static_cast<int>(integer("PRIVKEY"));
      w.selfSigned = static_cast<int>(integer("SELFSIGNED"));
      // Each subject must appear in only one row.
      EXPECT_EQ(rows.count(w.subject), 0u) << w.subject << " twice";
      rows[w.subject] = w;
      // The row's first 64 bytes with trailing blanks removed, used as the originnode label.
      origin_ = std::string(row, 64);
      origin_.erase(origin_.find_last_not_of(' ') + 1);
    }
    return rows;
  }

  std::string Trace() { return qmxtest::ReadWholeFile(trace_); }

  Store store_;
  std::string log_, trace_, origin_;
  int64_t now_ = 0;
};

std::string Lines(const std::string& exposition, const std::string& family) {
  std::istringstream in(exposition);
  std::set<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (l.compare(0, family.size() + 1, family + "{") == 0) lines.insert(l);
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST_F(CertTable, EveryCertificateOfTheStoreWithItsFieldsAndMetrics) {
  Key year(kContainers[0]), soon(kContainers[1]), expired(kContainers[2]);
  ASSERT_TRUE(year.ok() && soon.ok() && expired.ok()) << GetLastError();
  // Half a day past the whole days, so the days left do not depend on when the sample runs.
  std::vector<Want> want;
  want.push_back(AddSelfSigned(year, L"mail.qmxtest.local", 365 * kDay + kDay / 2,
                               {L"mail.qmxtest.local", L"autodiscover.qmxtest.local"}));
  // The wanted days left are the span floored to whole days: 365.5 gives 365, 10.5 gives 10, and
  // -4.5 days gives -5.
  want.back().daysLeft = 365;
  want.push_back(AddSelfSigned(soon, L"soon.qmxtest.local", 10 * kDay + kDay / 2, {L"soon.qmxtest.local"}));
  want.back().daysLeft = 10;
  want.push_back(AddSelfSigned(expired, L"expired.qmxtest.local", -5 * kDay + kDay / 2, {}));
  want.back().daysLeft = -5;
  // The first certificate, looked up by subject, issues the fourth.
  Cert issuer(CertFindCertificateInStore(store_.get(), X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W,
                                         L"mail.qmxtest.local", nullptr));
  ASSERT_TRUE(issuer);
  want.push_back(AddIssued(year, issuer.get(), L"nokey.qmxtest.local", 730 * kDay + kDay / 2,
                           {L"nokey.qmxtest.local"}));
  want.back().issuer = "mail.qmxtest.local";
  want.back().daysLeft = 730;
  // The context is freed before the store closes.
  issuer.reset();
  store_.reset();  // the store is written back when it is closed

  std::map<std::string, Want> rows = Sample();
  ASSERT_EQ(rows.size(), want.size());
  for (const Want& w : want) {
    SCOPED_TRACE(w.subject);
    ASSERT_EQ(rows.count(w.subject), 1u);
    const Want& got = rows[w.subject];
    EXPECT_EQ(got.issuer, w.issuer);
    EXPECT_EQ(got.thumbprint, w.thumbprint);
    EXPECT_EQ(got.thumbprint.size(), 40u);
    EXPECT_EQ(got.notBefore, w.notBefore);
    EXPECT_EQ(got.notAfter, w.notAfter);
    EXPECT_EQ(got.daysLeft, w.daysLeft);
    EXPECT_EQ(got.notAfterSecs, w.notAfterSecs);
    EXPECT_EQ(got.privateKey, w.privateKey);
    EXPECT_EQ(got.selfSigned, w.selfSigned);
    EXPECT_EQ(got.dnsNames, w.dnsNames);
  }

  // The scheduler's sample as /metrics shows it: both gauges, one line per certificate.
  pxr_http::MonitorOptions options;
  pxr_http::Monitor monitor(options);
  // One scheduler round is run by hand and awaited for up to 60 seconds before /metrics is read.
  monitor.StartScheduler(false);
  monitor.RunRound();
  ASSERT_TRUE(monitor.WaitIdle(std::chrono::seconds(60)));
  const std::string text = monitor.Handle("GET", "/metrics", "").body;
  monitor.StopScheduler();
  std::set<std::string> daysLeft, notAfter;
  for (const Want& w : want) {
    // Labels in the order the exposition must print them. The value is daysLeft for one gauge and
    // notAfterSecs for the other.
    const std::string labels = "{originnode=\"" + origin_ + "\",subject=\"" + w.subject + "\",issuer=\"" + w.issuer +
                               "\",thumbprint=\"" + w.thumbprint + "\",notbefore=\"" + w.notBefore +
                               "\",notafter=\"" + w.notAfter + "\",dnsnames=\"" + w.dnsNames + "\"}";
    daysLeft.insert("qmx_qmxcert_daysleft" + labels + " " + std::to_string(w.daysLeft));
    notAfter.insert("qmx_qmxcert_notaftsecs" + labels + " " + std::to_string(w.notAfterSecs));
  }
  auto join = [](const std::set<std::string>& s) {
    std::string out;
    for (const std::string& l : s) out += l + "\n";
    return out;
  };
  EXPECT_EQ(Lines(text, "qmx_qmxcert_daysleft"), join(daysLeft)) << text;
  EXPECT_EQ(Lines(text, "qmx_qmxcert_notaftsecs"), join(notAfter)) << text;
  EXPECT_NE(text.find("# TYPE qmx_qmxcert_daysleft gauge\n"), std::string::npos);
}

TEST_F(CertTable, AStoreThatCannotBeOpenedGivesNoRowsAndATracedError) {
  // With the handle closed and the registry tree gone, the store cannot be opened. The sample must
  // be empty and the reason traced.
  store_.reset();
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, kStorePath), ERROR_SUCCESS);
  EXPECT_TRUE(Sample().empty());
  const std::string trace = Trace();
  EXPECT_NE(trace.find("the local machine's certificate store MY cannot be opened, error "), std::string::npos)
      << trace;
}

TEST_F(CertTable, AnEmptyStoreGivesNoRowsAndNoError) {
  // SetUp left the store existing but empty, so the sample is empty and no opening error is
  // traced.
  EXPECT_TRUE(Sample().empty());
  EXPECT_EQ(Trace().find("cannot be opened"), std::string::npos) << Trace();
}

}  // namespace
