// Directory access through ADSI (see qmxactdir.h for the two read routes).
//
// On a Windows server every read takes the first route: IADs::Get/GetEx on the bound object and
// IADsContainer enumeration. The second route (IDirectorySearch) is taken where the provider lacks
// the first, as Wine's does for GetEx, Get on ordinary objects and container enumeration.
#include "qmxactdir.h"

#include <activeds.h>
#include <process.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "jbx.h"
#include "pxr_monitor.h"
#include "qmxcommon.h"
#include "qmxprocess.h"
#include "qmxdecrypt.h"
#include "qmxschedule.h"
#include "qmxtrace.h"
#include "win_text.h"

namespace qmx::ad {
namespace {

// ---- Owners of what ADSI hands out --------------------------------------------------------------

template <class T>
class ComPtr {
 public:
  // Owns one COM interface pointer and releases it when destroyed; copying is deleted so no
  // reference is released twice.
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // Releases any interface already held before handing out the slot, so a bind or QueryInterface
  // writes into an empty pointer and no earlier reference leaks.
  T** put() {
    reset();
    return &p_;
  }
  // For calls such as ADsOpenObject and QueryInterface, which take the out-parameter as void**.
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// Owns one BSTR and frees it with SysFreeString on destruction.
class Bstr {
 public:
  Bstr() = default;
  // Built with an explicit length, so an embedded null character in the wide string is kept rather
  // than ending the BSTR.
  explicit Bstr(const std::wstring& s) : b_(SysAllocStringLen(s.data(), static_cast<UINT>(s.size()))) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }
  // Frees the current string first, because getters such as get_ADsPath allocate a fresh BSTR into
  // the slot.
  BSTR* put() {
    SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  // Uses SysStringLen rather than a terminator scan; a null BSTR gives an empty string.
  std::wstring str() const { return b_ ? std::wstring(b_, SysStringLen(b_)) : std::wstring(); }

 private:
  BSTR b_ = nullptr;
};

// Owns one VARIANT. VariantInit at construction makes the VariantClear calls in the destructor and
// put() valid even when nothing was ever stored.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &v_; }
  // Clears any earlier contents before reuse. Read depends on this when Get writes into the same
  // variant after GetEx has failed.
  VARIANT* put() {
    VariantClear(&v_);
    return &v_;
  }

 private:
  VARIANT v_;
};

// A search handle, closed through its interface.
class SearchHandle {
 public:
  // Borrows the IDirectorySearch it closes through. In SearchAt the handle is declared after the
  // ComPtr that owns the interface, so it is destroyed first while the interface is still alive.
  explicit SearchHandle(IDirectorySearch* search) : search_(search) {}
  ~SearchHandle() {
    if (h_) search_->CloseSearchHandle(h_);
  }
  SearchHandle(const SearchHandle&) = delete;
  SearchHandle& operator=(const SearchHandle&) = delete;
  ADS_SEARCH_HANDLE get() const { return h_; }
  // ExecuteSearch writes the handle here; the destructor closes it only if it is non-null.
  ADS_SEARCH_HANDLE* put() { return &h_; }

 private:
  IDirectorySearch* search_;
  ADS_SEARCH_HANDLE h_ = nullptr;
};

class SearchColumn {
 public:
  // The column is zero-filled. FreeColumn runs only after a successful GetColumn, and SearchAt
  // builds a fresh SearchColumn for each column name, so each result is freed at the end of its
  // own loop pass.
  explicit SearchColumn(IDirectorySearch* search) : search_(search) { std::memset(&c_, 0, sizeof c_); }
  ~SearchColumn() {
    if (filled_) search_->FreeColumn(&c_);
  }
  SearchColumn(const SearchColumn&) = delete;
  SearchColumn& operator=(const SearchColumn&) = delete;
  HRESULT Get(ADS_SEARCH_HANDLE h, LPWSTR name) {
    HRESULT hr = search_->GetColumn(h, name, &c_);
    filled_ = SUCCEEDED(hr);
    return hr;
  }
  const ADS_SEARCH_COLUMN& get() const { return c_; }

