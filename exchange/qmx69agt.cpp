// Table 69 (QMXCERT): one row per certificate of the local machine's personal store ("MY"), the
// store IIS and the Exchange transport take their certificates from. Opened read-only: the agent
// never changes the store.
#include "qmx_tables.h"
#include "qmxtrace.h"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "qmxcert_portable.h"
#include "qmxhandle.h"
#include "qmxrows.h"
#include "win_text.h"

namespace {

// Namespace-scope and atomic, so it lives for the process and is handed to SampleRows on every
// sample.
std::atomic<uint32_t> g_rowCounter{0};

// Wide because it is passed to the CERT_STORE_PROV_SYSTEM_W provider.
const wchar_t kStoreName[] = L"MY";

struct CertStoreTraits {
  using Type = HCERTSTORE;
  static Type None() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  // Flags 0 closes the store without forcing the release of certificate contexts still open.
  static void Close(Type h) { CertCloseStore(h, 0); }
};
struct CertContextTraits {
  using Type = PCCERT_CONTEXT;
  static Type None() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { CertFreeCertificateContext(h); }
};
// Memory CryptDecodeObjectEx allocated (CRYPT_DECODE_ALLOC_FLAG).
struct LocalMemoryTraits {
  using Type = void*;
  static Type None() { return nullptr; }
  static bool Valid(Type h) { return h != nullptr; }
  static void Close(Type h) { LocalFree(h); }
};

// The common name of the subject, or of the issuer with CERT_NAME_ISSUER_FLAG.
std::string CommonName(PCCERT_CONTEXT cert, DWORD flags) {
  void* oid = const_cast<char*>(szOID_COMMON_NAME);
  // The first call, with no buffer, returns the size including the terminator. A result of 1 or
  // less means no common name, which gives an empty string.
  DWORD n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, flags, oid, nullptr, 0);
  if (n <= 1) return std::string();
  std::wstring text(n, L'\0');
  n = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, flags, oid, &text[0], n);
  // Drops the terminator the second call counted.
  text.resize(n ? n - 1 : 0);
  return qmx::FromWide(text, CP_UTF8);
}

std::string Thumbprint(PCCERT_CONTEXT cert) {
  BYTE hash[20];
  DWORD size = sizeof hash;
  // A SHA-1 hash is 20 bytes. Failure or any other size gives an empty thumbprint rather than a
  // short one.
  if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size) || size != sizeof hash)
    return std::string();
  return qmx::cert::HexDigits(hash, size);
}

// Whether the certificate names its private key (a key container or key storage provider).
bool HasPrivateKey(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  // Asks only for the property's size, so this tests that the key is named, not that it can be
  // opened.
  return CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != FALSE;
}

bool SelfSigned(PCCERT_CONTEXT cert) {
  const CERT_INFO* info = cert->pCertInfo;
  // The names are compared first, and only equal names lead on to the more costly signature check.
  if (!CertCompareCertificateName(cert->dwCertEncodingType, const_cast<PCERT_NAME_BLOB>(&info->Subject),
                                  const_cast<PCERT_NAME_BLOB>(&info->Issuer)))
    return false;
  // The same name is not enough: its own public key must verify its signature.
  return CryptVerifyCertificateSignatureEx(0, cert->dwCertEncodingType, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
                                           const_cast<PCERT_CONTEXT>(cert), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
                                           const_cast<PCERT_CONTEXT>(cert), 0, nullptr) != FALSE;
}

std::vector<std::string> DnsNames(PCCERT_CONTEXT cert) {
  QMX_ENTRY_NAMED("DnsNames");
  std::vector<std::string> names;
  const CERT_INFO* info = cert->pCertInfo;
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  // No subject alternative name extension gives an empty list.
  if (!ext) return names;
  // Owns the buffer that the decode allocates; LocalFree releases it on every way out.
  qmx::UniqueHandle<LocalMemoryTraits> decoded;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(cert->dwCertEncodingType, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, decoded.put(), &size)) {
    QMX_ERROR("DnsNames: subject alternative names not decoded, error %lu", GetLastError());
    return names;
  }
  const auto* alt = static_cast<const CERT_ALT_NAME_INFO*>(decoded.get());
  for (DWORD i = 0; i < alt->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& e = alt->rgAltEntry[i];
    // Only DNS entries are kept; IP, e-mail and other name kinds are skipped.
    if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && e.pwszDNSName)
      names.push_back(qmx::FromWide(e.pwszDNSName, CP_UTF8));
  }
  return names;
}

