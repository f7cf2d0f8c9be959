// The agent's own PDH readers.
#include "zrtPdh.h"

#include <algorithm>
#include <new>
#include <unordered_map>

#include "qmxtrace.h"

namespace {

// Bounds both the conversion buffer in AppendUtf8 and the finished counter path in AddSet and
// AddWildcard, so any path of 1024 or more characters is rejected rather than cut short.
constexpr size_t kPathCapacity = 1024;  // UTF-16 characters, terminator included

std::string ToUtf8(const wchar_t* text, int length) {
  // The first call only measures. Because length is an explicit count, the result has no
  // terminator. A zero length or a failed conversion gives an empty string.
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], bytes, nullptr, nullptr);
  return out;
}

// Names come back from the enumeration as UTF-8 and the caller's list is plain ASCII, so the
// path is built from UTF-8: an instance with a non-ASCII name then reads like any other.
bool AppendUtf8(std::wstring* path, const char* text) {
  // With -1 as the source length, the converted text keeps its terminator, so append stops at it.
  // A name needing more than 1024 characters makes the conversion fail, and the path is then not
  // built.
  wchar_t part[kPathCapacity];
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, part, static_cast<int>(kPathCapacity));
  if (n <= 0) return false;
  path->append(part);
  return true;
}

// Splits a double-NUL-terminated list.
template <class F>
void ForEachName(const std::vector<wchar_t>& list, F f) {
  // Stops at the empty name that ends the list, or at the buffer's end. wcsnlen is bounded by what
  // remains, so an unterminated tail is not read past. Example: L"a\0bc\0\0" gives ("a",1), then
  // ("bc",2), then stops at index 5.
  for (size_t i = 0; i < list.size() && list[i] != L'\0';) {
    size_t len = wcsnlen(&list[i], list.size() - i);
    f(&list[i], static_cast<int>(len));
    i += len + 1;
  }
}

}  // namespace

// Allocated with nothrow and value-initialised to an empty string. It may be null, which
// SetObjectName and the path builders check before use.
qmxPdhCntr::qmxPdhCntr() : objectName_(new (std::nothrow) wchar_t[kObjectNameCapacity]()) {}

qmxPdhCntr::~qmxPdhCntr() { CloseQuery(); }

bool qmxPdhCntr::OpenQuery() {
  QMX_ENTRY();
  // status_ keeps each PDH result so callers can read the last error.
  status_ = PdhOpenQueryW(nullptr, 1, query_.put());
  QMX_RETURN(status_ == ERROR_SUCCESS);
}

int qmxPdhCntr::SetObjectName(const char* name) {
  QMX_ENTRY();
  if (!objectName_ || !name) QMX_RETURN(0);
  // On a failed conversion the name is emptied below, so enumeration and paths never use a partly
  // converted name.
  int n = MultiByteToWideChar(CP_ACP, 0, name, -1, objectName_.get(), objectNameCapacity_);
  if (n <= 0) {
    objectName_[0] = L'\0';
    QMX_RETURN(0);  // longer than 511 characters: no such object
  }
  QMX_RETURN(1);
}