 private:
  IDirectorySearch* search_;
  ADS_SEARCH_COLUMN c_;
  bool filled_ = false;
};

// Frees column-name strings from GetNextColumnName with FreeADsMem.
struct AdsMemFreer {
  void operator()(wchar_t* p) const { FreeADsMem(p); }
};
using AdsString = std::unique_ptr<wchar_t, AdsMemFreer>;

// Frees the enumerator from ADsBuildEnumerator with ADsFreeEnumerator.
struct EnumFreer {
  void operator()(IEnumVARIANT* e) const { ADsFreeEnumerator(e); }
};
using AdsEnumerator = std::unique_ptr<IEnumVARIANT, EnumFreer>;

// ---- Values -------------------------------------------------------------------------------------

void AddAdsValue(const ADSVALUE& v, Value* out) {
  // Adds one search-column value to out. String types go to texts, with a null string stored as
  // empty. Integer and boolean types go to numbers and set integer. Any other type marks the whole
  // Value unknown, but values already collected are kept.
  switch (v.dwType) {
    case ADSTYPE_DN_STRING:
    case ADSTYPE_CASE_EXACT_STRING:
    case ADSTYPE_CASE_IGNORE_STRING:
    case ADSTYPE_PRINTABLE_STRING:
    case ADSTYPE_NUMERIC_STRING:
      // In ADSVALUE these string kinds are pointer members of one union, so reading
      // CaseIgnoreString yields the string whichever of the five types was set.
      out->texts.push_back(v.CaseIgnoreString ? v.CaseIgnoreString : L"");
      break;
    case ADSTYPE_INTEGER:
      out->integer = true;
      // The cast to LONG makes values above 0x7FFFFFFF negative. For example, 0xFFFFFFFF is stored
      // as -1.
      out->numbers.push_back(static_cast<LONG>(v.Integer));
      break;
    case ADSTYPE_LARGE_INTEGER:
      out->integer = true;
      out->numbers.push_back(v.LargeInteger.QuadPart);
      break;
    case ADSTYPE_BOOLEAN:
      out->integer = true;
      out->numbers.push_back(v.Boolean ? 1 : 0);
      break;
    default:
      out->known = false;
      break;
  }
}

// One VARIANT element (of Get, or of GetEx's array).
void AddVariant(const VARIANT& v, Value* out) {
  // Adds one VARIANT to out. It follows the same rules as AddAdsValue: strings go to texts,
  // integral kinds go to numbers, and anything else clears known.
  switch (V_VT(&v)) {
    case VT_BSTR:
      out->texts.push_back(V_BSTR(&v) ? std::wstring(V_BSTR(&v), SysStringLen(V_BSTR(&v))) : L"");
      break;
    case VT_I2:
      out->integer = true, out->numbers.push_back(V_I2(&v));
      break;
    case VT_I4:
      out->integer = true, out->numbers.push_back(V_I4(&v));
      break;
    case VT_UI4:
      out->integer = true, out->numbers.push_back(V_UI4(&v));
      break;
    case VT_I8:
      out->integer = true, out->numbers.push_back(V_I8(&v));
      break;
    case VT_BOOL:
      out->integer = true, out->numbers.push_back(V_BOOL(&v) ? 1 : 0);
      break;
    case VT_DISPATCH: {
      // Large-integer attributes arrive through Get or GetEx as a dispatch object that exposes
      // IADsLargeInteger rather than as VT_I8.
      ComPtr<IADsLargeInteger> large;
      LONG hi = 0, lo = 0;
      if (V_DISPATCH(&v) &&
          SUCCEEDED(V_DISPATCH(&v)->QueryInterface(IID_IADsLargeInteger, large.put_void())) &&
          SUCCEEDED(large->get_HighPart(&hi)) && SUCCEEDED(large->get_LowPart(&lo))) {
        out->integer = true;
        // The low part is widened as unsigned so that a negative LONG does not sign-extend over
        // the high half. For example, hi=1 and lo=-1 give 0x1FFFFFFFF, which is 8589934591.
        out->numbers.push_back((static_cast<long long>(hi) << 32) | static_cast<uint32_t>(lo));
      } else {
        out->known = false;
      }
      break;
    }
    default:
      out->known = false;
      break;
  }
}

// GetEx's answer: a one-dimensional array; count = upper bound + 1.
HRESULT AddArray(const VARIANT& v, Value* out) {
  // Reads GetEx's answer. A value that is not an array, or an array pointer that is null, is
  // handled as a single VARIANT.
  QMX_ENTRY_NAMED("DirectorySession::GetEx");
  if (!(V_VT(&v) & VT_ARRAY) || !V_ARRAY(&v)) {
    AddVariant(v, out);
    return S_OK;
  }
  SAFEARRAY* sa = V_ARRAY(&v);
  // Both bounds are read before any element, and a failure of either query ends the call with that
  // code and nothing added.
  LONG lower = 0, upper = -1;
  HRESULT hr = SafeArrayGetLBound(sa, 1, &lower);
  if (FAILED(hr)) {
    QMX_ERROR("SafeArrayGetLBound() failed with errorcode = %d", static_cast<int>(hr));
    return hr;
  }
  hr = SafeArrayGetUBound(sa, 1, &upper);
  if (FAILED(hr)) {
    QMX_ERROR("SafeArrayGetUBound() failed with errorcode = %d", static_cast<int>(hr));
    return hr;
  }
  for (LONG i = 0; i <= upper; ++i) {
    Variant element;
    // Only arrays of VARIANT elements are read. For any other element type, each element is
    // counted as a failure, so for example a VT_ARRAY|VT_BSTR array of three strings gives
    // known=false and no texts.
    if (V_VT(&v) == (VT_ARRAY | VT_VARIANT)) {
      hr = SafeArrayGetElement(sa, &i, element.get());
    } else {
      hr = E_ADS_CANT_CONVERT_DATATYPE;
    }
    if (FAILED(hr)) {
      out->known = false;
      continue;
    }
    // The element's copy made by SafeArrayGetElement is released when the element leaves scope at
    // the end of the pass.
    AddVariant(*element.get(), out);
  }
  return S_OK;
}

// Either code means the provider lacks the interface or method, and this is the condition that
// sends a read to the IDirectorySearch route.
bool NotImplemented(HRESULT hr) { return hr == E_NOTIMPL || hr == E_NOINTERFACE; }

// Traces the switch to the second route once per kind and process.
enum RouteKind { kRouteGet, kRouteGetEx, kRouteEnumerate, kRouteCount };
// One flag per RouteKind. exchange(true) returns the previous value, so only the first switch of
// each kind is traced, even when several threads switch at once.
std::atomic<bool> g_routeTraced[kRouteCount];
void TraceRouteSwitch(RouteKind kind, HRESULT hr) {
  QMX_ENTRY_NAMED("DirectorySession::Route");
  // Indexed by RouteKind, so the order of these texts must match the enum.
  static const char* const kWhat[kRouteCount] = {"IADs::Get", "IADs::GetEx",
                                                 "container enumeration"};
  if (!g_routeTraced[kind].exchange(true))
    QMX_ALWAYS("DirectorySession: %s answered 0x%x, reading through IDirectorySearch instead",
               kWhat[kind], static_cast<unsigned>(hr));
}

// A setting that cannot be used is traced once; the default is used.
std::atomic<bool> g_badServerTraced{false};
// Both flags are process-wide because each collection round builds a new session, and a bad
// setting would otherwise be traced on every round.
std::atomic<bool> g_badBindTraced{false};

const wchar_t kAttrDN[] = L"distinguishedName";

}  // namespace

// For an integer value, gives the first number, and returns false when there is none without
// looking at texts. Otherwise it converts the first text to the ANSI code page and parses it with
// ParseDecimal.
bool Value::FirstInteger(long long* out) const {
  if (integer) {
    if (numbers.empty()) return false;
    *out = numbers[0];
    return true;
  }
  return !texts.empty() && ParseDecimal(qmx::FromWide(texts[0], CP_ACP), out);
}

// A linear scan that compares names exactly, so case counts; it returns the first column with that
// name, or null.
const Value* Row::Find(const wchar_t* name) const {
  for (const Value& v : columns)
    if (v.name == name) return &v;
  return nullptr;
}

// Lets ADsErrorText fill a short code and a message text into fixed buffers, then traces both with
// the raw HRESULT.
void TraceAdsError(const char* function, HRESULT hr) {
  QMX_ENTRY_NAMED("TraceAdsError");
  char code[16], message[4096];
  ADsErrorText(static_cast<long>(hr), code, sizeof code, message, sizeof message);
  QMX_ALWAYS("%s: HResult: 0x%x, Return Code: %s, Msg: %s", function, static_cast<unsigned>(hr),
             code, message);
}

// ---- Session ------------------------------------------------------------------------------------

DirectorySession::DirectorySession() : com_(CoInitialize(nullptr)), flags_(ADS_SECURE_AUTHENTICATION) {
  QMX_ENTRY_NAMED("DirectorySession::DirectorySession");
  // A thread already in the multithreaded apartment can use COM as it is; it is not ours to end.
  comOwned_ = SUCCEEDED(com_);
  // S_FALSE also counts as owned, since it too needs a matching CoUninitialize. RPC_E_CHANGED_MODE
  // is turned into success, but comOwned_ stays false, so the destructor does not end that
  // apartment.
  if (com_ == RPC_E_CHANGED_MODE) com_ = S_OK;
  const char* server = BSS1_GetEnv("QMX_AD_SERVER", 0);
  if (server && *server) {
    // A name rejected by UsableServerName leaves server_ empty, so Path builds server-less paths.
    if (UsableServerName(server)) {
      server_ = qmx::ToWide(server);
    } else if (!g_badServerTraced.exchange(true)) {
      QMX_ERROR("DirectorySession: QMX_AD_SERVER \"%s\" is not a host name or address; binding "
                "without a server",
                server);
    }
  }
  bool usable = true;
  const char* bind = BSS1_GetEnv("QMX_AD_BIND", 0);
  // SimpleBind clears the secure-authentication flag only when it returns true. When it reports
  // the text as unusable, the flag stays set and the problem is traced once per process.
  if (SimpleBind(bind, &usable)) flags_ = 0;
  if (!usable && !g_badBindTraced.exchange(true))
    QMX_ERROR("DirectorySession: QMX_AD_BIND \"%s\" is neither secure nor simple; using secure",
              bind);
  const char* user = BSS1_GetEnv("QMX_AD_USER", 0);
  if (user && *user) user_ = qmx::ToWide(user);
  const char* password = BSS1_GetEnv("QMX_AD_PASSWORD", 0);
  // The decrypted text lives only in a stack buffer, which is zeroed as soon as it has been
  // widened into password_.
  if (password && *password) {
    char plain[256];
    DecryptPassword(password, plain, sizeof plain);
    password_ = qmx::ToWide(plain);
    SecureZeroMemory(plain, sizeof plain);
  }
}

DirectorySession::~DirectorySession() {
  // Wipes the password characters before the string's memory is released.
  if (!password_.empty()) SecureZeroMemory(&password_[0], password_.size() * sizeof(wchar_t));
  if (comOwned_) CoUninitialize();
}

std::wstring DirectorySession::Path(const std::wstring& dn) const {
  std::wstring path = L"LDAP://";
  if (!server_.empty()) path += server_ + L"/";
  return path + dn;
}

std::wstring DirectorySession::DnOfPath(const std::wstring& path) {
  std::wstring rest = path;
  if (rest.size() >= 7 && _wcsnicmp(rest.c_str(), L"LDAP://", 7) == 0) rest.erase(0, 7);
  // A server part ends at the first "/" before any "=".
  size_t slash = rest.find(L'/');
  size_t equals = rest.find(L'=');
  if (slash != std::wstring::npos && (equals == std::wstring::npos || slash < equals))
    rest.erase(0, slash + 1);
  return rest;
}

// Clears *out first, so callers never hold a stale pointer after an early return. An empty user or
// password is passed as null, which makes ADsOpenObject use the calling thread's own credentials.
HRESULT DirectorySession::Bind(const std::wstring& dn, REFIID iid, void** out) const {
  *out = nullptr;
  if (FAILED(com_)) return com_;
  return ADsOpenObject(Path(dn).c_str(), user_.empty() ? nullptr : user_.c_str(),
                       password_.empty() ? nullptr : password_.c_str(), flags_, iid, out);
}

// Binds rootDSE and reads one attribute as a string. When failed is given, it records which of the
// two steps failed.
HRESULT DirectorySession::NamingContext(const wchar_t* attribute, std::wstring* out,
                                        Step* failed) const {
  ComPtr<IADs> root;
  HRESULT hr = Bind(L"rootDSE", IID_IADs, root.put_void());
  if (FAILED(hr)) {
    if (failed) *failed = Step::OpenRootDSE;
    return hr;
  }
  Bstr name(attribute);
  Variant value;
  hr = root->Get(name.get(), value.put());
  // A value that is not a string is reported as a conversion failure rather than read through
  // V_BSTR.
  if (SUCCEEDED(hr) && V_VT(value.get()) != VT_BSTR) hr = E_ADS_CANT_CONVERT_DATATYPE;
  if (FAILED(hr)) {
    if (failed) *failed = Step::ReadContext;
    return hr;
  }
  *out = std::wstring(V_BSTR(value.get()), SysStringLen(V_BSTR(value.get())));
  return S_OK;
}

// Without baseDn, the search starts at the configuration naming context read from rootDSE. Either
// way it covers the whole subtree.
SearchResult DirectorySession::Search(Prefs prefs, const std::wstring& filter,
                                      const std::vector<std::wstring>* attributes,
                                      const std::wstring* baseDn) const {
  SearchResult result;
  if (FAILED(com_)) {
    result.hr = com_;
    result.failed = Step::Com;
    return result;
  }
  std::wstring base;
  if (baseDn) {
    base = *baseDn;
  } else {
    result.hr = NamingContext(L"configurationNamingContext", &base, &result.failed);
    if (FAILED(result.hr)) return result;
  }
  SearchAt(base, ADS_SCOPE_SUBTREE, filter, attributes, prefs, &result);
  return result;
}

// Runs one search and appends its rows to result. On failure it records the failing step and also
// returns the HRESULT.
HRESULT DirectorySession::SearchAt(const std::wstring& baseDn, int scope, const std::wstring& filter,
                                   const std::vector<std::wstring>* attributes, Prefs prefs,
                                   SearchResult* result) const {
  ComPtr<IDirectorySearch> search;
  HRESULT hr = Bind(baseDn, IID_IDirectorySearch, search.put_void());
  if (FAILED(hr)) {
    result->failed = Step::BindSearch;
    return result->hr = hr;
  }
  // The preferences are a 120-second time limit, a 1000-entry size limit, the scope, values rather
  // than just attribute types, and a page size of 20. The page size must stay last, because
  // Standard passes a count of 4 and so drops it.
  ADS_SEARCHPREF_INFO p[5];
  std::memset(p, 0, sizeof p);
  p[0].dwSearchPref = ADS_SEARCHPREF_TIME_LIMIT;
  p[0].vValue.dwType = ADSTYPE_INTEGER;
  p[0].vValue.Integer = 120;
  p[1].dwSearchPref = ADS_SEARCHPREF_SIZE_LIMIT;
  p[1].vValue.dwType = ADSTYPE_INTEGER;
  p[1].vValue.Integer = 1000;
  p[2].dwSearchPref = ADS_SEARCHPREF_SEARCH_SCOPE;
  p[2].vValue.dwType = ADSTYPE_INTEGER;
  p[2].vValue.Integer = static_cast<ADS_INTEGER>(scope);
  p[3].dwSearchPref = ADS_SEARCHPREF_ATTRIBTYPES_ONLY;
  p[3].vValue.dwType = ADSTYPE_BOOLEAN;
  p[3].vValue.Boolean = FALSE;
  p[4].dwSearchPref = ADS_SEARCHPREF_PAGESIZE;
  p[4].vValue.dwType = ADSTYPE_INTEGER;
  p[4].vValue.Integer = 20;
  hr = search->SetSearchPreference(p, prefs == Prefs::Paged ? 5 : 4);
  if (FAILED(hr)) {
    result->failed = Step::Preferences;
    return result->hr = hr;
  }
  std::vector<std::wstring> names;
  std::vector<LPWSTR> list;
  // ExecuteSearch takes writable strings, so the names are copied and list points into the copies.
  // names must not change size after this, or those pointers would dangle.
  if (attributes) {
    names = *attributes;
    for (std::wstring& n : names) list.push_back(&n[0]);
  }
  std::wstring f = filter;
  SearchHandle handle(search.get());
  // With no attribute list, null and a count of -1 ask ADSI for every attribute of each row.
  hr = search->ExecuteSearch(&f[0], attributes ? list.data() : nullptr,
                             attributes ? static_cast<DWORD>(list.size()) : static_cast<DWORD>(-1),
                             handle.put());
  if (FAILED(hr)) {
    result->failed = Step::Execute;
    return result->hr = hr;
  }
  // When there are no rows, GetFirstRow returns S_ADS_NOMORE_ROWS, which is a success code. The
  // loop then does not run, and the result is zero rows with S_OK.
  hr = search->GetFirstRow(handle.get());
  if (FAILED(hr)) {
    result->failed = Step::FirstRow;
    return result->hr = hr;
  }
  while (hr == S_OK) {
    Row row;
    for (;;) {
      LPWSTR raw = nullptr;
      // Each name is owned by AdsString and freed at the end of the pass, including on the break
      // paths.
      HRESULT c = search->GetNextColumnName(handle.get(), &raw);
      AdsString name(raw);
      // Set on every pass, so it records whether the column list ended in E_ADS_BAD_PARAMETER.
      // That code ends the row like S_ADS_NOMORE_COLUMNS does, instead of being stored as an
      // error.
      row.badParameterEnd = c == E_ADS_BAD_PARAMETER;
      if (c == S_ADS_NOMORE_COLUMNS || c == E_ADS_BAD_PARAMETER || !name) break;
      if (FAILED(c)) {
        // The columns read before the failure stay in the row, and the row is still added to the
        // result.
        row.columnError = c;
        break;
      }
      SearchColumn column(search.get());
      c = column.Get(handle.get(), name.get());
      if (FAILED(c)) {
        row.columnError = c;
        break;
      }
      Value v;
      v.name = name.get();
      for (DWORD i = 0; i < column.get().dwNumValues; ++i) AddAdsValue(column.get().pADsValues[i], &v);
      row.columns.push_back(std::move(v));
    }
    result->rows.push_back(std::move(row));
    hr = search->GetNextRow(handle.get());
  }
  // A connection lost in mid-search ends the rows with a failure; the rows read are kept.
  if (FAILED(hr)) {
    // Step::FirstRow is reused for a failure after later rows. Callers tell the two cases apart by
    // whether rows is empty.
    result->failed = Step::FirstRow;
    return result->hr = hr;
  }
  return result->hr = S_OK;
}

// Reads a single object by searching it at base scope. Values come out in the order of the
// requested names; a name with no column is skipped.
HRESULT DirectorySession::ReadBySearch(const std::wstring& dn,
                                       const std::vector<std::wstring>& attributes,
                                       std::vector<Value>* out) const {
  SearchResult r;
  HRESULT hr = SearchAt(dn, ADS_SCOPE_BASE, L"(objectClass=*)", &attributes, Prefs::Standard, &r);
  if (FAILED(hr)) return hr;
  // A base search that returns no row means the object was not found.
  if (r.rows.empty()) return HRESULT_FROM_WIN32(ERROR_DS_NO_SUCH_OBJECT);
  for (const std::wstring& a : attributes)
    if (const Value* v = r.rows[0].Find(a.c_str())) out->push_back(*v);
  // Returns the row's column error, if any, after the readable values have been copied, so the
  // caller gets both.
  return r.rows[0].columnError;
}

// Reads each attribute with GetEx, or with Get where GetEx is missing, and keeps the requested
// order in out. As soon as either method is unavailable, or a property is not found, the whole
// read is redone by search.
HRESULT DirectorySession::Read(const std::wstring& dn, const std::vector<std::wstring>& attributes,
                               std::vector<Value>* out) const {
  QMX_ENTRY_NAMED("DirectorySession::Read");
  out->clear();
  if (FAILED(com_)) return com_;
  ComPtr<IADs> object;
  HRESULT hr = Bind(dn, IID_IADs, object.put_void());
  if (NotImplemented(hr)) {
    TraceRouteSwitch(kRouteGet, hr);
    return ReadBySearch(dn, attributes, out);
  }
  if (FAILED(hr)) return hr;
  for (const std::wstring& a : attributes) {
    Bstr name(a);
    Variant value;
    hr = object->GetEx(name.get(), value.put());
    RouteKind kind = kRouteGetEx;
    if (hr == E_NOTIMPL) {
      // GetEx missing: Get answers the single-valued attributes on a provider that has it.
      kind = kRouteGet;
      hr = object->Get(name.get(), value.put());
    }
    if (hr == E_NOTIMPL || hr == E_ADS_PROPERTY_NOT_FOUND) {
      // On Windows a property missing from the cache is one the object does not carry; the search
      // route then finds no column either, so both routes give the same answer.
      TraceRouteSwitch(kind, hr);
      // Values already read by the first route are dropped, so the search route does not add them
      // a second time.
      out->clear();
      return ReadBySearch(dn, attributes, out);
    }
    // Any other failure skips only this attribute, and the remaining attributes are still read.
    if (FAILED(hr)) {
      QMX_STATE("DirectorySession: %ls not read: 0x%x", a.c_str(), static_cast<unsigned>(hr));
      continue;
    }
    Value v;
    v.name = a;
    hr = AddArray(*value.get(), &v);
    // AddArray fails only when a bound query fails; the read then ends, leaving the values
    // gathered so far in out.
    if (FAILED(hr)) return hr;
    out->push_back(std::move(v));
  }
  return S_OK;
}

// Lists the objects one level below dn by search. Each child's DN comes from ADsPath, or from
// distinguishedName when ADsPath is absent, and a row with neither is dropped.
HRESULT DirectorySession::ChildrenBySearch(const std::wstring& dn, std::vector<Child>* out) const {
  static const std::vector<std::wstring> kAttributes = {L"ADsPath", kAttrDN, L"objectClass"};
  SearchResult r;
  HRESULT hr = SearchAt(dn, ADS_SCOPE_ONELEVEL, L"(objectClass=*)", &kAttributes, Prefs::Paged, &r);
  if (FAILED(hr)) return hr;
  for (const Row& row : r.rows) {
    Child c;
    if (const Value* p = row.Find(L"ADsPath"); p && !p->texts.empty())
      c.dn = DnOfPath(p->texts[0]);
    else if (const Value* d = row.Find(kAttrDN); d && !d->texts.empty())
      c.dn = d->texts[0];
    if (const Value* oc = row.Find(L"objectClass"); oc && !oc->texts.empty())
      c.className = oc->texts.back();  // the most specific class comes last
    // The RDN is the text before the first comma. For example, "CN=Srv1,CN=Servers,DC=x" gives
    // "CN=Srv1".
    c.rdn = c.dn.substr(0, c.dn.find(L','));
    if (!c.dn.empty()) out->push_back(std::move(c));
  }
  return S_OK;
}

// Enumerates the container through IADsContainer. When the bind or the enumerator reports the
// method missing, it lists the children by search instead.
HRESULT DirectorySession::Children(const std::wstring& dn, std::vector<Child>* out) const {
  QMX_ENTRY_NAMED("DirectorySession::Children");
  out->clear();
  if (FAILED(com_)) return com_;
  ComPtr<IADsContainer> container;
  HRESULT hr = Bind(dn, IID_IADsContainer, container.put_void());
  if (NotImplemented(hr)) {
    TraceRouteSwitch(kRouteEnumerate, hr);
    return ChildrenBySearch(dn, out);
  }
  if (FAILED(hr)) {
    QMX_ERROR("ADsGetObject() failed with errorcode = %d", static_cast<int>(GetLastError()));
    return hr;
  }
  IEnumVARIANT* raw = nullptr;
  hr = ADsBuildEnumerator(container.get(), &raw);
  // The raw pointer is wrapped before hr is checked, so an enumerator that was returned is freed
  // on every path.
  AdsEnumerator enumerator(raw);
  if (NotImplemented(hr)) {
    TraceRouteSwitch(kRouteEnumerate, hr);
    return ChildrenBySearch(dn, out);
  }
  if (FAILED(hr) || !enumerator) {
    QMX_ERROR("ADsBuildEnumerator() failed with errorcode = %d", static_cast<int>(GetLastError()));
    return FAILED(hr) ? hr : E_FAIL;
  }
  for (;;) {
    Variant element;
    ULONG fetched = 0;
    hr = ADsEnumerateNext(enumerator.get(), 1, element.get(), &fetched);
    // A failure or an empty fetch ends the listing, and the children gathered so far are returned
    // with S_OK.
    if (FAILED(hr) || fetched != 1) break;
    if (V_VT(element.get()) != VT_DISPATCH || !V_DISPATCH(element.get())) continue;
    ComPtr<IADs> child;
    if (FAILED(V_DISPATCH(element.get())->QueryInterface(IID_IADs, child.put_void()))) continue;
    Bstr path, cls, name;
    // A child without an ADsPath is skipped. Failures of get_Class and get_Name are ignored, so
    // className or rdn can be empty. Here rdn is the provider's Name, not the DN prefix used by
    // the search route.
    if (FAILED(child->get_ADsPath(path.put()))) continue;
    child->get_Class(cls.put());
    child->get_Name(name.put());
    Child c;
    c.dn = DnOfPath(path.str());
    c.className = cls.str();
    c.rdn = name.str();
    out->push_back(std::move(c));
  }
  return S_OK;
}

}  // namespace qmx::ad

