/*
 * Runs each SOAP request of qmxews over one lazily built WinHTTP session and connection held by
 * EwsConnection. Post opens a fresh request handle per attempt through Open, sends it through
 * Exchange, steps through the server's authentication schemes on HTTP 401, and then reads the body
 * with ReadBody. When a thumbprint is pinned, the first Post sends a bodyless GET so that CheckPin
 * judges the certificate before any credentials or SOAP go out. Every WinHTTP error becomes a
 * Failure with an exit code through FromError, and the one deadline bounds both the socket
 * timeouts and the read loop.
 */
#include "ewshttp.h"

#include <wincrypt.h>

#include <algorithm>
#include <utility>

namespace qmxews {
namespace {

// Calls MultiByteToWideChar twice: once to learn the length and once to fill the buffer. If the
// size query returns 0, the result stays empty.
std::wstring Wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring r(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &r[0], n);
  return r;
}

// Frees the certificate context on every return path of CheckPin.
struct CertCloser {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};

// Maps a WinHTTP error to an exit code and a message that always ends with the numeric code; any
// error not listed counts as a connection failure.
Failure FromError(DWORD error, const std::string& server) {
  const std::string code = " (error " + std::to_string(error) + ")";
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return {kExitNameResolution, "the server name " + server + " does not resolve" + code};
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return {kExitConnection, "cannot connect to https://" + server + code};
    case ERROR_WINHTTP_TIMEOUT:
      return {kExitConnection, "no complete answer from " + server + " in time" + code};
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      // Every TLS-level error shares one exit code and points to the thumbprint setting as the way
      // to accept the certificate anyway.
      return {kExitCertificate,
              "the certificate of " + server + " is not trusted" + code +
                  "; QMX_EWS_TRUSTED_CERT may name its SHA-1 thumbprint to accept it"};
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return {kExitConnection, "the connection to " + server + " failed or was reset" + code};
    case ERROR_NOT_ENOUGH_MEMORY:
      return {kExitInternal, "out of memory" + code};
    default:
      return {kExitConnection, "the request to " + server + " failed" + code};
  }
}

// Negotiate first (Kerberos or NTLM as the platform decides), then NTLM, then Basic.
DWORD NextScheme(DWORD offered, DWORD tried) {
  // Example: the server offers Negotiate and NTLM, and Negotiate was tried, so NTLM comes next.
  // Once both are tried, or when nothing offered is in the list, the result is 0.
  for (DWORD s : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_BASIC})
    if ((offered & s) && !(tried & s)) return s;
  return 0;
}

}  // namespace

EwsConnection::EwsConnection(const Arguments& a, std::vector<unsigned char> pin, ULONGLONG deadline)
    : server_(Wide(a.server)),
      path_(Wide(a.path)),
      port_(static_cast<INTERNET_PORT>(a.port)),
      account_(Wide(a.domain.empty() ? a.user : a.domain + "\\" + a.user)),
      password_(Wide(a.password)),
      accountText_(account_),
      pin_(std::move(pin)),
      deadline_(deadline) {}

EwsConnection::~EwsConnection() {
  // Wipes the wide copy of the password, using SecureZeroMemory so the compiler cannot drop the
  // wipe.
  if (!password_.empty()) SecureZeroMemory(&password_[0], password_.size() * sizeof(wchar_t));
}

// Returns the milliseconds left before the deadline, or 0 once it has passed.
DWORD EwsConnection::Remaining() const {
  const ULONGLONG now = GetTickCount64();
  return now >= deadline_ ? 0 : static_cast<DWORD>(deadline_ - now);
}