int qmxPdhCntr::GetInstances() {
  QMX_ENTRY();
  DWORD counterChars = 0, instanceChars = 0;
  // Asks for sizes only: with null buffers and zero sizes, PDH_MORE_DATA is the expected answer.
  // Any other status, success included, ends the call with 0.
  status_ = PdhEnumObjectItemsW(nullptr, nullptr, objectName_ ? objectName_.get() : L"", nullptr,
                                &counterChars, nullptr, &instanceChars, PERF_DETAIL_WIZARD, 0);
  if (status_ != static_cast<PDH_STATUS>(PDH_MORE_DATA)) {
    QMX_ERROR("PdhEnumObjectItems failed with 0x%x.", static_cast<unsigned>(status_));
    QMX_RETURN(0);
  }
  int result = 1;
  std::vector<wchar_t> counterList, instanceList;
  try {
    counterList.assign(counterChars, L'\0');
    // An object without instances leaves instanceList empty. A null buffer is then passed, and
    // ForEachName walks nothing.
    if (instanceChars) instanceList.assign(instanceChars, L'\0');
  } catch (const std::bad_alloc&) {
    QMX_ERROR("Unable to allocate buffers.");
    status_ = ERROR_OUTOFMEMORY;
    result = 0;
  }
  if (result) {
    status_ = PdhEnumObjectItemsW(nullptr, nullptr, objectName_.get(), counterList.data(),
                                  &counterChars, instanceChars ? instanceList.data() : nullptr,
                                  &instanceChars, PERF_DETAIL_WIZARD, 0);
    if (status_ != ERROR_SUCCESS) {
      QMX_ERROR("PdhEnumObjectItems failed with 0x%x.", static_cast<unsigned>(status_));
      result = 0;
    }
  }
  if (result) {
    bool reported = false;
    ForEachName(counterList, [&](const wchar_t* name, int len) {
      // At most kMaxCounterNames names are kept, and the overflow is reported once per call.
      if (static_cast<int>(counterNames_.size()) < kMaxCounterNames) {
        counterNames_.push_back(ToUtf8(name, len));
      } else if (!reported) {
        reported = true;
        QMX_ERROR("More than %d counters; the rest are ignored.", kMaxCounterNames);
      }
    });
    ForEachName(instanceList, [&](const wchar_t* name, int len) {
      instanceNames_.push_back(ToUtf8(name, len));
      QMX_DETAIL("Instance name : %s", instanceNames_.back().c_str());
    });
  }
  // Handles and values get one slot per enumerated counter even when enumeration failed. The set
  // layout is widened later by PrepareSets.
  counters_.assign(counterNames_.size(), nullptr);
  values_.assign(counterNames_.size(), 0.0);
  QMX_RETURN(result);
}

void qmxPdhCntr::SetCounterList(const char* const* list, int count) {
  QMX_ENTRY();
  // Only the pointer is kept, so the caller's list must outlive every set added from it. A null
  // list falls back to the enumerated counter names, and a negative count becomes 0.
  counterList_ = list;
  counterListCount_ = list ? (count > 0 ? count : 0) : 0;
}

int qmxPdhCntr::GetCounterListCount() const {
  return counterList_ ? counterListCount_ : static_cast<int>(counterNames_.size());
}

const char* qmxPdhCntr::ListEntry(int k) const {
  // No bounds check here: k must be below GetCounterListCount().
  return counterList_ ? counterList_[k] : counterNames_[static_cast<size_t>(k)].c_str();
}

const char* qmxPdhCntr::GetInstanceName(int index) const {
  if (index < 0 || index >= GetInstanceCount()) return nullptr;
  return instanceNames_[static_cast<size_t>(index)].c_str();
}

const char* qmxPdhCntr::GetCounterName(int index) const {
  if (index < 0 || index >= GetCounterNameCount()) return nullptr;
  return counterNames_[static_cast<size_t>(index)].c_str();
}

PDH_HCOUNTER qmxPdhCntr::GetCounterHandle(int k) const {
  if (k < 0 || static_cast<size_t>(k) >= counters_.size()) return nullptr;
  return counters_[static_cast<size_t>(k)];
}

// Each slot is nulled after removal, so PrepareSets and CloseQuery never remove a handle twice.
void qmxPdhCntr::RemoveCounters() {
  for (PDH_HCOUNTER& h : counters_) {
    if (h) PdhRemoveCounter(h);
    h = nullptr;
  }
}