using qmx::ad::DirectorySession;
using qmx::ad::Prefs;
using qmx::ad::SearchResult;
using qmx::ad::Step;

// Builds its own session and searches the configuration naming context for filter, asking only for
// distinguishedName. The first DN found is copied into out, cut to size by snprintf. A failure is
// returned as the HRESULT cast to long.
long getRequiredClassDN(void* context, const char* filter, char* out, size_t size) {
  QMX_ENTRY();
  DirectorySession session;
  if (FAILED(session.comResult())) QMX_RETURN(static_cast<long>(session.comResult()));
  static const std::vector<std::wstring> kAttributes = {L"distinguishedName"};
  SearchResult r = session.Search(Prefs::Paged, qmx::ToWide(filter ? filter : ""), &kAttributes);
  // Each failing step is traced in its own words. The default case covers the FirstRow step.
  switch (r.failed) {
    case Step::None:
      break;
    case Step::OpenRootDSE:
    case Step::BindSearch:
      QMX_ERROR("\nADsGetObject() failed with errorcode = %d", static_cast<int>(GetLastError()));
      break;
    case Step::ReadContext:
      QMX_ERROR("\nIADs Get() failed with errorcode = %d", static_cast<int>(r.hr));
      break;
    case Step::Preferences:
      QMX_ERROR("\nIDirectorySearch's SetSearchPreference() failed with errorcode = %d",
                static_cast<int>(r.hr));
      break;
    case Step::Execute:
      std::printf("\nExecuteSearch failed");
      std::fflush(stdout);
      break;
    default:
      QMX_ERROR("\nIDirectorySearch's GetFirstRow() failed with errorcode = %d",
                static_cast<int>(r.hr));
      break;
  }
  // A search that failed but still gave rows carries on with those rows.
  if (r.failed != Step::None && r.rows.empty()) {
    qmx::ad::TraceAdsError("getRequiredClassDN", r.hr);
    QMX_RETURN(static_cast<long>(r.hr));
  }
  for (const qmx::ad::Row& row : r.rows) {
    if (const qmx::ad::Value* dn = row.Find(L"distinguishedName")) {
      // The first row that has the column decides the result: if that column has no text, the call
      // returns S_ADS_NOMORE_COLUMNS without trying later rows.
      if (dn->texts.empty()) QMX_RETURN(static_cast<long>(S_ADS_NOMORE_COLUMNS));
      std::string text = qmx::FromWide(dn->texts[0], CP_ACP);
      if (out && size) std::snprintf(out, size, "%s", text.c_str());
      QMX_RETURN(0L);
    }
  }
  // When no row has a distinguishedName, the call returns 0 and out is left as it was.
  QMX_RETURN(0L);
}