Failure EwsConnection::Open(const wchar_t* verb, Internet* request) {
  // Narrows each wide character back to one byte for messages, which leaves an ASCII host name
  // intact.
  const std::string server(server_.begin(), server_.end());
  // The session is created on the first Open and reused by every later request; the redirect
  // policy is set on it once.
  if (!session_) {
    session_.reset(WinHttpOpen(L"qmxews/6.10", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session_) return FromError(GetLastError(), server);
    // An EWS endpoint does not move; a redirect would carry the credentials elsewhere.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  }
  // The connection to server_ and port_ is likewise made once and shared by the probe and all
  // POSTs.
  if (!connection_) {
    connection_.reset(WinHttpConnect(session_.get(), server_.c_str(), port_, 0));
    if (!connection_) return FromError(GetLastError(), server);
  }
  request->reset(WinHttpOpenRequest(connection_.get(), verb, path_.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!*request) return FromError(GetLastError(), server);
  // Sets all four timeouts (resolve, connect, send and receive) to the time left, but never below
  // one second: with 250 ms left they get 1000, with 30000 ms left they get 30000.
  const int left = static_cast<int>(Remaining() > 1000 ? Remaining() : 1000);
  WinHttpSetTimeouts(request->get(), left, left, left, left);
  if (!pin_.empty()) {
    // The thumbprint decides instead of the chain; CheckPin runs before anything is sent.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    // With these flags the handshake completes despite chain, name, date or usage errors, so the
    // thumbprint comparison becomes the only certificate test.
    WinHttpSetOption(request->get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
  return {};
}

// Takes the server certificate from a request handle after its response arrived and compares its
// SHA-1 hash with pin_. The four-iterator std::equal also fails when pin_ is not exactly 20 bytes
// long.
Failure EwsConnection::CheckPin(HINTERNET h) {
  const std::string server(server_.begin(), server_.end());
  PCCERT_CONTEXT raw = nullptr;
  DWORD size = sizeof raw;
  if (!WinHttpQueryOption(h, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw, &size) || !raw)
    return {kExitCertificate, "the certificate of " + server + " cannot be read"};
  std::unique_ptr<const CERT_CONTEXT, CertCloser> cert(raw);
  unsigned char digest[20];
  DWORD length = sizeof digest;
  if (!CertGetCertificateContextProperty(cert.get(), CERT_SHA1_HASH_PROP_ID, digest, &length) ||
      length != sizeof digest || !std::equal(digest, digest + sizeof digest, pin_.begin(), pin_.end()))
    return {kExitCertificate,
            "the certificate of " + server + " is not the one QMX_EWS_TRUSTED_CERT names"};
  return {};
}

// Sends the body in one call, with a text/xml content type only when there is a body (header
// length -1 means NUL-terminated). It then waits for the response headers, applies the pin, and
// reads the status as a number.
Failure EwsConnection::Exchange(const std::string& request, HINTERNET h, DWORD* status) {
  const std::string server(server_.begin(), server_.end());
  const wchar_t* headers = request.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS
                                           : L"Content-Type: text/xml; charset=utf-8\r\n";
  const DWORD length = static_cast<DWORD>(request.size());
  if (!WinHttpSendRequest(h, headers, request.empty() ? 0 : static_cast<DWORD>(-1L),
                          request.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.data()),
                          length, length, 0) ||
      !WinHttpReceiveResponse(h, nullptr))
    return FromError(GetLastError(), server);
  // Checked on every exchange, not only on the probe, so a request handle that meets another
  // certificate also fails.
  if (!pin_.empty()) {
    Failure f = CheckPin(h);
    if (f.exit) return f;
  }
  DWORD size = sizeof *status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, status, &size, WINHTTP_NO_HEADER_INDEX))
    return FromError(GetLastError(), server);
  return {};
}

// Reads in 16 KiB chunks until a read returns zero bytes. The deadline is checked before each
// read, and the size cap is checked before each append: with 8 MiB already read, one more byte
// fails.
Failure EwsConnection::ReadBody(HINTERNET h, std::string* body) {
  const std::string server(server_.begin(), server_.end());
  body->clear();
  char buf[16384];
  for (;;) {
    if (Remaining() == 0) return {kExitConnection, "no complete answer from " + server + " in time"};
    DWORD got = 0;
    if (!WinHttpReadData(h, buf, sizeof buf, &got)) return FromError(GetLastError(), server);
    if (got == 0) return {};
    if (body->size() + got > kMaxAnswerBytes)
      return {kExitBadAnswer, "the answer of " + server + " is larger than " +
                                  std::to_string(kMaxAnswerBytes) + " bytes"};
    body->append(buf, got);
  }
}

// On success the status is 200 or 500 and the body has been read whole; any other outcome returns
// a Failure with *body left unread.
Failure EwsConnection::Post(const std::string& request, DWORD* status, std::string* body) {
  const std::string server(server_.begin(), server_.end());
  // Happens once per EwsConnection; only the pin matters here, and the probe's HTTP status is not
  // examined.
  if (!pin_.empty() && !pinChecked_) {
    // A request without a body proves the certificate before the first SOAP request goes out.
    Internet probe;
    Failure f = Open(L"GET", &probe);
    if (!f.exit) f = Exchange(std::string(), probe.get(), status);
    if (f.exit) return f;
    pinChecked_ = true;
  }
  // Starts from the scheme that worked last. On the first Post that is 0, so the first attempt
  // goes without credentials and its 401 lists the schemes the server offers.
  DWORD scheme = scheme_, tried = 0;
  for (;;) {
    Internet h;
    Failure f = Open(L"POST", &h);
    if (f.exit) return f;
    // Credentials are set only once a scheme is chosen, and each retry gets a new request handle
    // from Open.
    if (scheme && !WinHttpSetCredentials(h.get(), WINHTTP_AUTH_TARGET_SERVER, scheme,
                                         account_.c_str(), password_.c_str(), nullptr))
      return FromError(GetLastError(), server);
    f = Exchange(request, h.get(), status);
    if (f.exit) return f;
    // Example: the anonymous attempt is answered 401 with Negotiate and NTLM, so Negotiate is
    // tried next. A second 401 moves on to NTLM, and a third ends with the credentials refused. If
    // the first 401 offers nothing usable, tried is still 0 and the message says so.
    if (*status == HTTP_STATUS_DENIED) {
      tried |= scheme;
      DWORD offered = 0, first = 0, target = 0;
      // A failed query counts as no schemes offered, which ends the loop.
      if (!WinHttpQueryAuthSchemes(h.get(), &offered, &first, &target)) offered = 0;
      scheme = NextScheme(offered, tried);
      if (scheme) continue;
      const std::string account(accountText_.begin(), accountText_.end());
      return {kExitAuthentication,
              tried ? "the server " + server + " refused the credentials of " + account + " (HTTP 401)"
                    : "the server " + server + " offers no authentication scheme this tool can use"};
    }
    // Remembered so that later Posts on this connection send credentials at once.
    scheme_ = scheme;
    // HTTP 500 is let through because a SOAP fault arrives with it; the body's parse decides.
    if (*status != HTTP_STATUS_OK && *status != HTTP_STATUS_SERVER_ERROR)
      return {kExitHttpStatus, "the server " + server + " answered HTTP " + std::to_string(*status)};
    return ReadBody(h.get(), body);
  }
}

}  // namespace qmxews