void qmxPdhCntr::PrepareSets(int sets) {
  // Only what this call adds may be collected: earlier counters would be read for nothing.
  RemoveCounters();
  wildcard_ = false;
  // setSize_ fixes the layout: counter k of set s lives at index s*setSize_+k. Example: with 4
  // counters, set 2's counter 1 is slot 9. CollectData and GetValues rely on this even if the list
  // changes later.
  setSize_ = GetCounterListCount();
  const size_t slots = static_cast<size_t>(sets) * static_cast<size_t>(setSize_);
  // The caller's list may hold more entries than the object enumerated.
  if (counters_.size() < slots) counters_.resize(slots, nullptr);
  if (values_.size() < slots) values_.resize(slots, 0.0);
  // One added flag and one read flag per set, all cleared until AddSet and CollectData set them.
  added_.assign(static_cast<size_t>(sets), 0);
  read_.assign(static_cast<size_t>(sets), 0);
}

bool qmxPdhCntr::AddSet(QmxTrace& qmx_trace, int set, const char* instance) {
  const int count = setSize_;
  bool whole = true;
  for (int k = 0; k < count; ++k) {
    const char* counter = ListEntry(k);
    // Builds \object(instance)\counter, or \object\counter without an instance.
    std::wstring path = L"\\";
    path += objectName_ ? objectName_.get() : L"";
    bool built = true;
    if (instance) {
      path += L"(";
      built = AppendUtf8(&path, instance);
      path += L")";
    }
    path += L"\\";
    // The length is checked only once the whole path is built. A bad entry leaves its slot null,
    // the set not whole, and the remaining counters still added.
    built = built && counter && AppendUtf8(&path, counter) && path.size() < kPathCapacity;
    if (!built) {
      status_ = PDH_CSTATUS_BAD_COUNTERNAME;
      QMX_ERROR("Counter path too long: 0x%x.", static_cast<unsigned>(status_));
      whole = false;
      continue;
    }
    // English names, which a server in any language knows (validating would take local names).
    PDH_HCOUNTER& slot = counters_[static_cast<size_t>(set) * static_cast<size_t>(count) + static_cast<size_t>(k)];
    status_ = PdhAddEnglishCounterW(query_.get(), path.c_str(), 0, &slot);
    if (status_ != ERROR_SUCCESS) {
      slot = nullptr;
      QMX_ERROR("PdhAddCounter failed with 0x%x.", static_cast<unsigned>(status_));
      whole = false;
    }
  }
  // CollectData reads only sets added whole, so one failed counter costs the whole set its row.
  added_[static_cast<size_t>(set)] = whole;
  return whole;
}

int qmxPdhCntr::AddCounters(const char* instance) {
  QMX_ENTRY();
  PrepareSets(1);
  QMX_RETURN(AddSet(qmx_trace, 0, instance) ? 1 : 0);
}

// Adds one set per enumerated instance, in enumeration order. With no instances it adds one set
// with no instance part. The return value is the set count, not success; success per set is given
// by SetAdded.
int qmxPdhCntr::AddAllInstances() {
  QMX_ENTRY();
  const int instances = GetInstanceCount();
  const int sets = instances > 0 ? instances : 1;
  PrepareSets(sets);
  for (int s = 0; s < sets; ++s) AddSet(qmx_trace, s, GetInstanceName(s));
  QMX_RETURN(sets);
}

int qmxPdhCntr::AddWildcard() {
  QMX_ENTRY();
  // PrepareSets(0) grows nothing, so the counters are sized here. Slot k holds the (*) counter for
  // list entry k.
  PrepareSets(0);
  const int count = setSize_;
  if (counters_.size() < static_cast<size_t>(count)) counters_.resize(static_cast<size_t>(count), nullptr);
  wildcard_ = true;
  wildcardAdded_ = 0;
  // Emptied here and refilled by ReadWildcard from what PDH reports at collection time.
  instanceNames_.clear();
  for (int k = 0; k < count; ++k) {
    const char* counter = ListEntry(k);
    std::wstring path = L"\\";
    path += objectName_ ? objectName_.get() : L"";
    path += L"(*)\\";
    if (!counter || !AppendUtf8(&path, counter) || path.size() >= kPathCapacity) {
      status_ = PDH_CSTATUS_BAD_COUNTERNAME;
      QMX_ERROR("Counter path too long: 0x%x.", static_cast<unsigned>(status_));
      continue;
    }
    status_ = PdhAddEnglishCounterW(query_.get(), path.c_str(), 0, &counters_[static_cast<size_t>(k)]);
    if (status_ == ERROR_SUCCESS) {
      ++wildcardAdded_;
    } else {
      counters_[static_cast<size_t>(k)] = nullptr;
      QMX_ERROR("PdhAddCounter failed with 0x%x.", static_cast<unsigned>(status_));
    }
  }
  QMX_RETURN(wildcardAdded_ == count ? 1 : 0);
}

