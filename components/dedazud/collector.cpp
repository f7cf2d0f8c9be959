#include "collector.h"

#include <pdh.h>
#include <pdhmsg.h>
#include <winperf.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "counter_set.h"
#include "qmxtrace.h"
#include "sample_layout.h"
#include "win_text.h"

namespace dedazud {

namespace {

// Counters are removed from their query and queries closed when these go out of scope.
struct CounterHandle {
  PDH_HCOUNTER h = nullptr;
  CounterHandle() = default;
  explicit CounterHandle(PDH_HCOUNTER c) : h(c) {}
  CounterHandle(CounterHandle&& o) noexcept : h(o.h) { o.h = nullptr; }
  CounterHandle& operator=(CounterHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h = o.h;
      o.h = nullptr;
    }
    return *this;
  }
  ~CounterHandle() { reset(); }
  void reset() {
    if (h) PdhRemoveCounter(h);
    h = nullptr;
  }
};

struct QueryHandle {
  PDH_HQUERY h = nullptr;
  QueryHandle() = default;
  QueryHandle(const QueryHandle&) = delete;
  QueryHandle& operator=(const QueryHandle&) = delete;
  ~QueryHandle() { reset(); }
  void reset() {
    if (h) PdhCloseQuery(h);
    h = nullptr;
  }
};

// Where a field's counter stands. A counter that could not be added (not on this server) is tried
// again now and then: a counter set may be installed while the agent runs.
struct FieldCounter {
  CounterHandle counter;
  bool reported = false;  // its failure to be added has been traced
};

// One counter array as read this round: the item buffer of PDH and its items.
struct ArrayRead {
  std::vector<ULONGLONG> buffer;  // 8-byte aligned, as the items' values need
  DWORD count = 0;
  const PDH_FMT_COUNTERVALUE_ITEM_W* items() const {
    return reinterpret_cast<const PDH_FMT_COUNTERVALUE_ITEM_W*>(buffer.data());
  }
};

}  // namespace

// One published round of a sample: its rows back to back.
struct Round {
  ULONG rows = 0;
  std::vector<uint8_t> bytes;
};

namespace {

using qmx::FromWide;
using qmx::ToWide;

bool LoadFromExecutable(unsigned id, std::string* text) {
  QMX_ENTRY();
  // The agent's definitions live in the string table of the executable, not of this DLL. A string
  // that fills the buffer may have been cut, so it counts as unreadable; the agent's own limit
  // is 4095 characters, which this buffer holds whole.
  char buf[8192];
  int n = LoadStringA(GetModuleHandleA(nullptr), id, buf, sizeof buf);
  if (n <= 0 || n >= static_cast<int>(sizeof buf) - 1) QMX_RETURN(false);
  text->assign(buf, static_cast<size_t>(n));
  QMX_RETURN(true);
}

std::string Hex(unsigned long v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08lx", v);
  return b;
}

// Two-call read of a counter's values for all its instances. The buffer is kept between rounds,
// so a round whose instances fit makes one call. A short buffer's reported size cannot be relied
// on, so the size is asked again with an empty one.
PDH_STATUS ReadArray(PDH_HCOUNTER h, DWORD format, ArrayRead* out) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(out->buffer.size() * sizeof(ULONGLONG));
    out->count = 0;
    PDH_STATUS st = PdhGetFormattedCounterArrayW(
        h, format, &size, &out->count,
        size ? reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(out->buffer.data()) : nullptr);
    if (st != static_cast<PDH_STATUS>(PDH_MORE_DATA)) {
      if (st != ERROR_SUCCESS) out->count = 0;
      return st;
    }
    if (!out->buffer.empty()) {
      size = 0;
      st = PdhGetFormattedCounterArrayW(h, format, &size, &out->count, nullptr);
      if (st != static_cast<PDH_STATUS>(PDH_MORE_DATA)) {
        out->count = 0;
        return st == ERROR_SUCCESS ? static_cast<PDH_STATUS>(PDH_INVALID_DATA) : st;
      }
    }
    // Some room to spare for instances that appear before the next call.
    out->buffer.assign(size / sizeof(ULONGLONG) + 1 + size / 32, 0);
  }
  out->count = 0;
  return PDH_MORE_DATA;
}