namespace {

// Upper-cases byte by byte, going through unsigned char so that bytes above 127 are valid
// arguments to toupper. Both sides of the computer-name lookup use it, which makes the match
// ignore case.
std::string UpperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The computers' dNSHostName values by upper-case name, from the domain naming context; empty
// when it cannot be read (the callers fall back to name.domain).
std::map<std::string, std::string> ComputerDnsNames(const DirectorySession& session) {
  // Reads the default naming context, then searches it for computers that have a dNSHostName.
  QMX_ENTRY_NAMED("ComputerDnsNames");
  std::map<std::string, std::string> names;
  std::wstring base;
  HRESULT hr = session.NamingContext(L"defaultNamingContext", &base);
  if (FAILED(hr)) {
    qmx::ad::TraceAdsError("ComputerDnsNames", hr);
    return names;
  }
  static const std::vector<std::wstring> kAttributes = {L"name", L"dNSHostName"};
  SearchResult r = session.Search(Prefs::Paged, L"(&(objectClass=computer)(dNSHostName=*))", &kAttributes, &base);
  // A search cut short is traced, but the rows it did return are still used.
  if (r.failed != Step::None) qmx::ad::TraceAdsError("ComputerDnsNames", r.hr);
  for (const qmx::ad::Row& row : r.rows) {
    const qmx::ad::Value* name = row.Find(L"name");
    const qmx::ad::Value* dns = row.Find(L"dNSHostName");
    if (!name || name->texts.empty() || !dns || dns->texts.empty()) continue;
    // When two rows share a name after upper-casing, the later row's host name replaces the
    // earlier one.
    names[UpperCase(qmx::FromWide(name->texts[0], CP_UTF8))] = qmx::FromWide(dns->texts[0], CP_UTF8);
  }
  return names;
}

// Each record's host: its networkAddress name, else its computer's, else name.domain. The
// computers are searched only when some server has no networkAddress name.
void AddHostNames(const DirectorySession& session, const std::vector<std::string>& networkDns,
                  std::vector<ServerRoleRecord>* records) {
  // Gives each record a host name. When there is a network name for every record and none of them
  // is empty, the computer search is not run.
  QMX_ENTRY_NAMED("AddHostNames");
  // A name holding ";" splits into more records than rows: then no row's name can be trusted.
  const bool matched = networkDns.size() == records->size();
  if (!matched)
    QMX_ERROR("AddHostNames: %d servers but %d records; their network addresses are not used",
              static_cast<int>(networkDns.size()), static_cast<int>(records->size()));
  bool missing = !matched;
  // When the counts differ, missing is already true, so the loop is skipped and the computer names
  // are always fetched.
  for (size_t i = 0; matched && i < networkDns.size(); ++i) missing = missing || networkDns[i].empty();
  std::map<std::string, std::string> computers;
  if (missing) computers = ComputerDnsNames(session);
  for (size_t i = 0; i < records->size(); ++i) {
    ServerRoleRecord& rec = (*records)[i];
    auto computer = computers.find(UpperCase(rec.server));
    // Unless the counts match, an empty network name is passed, so only the computer name or
    // name.domain can be chosen.
    rec.host = qmx::ad::ServerHostName(matched ? networkDns[i] : std::string(),
                                       computer == computers.end() ? std::string() : computer->second,
                                       rec.server, rec.domain);
    QMX_FLOW("AddHostNames: %s is reached as %s", rec.server.c_str(), rec.host.c_str());
  }
}

// The servers as discovery targets of the monitoring server: a new list replaces the old whole.
void PublishTargets(const std::vector<ServerRoleRecord>& records) {
  // Each record becomes one target, keyed by its host, with labels for its role text and its
  // domain.
  QMX_ENTRY_NAMED("PublishTargets");
  std::vector<pxr::DiscoveryTarget> targets;
  for (const ServerRoleRecord& r : records)
    targets.push_back(pxr::DiscoveryTarget{r.host, {{"qmx_roles", r.role}, {"domain", r.domain}}});
  pxr::SetDiscoveryTargets(std::move(targets));
}

}  // namespace