// After the collections: every counter's array, the instances in the order PDH gives them (the
// first counter that lists an instance places it), one set per instance.
void qmxPdhCntr::ReadWildcard(QmxTrace& qmx_trace, int* result) {
  const int count = setSize_;
  std::vector<std::wstring> names;
  // cells[s][k] pairs "this counter gave valid data for instance s" with its value, defaulting to
  // (false, 0).
  std::vector<std::vector<std::pair<bool, double>>> cells;  // per instance, per counter
  std::unordered_map<std::wstring, size_t> setOf;
  // Counts repeats of a name within one counter's array: the second "x" becomes "x#1" and the
  // third "x#2". It is cleared per counter, so same-named instances map to the same sets for every
  // counter.
  std::unordered_map<std::wstring, unsigned> seen;
  std::vector<ULONGLONG> buffer;
  for (int k = 0; k < count; ++k) {
    PDH_HCOUNTER h = counters_[static_cast<size_t>(k)];
    if (!h) continue;
    DWORD items = 0;
    // The first pass sends a null buffer to learn the size. The buffer is ULONGLONG so the items
    // are suitably aligned, and it is reused across counters. After four rounds of PDH_MORE_DATA
    // the counter counts as failed.
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD size = static_cast<DWORD>(buffer.size() * sizeof(ULONGLONG));
      status_ = PdhGetFormattedCounterArrayW(
          h, PDH_FMT_DOUBLE, &size, &items,
          size ? reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.data()) : nullptr);
      if (status_ != static_cast<PDH_STATUS>(PDH_MORE_DATA)) break;
      if (!buffer.empty()) {  // a short buffer's reported size is not to be relied on
        size = 0;
        if (PdhGetFormattedCounterArrayW(h, PDH_FMT_DOUBLE, &size, &items, nullptr) !=
            static_cast<PDH_STATUS>(PDH_MORE_DATA))
          break;
      }
      // Rounds up and adds a spare element. Example: 100 bytes becomes 13 elements, which is 104
      // bytes.
      buffer.assign(size / sizeof(ULONGLONG) + 1, 0);
    }
    // A failed counter leaves its cell invalid for every instance, so no set is read whole in this
    // collection.
    if (status_ != ERROR_SUCCESS) {
      QMX_ERROR("PdhGetFormattedCounterArray failed with 0x%x.", static_cast<unsigned>(status_));
      *result = 0;
      continue;
    }
    const auto* item = reinterpret_cast<const PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.data());
    seen.clear();
    for (DWORD i = 0; i < items; ++i) {
      // An instance without a name is keyed as the empty string.
      std::wstring name = item[i].szName ? item[i].szName : L"";
      unsigned n = seen[name]++;
      if (n) name += L"#" + std::to_wstring(n);
      auto it = setOf.find(name);
      if (it == setOf.end()) {
        it = setOf.emplace(name, names.size()).first;
        names.push_back(name);
        cells.emplace_back(static_cast<size_t>(count), std::make_pair(false, 0.0));
      }
      const PDH_FMT_COUNTERVALUE& v = item[i].FmtValue;
      // Any other status leaves the cell invalid, so that instance's set will not count as read.
      if (v.CStatus == PDH_CSTATUS_VALID_DATA || v.CStatus == PDH_CSTATUS_NEW_DATA)
        cells[it->second][static_cast<size_t>(k)] = std::make_pair(true, v.doubleValue);
    }
  }
  instanceNames_.clear();
  // Names go back to UTF-8 in first-seen order, which is the set order of values_, added_ and
  // read_.
  for (const std::wstring& n : names) instanceNames_.push_back(ToUtf8(n.c_str(), static_cast<int>(n.size())));
  const size_t sets = names.size();
  values_.assign(sets * static_cast<size_t>(count), 0.0);
  // Sets count as added only if every wildcard counter was added. A set is read only if each
  // counter also gave valid data for that instance; missing cells read as 0.
  added_.assign(sets, wildcardAdded_ == count ? 1 : 0);
  read_.assign(sets, 0);
  for (size_t s = 0; s < sets; ++s) {
    bool whole = added_[s] != 0;
    for (int k = 0; k < count; ++k) {
      const auto& c = cells[s][static_cast<size_t>(k)];
      values_[s * static_cast<size_t>(count) + static_cast<size_t>(k)] = c.second;
      whole = whole && c.first;
    }
    read_[s] = whole;
    if (!whole) *result = 0;
  }
}