bool Valid(const PDH_FMT_COUNTERVALUE& v) {
  return v.CStatus == PDH_CSTATUS_VALID_DATA || v.CStatus == PDH_CSTATUS_NEW_DATA;
}

// 64-bit counters with scale 1 (file times) are read as 64-bit integers: doubles would lose
// their low digits.
bool ReadsLarge(const qmx::CounterField& f) { return f.size == 8 && f.scale == 1.0; }

}  // namespace

struct Sample {
  ULONGLONG handle = 0;
  ULONG definitionId = 0;
  qmx::CounterSetDefinition def;
  std::vector<HeaderField> header;
  std::wstring object;
  std::vector<std::wstring> counterNames;  // per field, wide; empty for text fields
  bool multi = false;

  // Shared with the callers; guarded by mu.
  std::mutex mu;
  std::map<std::string, std::string> fixed;  // header column -> value
  std::shared_ptr<const Round> current = std::make_shared<Round>();
  std::map<DWORD, std::pair<std::shared_ptr<const Round>, int>> pins;  // thread -> locked round

  // Collection state: the collection thread's alone (or the caller of CollectRound while no thread
  // runs). The query is declared before the counters so that they go first.
  QueryHandle query;
  std::vector<FieldCounter> counters;  // per field; no counter for text fields
  std::vector<ArrayRead> reads;        // per field, kept for their buffers
  unsigned roundsToRetry = 0;          // until counters that could not be added are tried again
  bool objectMissing = false;
  unsigned collections = 0;
  ULONGLONG catchUpAt = 0;
  ULONG sampleNo = 0;

  void Publish(std::shared_ptr<const Round> round) {
    std::lock_guard<std::mutex> lock(mu);
    current = std::move(round);
  }
  std::shared_ptr<const Round> View() {  // caller holds mu
    auto it = pins.find(GetCurrentThreadId());
    return it != pins.end() ? it->second.first : current;
  }
};