// Collects the Exchange servers and their roles from the configuration naming context. It returns
// the records and sets *count to their number, or returns an empty list with *count left at 0.
std::vector<ServerRoleRecord> GetServerRolesActiveDirectoryData(void* context, int* count) {
  QMX_ENTRY();
  *count = 0;
  const char* domainSetting = BSS1_GetEnv("QMX_EXCH_DOMAIN", 0);
  // Stored unchanged in each record as its domain; empty when the setting is absent.
  const std::string domain = domainSetting ? domainSetting : "";
  DirectorySession session;
  QMX_FLOW("DEBUG: Work string returned : %s", domain.c_str());
  QMX_FLOW("ADS path assinged value...calling ADsOpenObject");
  // A null attribute list fetches every attribute. Standard preferences set no page size, only the
  // limits chosen in SearchAt.
  SearchResult r = session.Search(Prefs::Standard, L"(objectClass=msExchExchangeServer)", nullptr);
  // Reached only when the search failed before giving any row.
  if (r.failed != Step::None && r.rows.empty()) {
    switch (r.failed) {
      case Step::Com:
      case Step::OpenRootDSE:
        QMX_ERROR("-----> ADS Open rootDSE failed <-----");
        break;
      case Step::ReadContext:
        QMX_ERROR("-----> ADS Reading configurationNamingContext failed <-----");
        break;
      case Step::Preferences:
        QMX_ERROR("-----> ADS search setup failed <-----");
        break;
      case Step::FirstRow:
        QMX_ERROR("-----> ADS Get First Row failed <-----");
        break;
      default:  // the bind of the search path and the execute step trace only the code
        break;
    }
    qmx::ad::TraceAdsError("GetServerRolesActiveDirectoryData", r.hr);
    return std::vector<ServerRoleRecord>();
  }
  QMX_FLOW("DEBUG: ADsOpenObject done");
  QMX_FLOW("DEBUG: calling SetSearchPreference");
  QMX_FLOW("DEBUG: SetSearchPreference Done");
  QMX_FLOW("DEBUG: ExecuteSearch Done");
  // Reached when rows were read before the failure.
  if (r.failed != Step::None) {
    // A search cut off after some rows (the server went away): a partial server list would
    // replace the complete topology file, so the round reports nothing and the file stays.
    qmx::ad::TraceAdsError("GetServerRolesActiveDirectoryData", r.hr);
    QMX_ERROR("GetServerRolesActiveDirectoryData: the search ended early after %d rows; none used",
              static_cast<int>(r.rows.size()));
    return std::vector<ServerRoleRecord>();
  }
  if (r.rows.empty()) {
    QMX_ERROR("GetServerRolesActiveDirectoryData: ExecuteSearch returned no data found, 0x%x:",
              static_cast<unsigned>(r.hr));
    return std::vector<ServerRoleRecord>();
  }
  // Each row gives name, domain and role in that order, whatever order the directory gives the
  // columns in.
  std::string list;
  std::vector<std::string> networkDns;  // of each server the list names, in its order
  for (const qmx::ad::Row& row : r.rows) {
    const qmx::ad::Value* name = row.Find(L"name");
    const qmx::ad::Value* roles = row.Find(L"msExchCurrentServerRoles");
    // A column error is traced, but the columns read from this row are still used.
    if (FAILED(row.columnError)) {
      QMX_ERROR("-----> ADS Get Column failed <-----");
      qmx::ad::TraceAdsError("GetServerRolesActiveDirectoryData", row.columnError);
    }
    // A row without a name adds nothing to list or to networkDns, which keeps the two in step.
    if (!name || name->texts.empty()) continue;
    std::string role;
    long long value = 0;
    if (roles && roles->FirstInteger(&value)) {
      role = qmx::ad::RoleText(value);
    } else if (roles) {
      QMX_ERROR("GetServerRolesActiveDirectoryData: msExchCurrentServerRoles is not an integer");
    }
    list += qmx::FromWide(name->texts[0], CP_ACP) + ";" + domain + ";" + role + ";";
    QMX_FLOW("Data %s", list.c_str());
    std::vector<std::string> addresses;
    if (const qmx::ad::Value* a = row.Find(L"networkAddress"))
      for (const std::wstring& t : a->texts) addresses.push_back(qmx::FromWide(t, CP_UTF8));
    // One entry is added for each listed server, even when it has no network address, so the index
    // i in AddHostNames refers to the same server.
    networkDns.push_back(qmx::ad::NetworkAddressDnsName(addresses));
  }
  // The joined text is split back into records. When the split gives a different count,
  // AddHostNames leaves the network names unused.
  std::vector<ServerRoleRecord> records = qmx::ad::SplitRoleList(list);
  AddHostNames(session, networkDns, &records);
  QMX_FLOW("Number of Machines: %d", static_cast<int>(records.size()));
  *count = static_cast<int>(records.size());
  return records;
}