int64_t EpochOf(const FILETIME& t) {
  // The FILETIME's two 32-bit halves are joined into one 64-bit count of 100-nanosecond ticks
  // since 1601, the high half shifted up by 32.
  return qmx::cert::EpochSeconds((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

int64_t Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return EpochOf(now);
}

// Every certificate of the store; false with the error when the store cannot be opened.
bool ReadStore(std::vector<qmx::cert::Certificate>* out, DWORD* error) {
  QMX_ENTRY_NAMED("ReadStore");
  // Read-only and open-existing: a missing store is reported as failure rather than created.
  qmx::UniqueHandle<CertStoreTraits> store(
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                    CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
                    kStoreName));
  if (!store) {
    *error = GetLastError();
    return false;
  }
  qmx::UniqueHandle<CertContextTraits> cert;
  // Each call frees the context it is given and returns the next one.
  while (cert.reset(CertEnumCertificatesInStore(store.get(), cert.release())), cert) {
    qmx::cert::Certificate c;
    c.subject = CommonName(cert.get(), 0);
    c.issuer = CommonName(cert.get(), CERT_NAME_ISSUER_FLAG);
    c.thumbprint = Thumbprint(cert.get());
    c.notBefore = EpochOf(cert.get()->pCertInfo->NotBefore);
    c.notAfter = EpochOf(cert.get()->pCertInfo->NotAfter);
    c.privateKey = HasPrivateKey(cert.get());
    c.selfSigned = SelfSigned(cert.get());
    c.dnsNames = DnsNames(cert.get());
    out->push_back(std::move(c));
  }
  // The normal end of enumeration leaves CRYPT_E_NOT_FOUND. Other codes are only logged, and the
  // certificates read so far are still returned with true.
  const DWORD last = GetLastError();
  if (last != static_cast<DWORD>(CRYPT_E_NOT_FOUND) && last != ERROR_NO_MORE_FILES && last != 0)
    QMX_FLOW("ReadStore: enumeration ended with error %lu", last);
  return true;
}

}  // namespace

unsigned long qmx_qmxcert_agent::TakeSample() {
  QMX_ENTRY_NAMED("qmx_qmxcert_agent::TakeSample");
  std::fprintf(stderr, "qmx_qmxcert_agent::TakeSample() invoked (qmx69agt)\n");
  // Cleared first, so that a failed or empty store reports no rows.
  rowCount = 0;
  std::vector<qmx::cert::Certificate> certs;
  DWORD error = 0;
  if (!ReadStore(&certs, &error)) {
    QMX_ERROR("qmx_qmxcert_agent::TakeSample: the local machine's certificate store MY cannot be opened, "
              "error %lu",
              error);
    QMX_RETURN(0UL);
  }
  QMX_STATE("qmx_qmxcert_agent::TakeSample: %d certificates in the store MY", static_cast<int>(certs.size()));
  // An empty store returns without touching the layout or the row counter.
  if (certs.empty()) QMX_RETURN(0UL);
  const qmx::TableLayout& layout = Layout();
  qmx::SampleRows rows(layout, certs.size(), g_rowCounter);
  // One instant for every row, so the days left of all certificates are measured from the same
  // moment.
  const int64_t now = Now();
  for (size_t i = 0; i < certs.size(); ++i) {
    qmx::cert::FillRow(rows[i], layout, certs[i], now);
    QMX_STATE(" %s: %s, issued by %s, %d days left", certs[i].thumbprint.c_str(), certs[i].subject.c_str(),
              certs[i].issuer.c_str(), static_cast<int>(qmx::cert::DaysLeft(certs[i].notAfter, now)));
  }
  QMX_RETURN(AddData(rows.data(), rows.count()));
}

#else

// The host build has no certificate store: the requests stay empty.
unsigned long qmx_qmxcert_agent::TakeSample() {
  // Without a certificate store there is nothing to read; every sample reports zero rows.
  QMX_ENTRY_NAMED("qmx_qmxcert_agent::TakeSample");
  QMX_RETURN(0UL);
}

#endif

QMX_SAMPLE_BRACKETS(qmxcert)