namespace {

constexpr unsigned kRetryRounds = 10;

// One counter per field for all the object's instances, added by its English name so that a
// server in any language finds it: "\Object(*)\Counter", or "\Object\Counter" for an object
// without instances. PDH follows the instances of a wildcard at every collection. Returns how
// many fields have a counter.
size_t AddCounters(Sample& s) {
  QMX_ENTRY();
  s.counters.resize(s.def.fields.size());
  s.reads.resize(s.def.fields.size());
  size_t have = 0;
  for (size_t k = 0; k < s.def.fields.size(); ++k) {
    FieldCounter& fc = s.counters[k];
    if (s.counterNames[k].empty()) continue;
    if (fc.counter.h) {
      ++have;
      continue;
    }
    std::wstring path = L"\\" + s.object + (s.multi ? L"(*)" : L"") + L"\\" + s.counterNames[k];
    PDH_HCOUNTER h = nullptr;
    PDH_STATUS st = PdhAddEnglishCounterW(s.query.h, path.c_str(), 0, &h);
    if (st == ERROR_SUCCESS) {
      fc.counter = CounterHandle(h);
      ++have;
    } else if (st == static_cast<PDH_STATUS>(PDH_CSTATUS_NO_OBJECT)) {
      break;  // the object is not there: its other counters would fail alike
    } else if (!fc.reported) {
      fc.reported = true;
      QMX_STATE("Collector::AddCounters: definition %lu: counter \"%s\" not available (%s)",
                s.definitionId, s.def.fields[k].name.c_str(), Hex(st).c_str());
    }
  }
  QMX_RETURN(have);
}

void PutField(const qmx::CounterField& f, const std::string& instance, const PDH_FMT_COUNTERVALUE* v,
              uint8_t* at) {
  if (f.type != qmx::CS_INTEGER) {
    if (f.isInstance()) PutText(at, f.size, instance, f.type == qmx::CS_UTF8);
    return;
  }
  if (v && Valid(*v)) {
    if (ReadsLarge(f)) {
      PutInteger(at, f.size, v->largeValue);
      return;
    }
    bool marker = false;
    int64_t n = ScaleToInteger(v->doubleValue, f.scale, f.size, &marker);
    if (!marker) {
      PutInteger(at, f.size, n);
      return;
    }
  }
  PutMarker(at, f.size);
}

// One round of one sample: collect, read every field's counter array, one row per instance in
// PDH's order, publish. Instances that share a name keep a row each: the second and later ones
// are told apart by PDH's "#n" suffix (PDH lists them under the same name, so the suffix is added
// here when the array repeats a name).
ULONG CollectSample(Sample& s, const std::string& timestamp) {
  QMX_ENTRY();
  ++s.collections;
  ++s.sampleNo;
  if (!s.query.h) {
    PDH_STATUS st = PdhOpenQueryW(nullptr, 0, &s.query.h);
    if (st != ERROR_SUCCESS) {
      s.query.h = nullptr;
      QMX_ERROR("Collector::CollectSample: PdhOpenQuery failed with %s", Hex(st).c_str());
    }
  }
  size_t have = 0;
  if (s.query.h) {
    // Counters missing while others are there (not on this release) are tried again now and then;
    // while the object has none at all, every round, so that rows come as soon as it appears.
    bool complete = !s.counters.empty();
    for (size_t k = 0; k < s.counters.size() && complete; ++k)
      complete = s.counterNames[k].empty() || s.counters[k].counter.h;
    bool none = true;
    for (const FieldCounter& fc : s.counters) none = none && !fc.counter.h;
    if (s.counters.empty() || none || (!complete && s.roundsToRetry == 0)) {
      have = AddCounters(s);
      s.roundsToRetry = kRetryRounds;
    } else {
      for (const FieldCounter& fc : s.counters) have += fc.counter.h ? 1 : 0;
      if (!complete) --s.roundsToRetry;
    }
  }
  const size_t fields = s.def.fields.size();
  std::vector<std::wstring> names;            // one per row
  std::vector<PDH_FMT_COUNTERVALUE> values;  // row r, field k at r * fields + k
  bool anyRead = false;
  if (have) {
    PDH_STATUS st = PdhCollectQueryData(s.query.h);
    if (st != ERROR_SUCCESS && st != static_cast<PDH_STATUS>(PDH_NO_DATA))
      QMX_ERROR("Collector::CollectSample: PdhCollectQueryData for \"%s\" failed with %s",
                s.def.object.c_str(), Hex(st).c_str());
    PDH_FMT_COUNTERVALUE absent{};
    absent.CStatus = PDH_CSTATUS_NO_INSTANCE;
    std::unordered_map<std::wstring, size_t> rowOf;
    std::unordered_map<std::wstring, unsigned> seen;
    for (size_t k = 0; k < fields; ++k) {
      PDH_HCOUNTER h = s.counters[k].counter.h;
      if (!h) continue;
      ArrayRead& read = s.reads[k];
      const DWORD format = (ReadsLarge(s.def.fields[k]) ? PDH_FMT_LARGE : PDH_FMT_DOUBLE) | PDH_FMT_NOCAP100;
      if (ReadArray(h, format, &read) != ERROR_SUCCESS) continue;
      anyRead = true;
      seen.clear();
      for (DWORD i = 0; i < read.count; ++i) {
        const PDH_FMT_COUNTERVALUE_ITEM_W& item = read.items()[i];
        std::wstring name = s.multi && item.szName ? item.szName : L"";
        if (s.multi) {
          unsigned n = seen[name]++;
          if (n) name += L"#" + std::to_wstring(n);
        } else if (i > 0) {
          break;  // an object without instances has one row
        }
        auto it = rowOf.find(name);
        size_t r;
        if (it != rowOf.end()) {
          r = it->second;
        } else {
          r = names.size();
          rowOf.emplace(name, r);
          names.push_back(name);
          values.resize(values.size() + fields, absent);
        }
        values[r * fields + k] = item.FmtValue;
      }
    }
  }
  const bool missing = !anyRead;
  if (missing && !s.objectMissing)
    QMX_ERROR("Collector::CollectSample: performance object \"%s\" of definition %lu not available; "
              "no rows until it appears",
              s.def.object.c_str(), s.definitionId);
  else if (!missing && s.objectMissing)
    QMX_FLOW("Collector::CollectSample: performance object \"%s\" available again", s.def.object.c_str());
  s.objectMissing = missing;

  auto round = std::make_shared<Round>();
  const size_t rowSize = static_cast<size_t>(s.def.rowSize);
  round->rows = static_cast<ULONG>(names.size());
  round->bytes.assign(rowSize * names.size(), 0);
  std::map<std::string, std::string> fixed;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    fixed = s.fixed;
  }
  for (size_t r = 0; r < names.size(); ++r) {
    uint8_t* row = round->bytes.data() + r * rowSize;
    for (const HeaderField& h : s.header) {
      auto fx = fixed.find(h.name);
      if (fx != fixed.end()) PutText(row + h.offset, h.width, fx->second, false);
      else if (h.role == HDR_SAMPLE) PutInteger(row + h.offset, h.width, s.sampleNo);
      else if (h.role == HDR_ROW) PutInteger(row + h.offset, h.width, static_cast<int64_t>(r + 1));
      else if (h.role == HDR_TIMESTAMP) PutText(row + h.offset, h.width, timestamp, false);
    }
    std::string utf8, ansi;
    for (size_t k = 0; k < fields; ++k) {
      const qmx::CounterField& f = s.def.fields[k];
      const std::string* text = nullptr;
      if (f.isInstance()) {
        std::string& t = f.type == qmx::CS_UTF8 ? utf8 : ansi;
        if (t.empty()) t = FromWide(names[r], f.type == qmx::CS_UTF8 ? CP_UTF8 : CP_ACP);
        text = &t;
      }
      PutField(f, text ? *text : std::string(), &values[r * fields + k], row + f.offset);
    }
  }
  ULONG rows = round->rows;
  s.Publish(std::move(round));
  QMX_RETURN(rows);
}