// Replaces topology_details.log in the directory as a whole. It returns 0, or the GetLastError
// code read straight after the replace failed.
DWORD WriteTopologyFile(const std::string& directory, const std::vector<ServerRoleRecord>& records) {
  QMX_ENTRY();
  const std::string path = directory + "\\topology_details.log";
  QMX_STATE("Creating Topology detail file: %s", path.c_str());
  const DWORD e = qmx::ReplaceFileText(path, qmx::ad::FormatTopology(records)) ? 0 : GetLastError();
  if (e) QMX_ERROR("Topology detail file not replaced: %s, error %lu", path.c_str(), e);
  QMX_RETURN(e);
}

// Runs one collection. The file and the discovery targets change only when at least one server was
// found.
int TopologyRound(const std::string& directory) {
  QMX_ENTRY();
  int count = 0;
  std::vector<ServerRoleRecord> records = GetServerRolesActiveDirectoryData(nullptr, &count);
  // A round that finds no server keeps the previous file.
  if (count > 0) {
    WriteTopologyFile(directory, records);
    PublishTargets(records);
  }
  QMX_RETURN(count);
}

// An interval below 1 means topology collection is not set up; the call then returns 0 without
// collecting. Otherwise it runs TopologyRound at each interval through RepeatCollection and
// returns 1 once that returns.
int GetRoleBasedActiveDirectoryDataEx(void* context) {
  QMX_ENTRY();
  const char* logPath = BSS1_GetEnv("VORTA_LOG_PATH", 0);
  const long interval = qmx::ad::TopologyInterval(BSS1_GetEnv("QMX_TOPOLOGY_INTERVAL", 0));
  if (interval < 1) {
    QMX_ERROR("Environment variables is not set for Topology data collection");
    QMX_RETURN(0);
  }
  // An unset log path gives an empty directory, so the file path becomes "\topology_details.log".
  const std::string directory = logPath ? logPath : "";
  qmx::RepeatCollection(qmx_trace, interval,
                        {"Entering wait period between attempts to gather Topology details : %d",
                         "Sleep interval %ul expired. Gather mailbox details",
                         "Role Base Topology: Sleep interval expired. Gather Topology data : %ld"},
                        [&] { TopologyRound(directory); });
  QMX_RETURN(1);
}

// Has the unsigned __stdcall signature that _beginthreadex expects, and hands the collection loop
// to RunCollectionThread.
unsigned __stdcall TopologyThread(void*) {
  QMX_ENTRY();
  QMX_RETURN(qmx::RunCollectionThread(qmx_trace, "TopologyThread", "TopologyThread",
                                      GetRoleBasedActiveDirectoryDataEx));
}