bool qmxPdhCntr::SetAdded(int set) const {
  // Out of range, including after FreeLists or CloseQuery, is false.
  return set >= 0 && static_cast<size_t>(set) < added_.size() && added_[static_cast<size_t>(set)];
}

bool qmxPdhCntr::SetRead(int set) const {
  return set >= 0 && static_cast<size_t>(set) < read_.size() && read_[static_cast<size_t>(set)];
}

const double* qmxPdhCntr::GetValues(int set) const {
  // Set 0 and negative sets give the start of the values. Past the end gives null. Example: with
  // setSize_ 4, set 2 starts at values_[8].
  if (set <= 0) return values_.data();
  const size_t first = static_cast<size_t>(set) * static_cast<size_t>(setSize_);
  return first < values_.size() ? values_.data() + first : nullptr;
}

int qmxPdhCntr::CollectData() {
  QMX_ENTRY();
  // The sets as they were added, whatever the list has become since.
  const int count = setSize_;
  // Cleared first, so any early return below leaves every set unread.
  std::fill(read_.begin(), read_.end(), 0);
  // Nothing to read; PDH would refuse to collect a query without counters.
  if (wildcard_ && wildcardAdded_ == 0) {  // the object is not there: no instances
    instanceNames_.clear();
    added_.clear();
    read_.clear();
    // Nothing was added: success only if the list was empty, and no sets remain.
    QMX_RETURN(count == 0 ? 1 : 0);
  }
  if (count == 0) {
    // An empty list has nothing to collect; every set counts as read.
    std::fill(read_.begin(), read_.end(), 1);
    QMX_RETURN(1);
  }
  // The first pass gives the baseline, and values are formatted after the second. A zero interval
  // collects twice back to back.
  for (int pass = 0; pass < 2; ++pass) {
    // A rate is the change between two collections over the time between them: without a real
    // interval it would be formed over a few microseconds. One wait serves every set.
    if (pass == 1 && collectIntervalMs_) Sleep(collectIntervalMs_);
    status_ = PdhCollectQueryData(query_.get());
    // A wildcard counter whose object has no instances now has no data; that is no failure.
    if (status_ != ERROR_SUCCESS && !(wildcard_ && status_ == static_cast<PDH_STATUS>(PDH_NO_DATA))) {
      QMX_ERROR("PdhCollectQueryData failed with 0x%x.", static_cast<unsigned>(status_));
      // A failed wildcard collection leaves no sets, so no stale instance names or flags survive.
      if (wildcard_) {
        instanceNames_.clear();
        added_.clear();
        read_.clear();
      }
      QMX_RETURN(0);
    }
  }
  int result = 1;
  if (wildcard_) {
    ReadWildcard(qmx_trace, &result);
    QMX_RETURN(result);
  }
  for (size_t s = 0; s < added_.size(); ++s) {
    // A set that was not added whole yields no row: reading the rest of it is wasted.
    if (!added_[s]) {
      result = 0;
      continue;
    }
    bool whole = true;
    for (int k = 0; k < count; ++k) {
      const size_t i = s * static_cast<size_t>(count) + static_cast<size_t>(k);
      // value_ is only scratch. On failure values_[i] keeps its earlier value, but the set is
      // marked unread.
      status_ = PdhGetFormattedCounterValue(counters_[i], PDH_FMT_DOUBLE, nullptr, &value_);
      if (status_ == ERROR_SUCCESS) {
        values_[i] = value_.doubleValue;
      } else {
        QMX_ERROR("PdhGetFormattedCounterValue failed with 0x%x.", static_cast<unsigned>(status_));
        whole = false;
      }
    }
    read_[s] = whole;
    if (!whole) result = 0;
  }
  QMX_RETURN(result);
}