std::string NowTimestamp() {
  QMX_ENTRY();
  SYSTEMTIME t;
  GetLocalTime(&t);
  return RowTimestamp(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

}  // namespace

Collector::Collector() : Collector(LoadFromExecutable) {}

Collector::Collector(StringLoader loader) : loader_(std::move(loader)) {
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wakeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

Collector::~Collector() {
  Terminate();
  if (stopEvent_) CloseHandle(stopEvent_);
  if (wakeEvent_) CloseHandle(wakeEvent_);
}

std::shared_ptr<Sample> Collector::Find(ULONGLONG handle) {
  std::lock_guard<std::mutex> lock(samplesMu_);
  auto it = samples_.find(handle);
  return it == samples_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Sample>> Collector::AllSamples() {
  std::lock_guard<std::mutex> lock(samplesMu_);
  std::vector<std::shared_ptr<Sample>> out;
  out.reserve(samples_.size());
  for (auto& kv : samples_) out.push_back(kv.second);
  return out;
}

HRESULT Collector::DescribeSample(ULONG definitionId, ULONG headerId, ULONGLONG* handle) {
  QMX_ENTRY();
  if (!handle) QMX_RETURN(E_POINTER);
  *handle = 0;
  std::string strings[5], header[3];
  for (unsigned k = 0; k < 5; ++k) {
    if (!loader_(definitionId + k, &strings[k])) {
      QMX_ERROR("Collector::DescribeSample: definition %lu: string %lu not found", definitionId,
                definitionId + k);
      QMX_RETURN(HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
    }
  }
  for (unsigned k = 0; k < 3; ++k) {
    if (headerId == 0 || !loader_(headerId + k, &header[k])) {
      QMX_ERROR("Collector::DescribeSample: row header %lu: string %lu not found", headerId, headerId + k);
      QMX_RETURN(HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
    }
  }
  auto s = std::make_shared<Sample>();
  std::string error;
  if (!qmx::ParseCounterSet(strings, &s->def, &error) ||
      !ParseRowHeader(header[0], header[1], header[2], &s->header, &error) ||
      !CheckLayout(s->def, s->header, &error)) {
    QMX_ERROR("Collector::DescribeSample: definition %lu unusable: %s", definitionId, error.c_str());
    QMX_RETURN(HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  }
  s->definitionId = definitionId;
  s->object = ToWide(s->def.object);
  s->multi = s->def.multiInstance();
  for (const qmx::CounterField& f : s->def.fields)
    s->counterNames.push_back(f.type == qmx::CS_INTEGER ? ToWide(f.name) : std::wstring());
  {
    std::lock_guard<std::mutex> lock(samplesMu_);
    s->handle = nextHandle_++;
    samples_.emplace(s->handle, s);
  }
  *handle = s->handle;
  QMX_FLOW("Collector::DescribeSample: definition %lu (\"%s\", %d fields, %d bytes a row) is sample %llu",
           definitionId, s->def.object.c_str(), s->def.fieldCount, s->def.rowSize, s->handle);
  SetEvent(wakeEvent_);  // a running thread primes it at once
  QMX_RETURN(S_OK);
}

HRESULT Collector::DescribeFixedData(ULONGLONG handle, const char* column, const char* value, ULONG width) {
  QMX_ENTRY();
  std::shared_ptr<Sample> s = Find(handle);
  if (!s) QMX_RETURN(E_HANDLE);
  if (!column) QMX_RETURN(E_POINTER);
  const HeaderField* field = nullptr;
  for (const HeaderField& h : s->header)
    if (h.name == column) field = &h;
  if (!field) {
    QMX_ERROR("Collector::DescribeFixedData: sample %llu has no header column \"%s\"", handle, column);
    QMX_RETURN(E_INVALIDARG);
  }
  std::string v = value ? std::string(value, strnlen(value, std::min<ULONG>(width, field->width))) : std::string();
  std::lock_guard<std::mutex> lock(s->mu);
  s->fixed[field->name] = v;
  // A round published before the value arrived gets it too.
  if (s->current->rows) {
    auto patched = std::make_shared<Round>(*s->current);
    for (ULONG r = 0; r < patched->rows; ++r)
      PutText(patched->bytes.data() + static_cast<size_t>(r) * s->def.rowSize + field->offset, field->width, v,
              false);
    s->current = patched;
  }
  QMX_RETURN(S_OK);
}

HRESULT Collector::Lock(ULONGLONG handle, ULONG operation) {
  QMX_ENTRY();
  std::shared_ptr<Sample> s = Find(handle);
  if (!s) QMX_RETURN(E_HANDLE);
  std::lock_guard<std::mutex> lock(s->mu);
  DWORD tid = GetCurrentThreadId();
  auto it = s->pins.find(tid);
  if (operation == 1) {
    // The locking thread keeps the round that was current until it unlocks; the collection
    // thread publishes newer rounds meanwhile without waiting for it.
    if (it != s->pins.end()) ++it->second.second;
    else s->pins.emplace(tid, std::make_pair(s->current, 1));
    QMX_RETURN(S_OK);
  }
  if (operation == 2) {
    if (it == s->pins.end()) QMX_RETURN(HRESULT_FROM_WIN32(ERROR_NOT_LOCKED));
    if (--it->second.second == 0) s->pins.erase(it);
    QMX_RETURN(S_OK);
  }
  QMX_RETURN(E_INVALIDARG);
}

HRESULT Collector::Rows(ULONGLONG handle, ULONG* rows) {
  QMX_ENTRY();
  if (!rows) QMX_RETURN(E_POINTER);
  std::shared_ptr<Sample> s = Find(handle);
  if (!s) QMX_RETURN(E_HANDLE);
  std::lock_guard<std::mutex> lock(s->mu);
  *rows = s->View()->rows;
  QMX_RETURN(S_OK);
}

HRESULT Collector::ReadableRound(ULONGLONG handle, ULONG* written, std::shared_ptr<Sample>* sample,
                                 std::shared_ptr<const Round>* round) {
  if (!written) return E_POINTER;
  *written = 0;
  *sample = Find(handle);
  if (!*sample) return E_HANDLE;
  std::lock_guard<std::mutex> lock((*sample)->mu);
  *round = (*sample)->View();
  return S_OK;
}

HRESULT Collector::Data(ULONGLONG handle, ULONG bufferSize, ULONG* written, BYTE* buffer) {
  QMX_ENTRY();
  std::shared_ptr<Sample> s;
  std::shared_ptr<const Round> view;
  const HRESULT found = ReadableRound(handle, written, &s, &view);
  if (FAILED(found)) QMX_RETURN(found);
  ULONG rowSize = static_cast<ULONG>(s->def.rowSize);
  ULONG fit = std::min<ULONG>(view->rows, bufferSize / rowSize);
  if (fit && !buffer) QMX_RETURN(E_POINTER);
  if (fit) memcpy(buffer, view->bytes.data(), static_cast<size_t>(fit) * rowSize);
  *written = fit * rowSize;
  // Only whole rows are handed over; S_FALSE says that some did not fit.
  QMX_RETURN(fit < view->rows ? S_FALSE : S_OK);
}

HRESULT Collector::Copy(ULONGLONG handle, ULONG bufferSize, ULONG* written, BYTE* buffer) {
  QMX_ENTRY();
  std::shared_ptr<Sample> s;
  std::shared_ptr<const Round> view;
  const HRESULT found = ReadableRound(handle, written, &s, &view);
  if (FAILED(found)) QMX_RETURN(found);
  size_t need = view->bytes.size();
  if (bufferSize < need) QMX_RETURN(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  if (need && !buffer) QMX_RETURN(E_POINTER);
  if (need) memcpy(buffer, view->bytes.data(), need);
  *written = static_cast<ULONG>(need);
  QMX_RETURN(S_OK);
}

unsigned Collector::CollectRound() {
  QMX_ENTRY();
  std::string ts = NowTimestamp();
  unsigned rows = 0;
  for (auto& s : AllSamples()) rows += CollectSample(*s, ts);
  QMX_RETURN(rows);
}

void Collector::ReleaseQueries() {
  QMX_ENTRY();
  for (auto& s : AllSamples()) {
    s->counters.clear();
    s->reads.clear();
    s->query.reset();
    s->roundsToRetry = 0;
    s->collections = 0;
    s->objectMissing = false;
  }
}

// The thread's schedule: a sample never collected is collected at once (a first round, whose
// rate counters hold the marker because one collection forms no rate), then again a second later
// (rates over that second), then with all others every interval.
void Collector::ThreadMain(ULONG intervalSeconds) {
  QMX_ENTRY();
  const ULONGLONG interval = static_cast<ULONGLONG>(intervalSeconds) * 1000;
  const ULONGLONG catchUp = std::min<ULONGLONG>(1000, interval);
  ULONGLONG nextRound = GetTickCount64() + interval;
  HANDLE events[2] = {stopEvent_, wakeEvent_};
  for (;;) {
    ULONGLONG now = GetTickCount64();
    std::string ts = NowTimestamp();
    bool regular = now >= nextRound;
    unsigned collected = 0, rows = 0;
    for (auto& s : AllSamples()) {
      if (WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0) return;
      bool due = s->collections == 0 || regular || (s->collections == 1 && now >= s->catchUpAt);
      if (!due) continue;
      if (s->collections == 0) s->catchUpAt = now + catchUp;
      rows += CollectSample(*s, ts);
      ++collected;
    }
    if (collected)
      QMX_FLOW("Collector::ThreadMain: %u samples collected, %u rows, %llu ms", collected, rows,
               GetTickCount64() - now);
    if (regular) {
      nextRound += interval;
      if (nextRound <= now) nextRound = now + interval;
    }
    ULONGLONG wakeAt = nextRound;
    for (auto& s : AllSamples())
      if (s->collections == 1 && s->catchUpAt < wakeAt) wakeAt = s->catchUpAt;
    now = GetTickCount64();
    DWORD wait = wakeAt > now ? static_cast<DWORD>(std::min<ULONGLONG>(wakeAt - now, 0x7FFFFFFF)) : 0;
    if (WaitForMultipleObjects(2, events, FALSE, wait) == WAIT_OBJECT_0) return;
  }
}

HRESULT Collector::Initialize(ULONG intervalSeconds) {
  QMX_ENTRY();
  if (intervalSeconds == 0) QMX_RETURN(E_INVALIDARG);
  if (!stopEvent_ || !wakeEvent_) QMX_RETURN(E_OUTOFMEMORY);
  std::lock_guard<std::mutex> lock(controlMu_);
  if (thread_.joinable()) QMX_RETURN(S_FALSE);  // already collecting
  ResetEvent(stopEvent_);
  try {
    thread_ = std::thread(&Collector::ThreadMain, this, intervalSeconds);
  } catch (const std::exception&) {
    QMX_ERROR("Collector::Initialize: the collection thread could not be started");
    QMX_RETURN(E_OUTOFMEMORY);
  }
  QMX_FLOW("Collector::Initialize: collecting every %lu seconds", intervalSeconds);
  QMX_RETURN(S_OK);
}

HRESULT Collector::Terminate() {
  QMX_ENTRY();
  std::lock_guard<std::mutex> lock(controlMu_);
  if (thread_.joinable()) {
    SetEvent(stopEvent_);
    thread_.join();
    QMX_FLOW("Collector::Terminate: collection thread stopped");
  }
  ReleaseQueries();
  QMX_RETURN(S_OK);
}

}  // namespace dedazud