// Releases names and values but keeps the counter handles and the open query. CollectData,
// GetValues and the flags then see no sets until new ones are added.
void qmxPdhCntr::FreeLists() {
  QMX_ENTRY();
  counterNames_.clear();
  counterNames_.shrink_to_fit();
  instanceNames_.clear();
  instanceNames_.shrink_to_fit();
  values_.clear();
  values_.shrink_to_fit();
  // No set can be read into the released values.
  added_.clear();
  read_.clear();
}

void qmxPdhCntr::CloseQuery() {
  QMX_ENTRY();
  // Counters are removed only while the query exists; the handles are forgotten in any case. The
  // destructor relies on this.
  if (query_) RemoveCounters();
  counters_.clear();
  counters_.shrink_to_fit();
  added_.clear();
  read_.clear();
  query_.reset();
}

// ---------------------------------------------------------------- PDH

PDH::PDH(const char* path) {
  QMX_ENTRY();
  // The query is opened first. slot_ is 8 zeroed bytes from GlobalAlloc holding the single counter
  // handle. The constructor ends with one collection, which gives the first logData call its
  // baseline.
  doInit();
  slot_.reset(static_cast<PDH_HCOUNTER*>(GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, 8)));
  // By its English names, which a server in any language knows.
  if (slot_ && query_ && path) {
    // Measures with the terminator included. On failure it falls back to a one-character empty
    // string.
    int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    std::wstring wide(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, path, -1, &wide[0], n);
    PdhAddEnglishCounterW(query_.get(), wide.c_str(), 0, slot_.get());
  }
  // Without an open query, status_ records PDH_INVALID_HANDLE instead of collecting.
  status_ = query_ ? PdhCollectQueryData(query_.get()) : static_cast<PDH_STATUS>(PDH_INVALID_HANDLE);
}

PDH::~PDH() {
  QMX_ENTRY();
  // The counter is removed only if it was added, before the query is closed.
  if (slot_ && *slot_) PdhRemoveCounter(*slot_);
  slot_.reset();
  query_.reset();
}

void PDH::doInit() {
  QMX_ENTRY();
  // The ANSI variant, with user data 0.
  status_ = PdhOpenQueryA(nullptr, 0, query_.put());
}

void PDH::logData(long* value) {
  QMX_ENTRY();
  current_ = slot_.get();
  // Each call collects again, so a rate is formed over the time since the constructor or the
  // previous logData. type_ receives the counter type.
  status_ = PdhCollectQueryData(query_.get());
  if (current_) status_ = PdhGetFormattedCounterValue(*current_, PDH_FMT_LONG, &type_, &value_);
  if (value) *value = value_.longValue;
}

void PDH::logData(int* value) {
  long v = 0;
  // Reads as long and narrows to int.
  logData(&v);
  if (value) *value = static_cast<int>(v);
}

void PDH::logData(float* value) {
  QMX_ENTRY();
  current_ = slot_.get();
  status_ = PdhCollectQueryData(query_.get());
  // The same collection, formatted as double and narrowed to float.
  if (current_) status_ = PdhGetFormattedCounterValue(*current_, PDH_FMT_DOUBLE, &type_, &value_);
  if (value) *value = static_cast<float>(value_.doubleValue);
}
