// Sampling scheduler and endpoint answers of the monitoring side.
#include "monitor.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "pxr_monitor.h"
#include "qmxtrace.h"

namespace pxr_http {

namespace {

// Content type of every JSON answer, set by JsonAnswer, which every error answer goes through.
const char kJson[] = "application/json";
// Content type of the Prometheus text exposition format served at /metrics.
const char kExposition[] = "text/plain; version=0.0.4; charset=utf-8";

// Help texts keyed by table name and lowercased attribute name, guarded by the mutex because the
// loader writes while sampling threads format.
struct HelpRegistry {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, MetricHelp> texts;
};

HelpRegistry& Help() {
  static HelpRegistry* r = new HelpRegistry();  // read by sampling threads up to process exit
  return *r;
}

// The discovery targets: a snapshot replaced whole, never changed once published, so an answer
// formats what it holds while the next list is being published.
using TargetList = std::vector<pxr::DiscoveryTarget>;
struct TargetRegistry {
  std::mutex mutex;
  std::shared_ptr<const TargetList> targets = std::make_shared<const TargetList>();
};

TargetRegistry& Discovery() {
  static TargetRegistry* r = new TargetRegistry();  // read by request threads up to process exit
  return *r;
}

// Copies the shared pointer under the lock so the caller can format the list after releasing it,
// even if a new list is published meanwhile.
std::shared_ptr<const TargetList> CurrentTargets() {
  std::lock_guard<std::mutex> lock(Discovery().mutex);
  return Discovery().targets;
}

// Only ASCII letters are folded; bytes outside 'A' to 'Z', including UTF-8 sequences, pass through
// unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

HttpAnswer JsonAnswer(int status, const Json& json) {
  HttpAnswer a;
  a.status = status;
  a.contentType = kJson;
  a.body = Dump(json);
  return a;
}

// Error answers carry a JSON body built by ErrorJson with the given status.
HttpAnswer Error(int status, const std::string& message) {
  return JsonAnswer(status, ErrorJson(message));
}

// Compares without stopping at the first difference: the time taken says nothing of the token.
bool SameSecret(const std::string& a, const std::string& b) {
  // A length mismatch starts diff at 1 so unequal lengths never compare equal; positions past the
  // end of b are compared against zero, so the loop still runs over all of a.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

// Wall-clock seconds since the epoch, used for the lastSuccess stamp, unlike the steady clock used
// for durations.
double Now() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// Formats a status as eight or more uppercase hex digits, so 255 becomes "0x000000FF".
std::string Hex(unsigned long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08lX", v);
  return buf;
}

}  // namespace

// The attribute is lowercased before lookup, matching SetHelp, so "Load" and "load" find the same
// entry; the table name is matched exactly. An unknown pair yields a default MetricHelp.
MetricHelp AttributeHelp(const std::string& table, const std::string& attribute) {
  std::lock_guard<std::mutex> lock(Help().mutex);
  auto it = Help().texts.find({table, Lower(attribute)});
  return it == Help().texts.end() ? MetricHelp() : it->second;
}

// A null table or attribute is ignored; a second registration for the same pair replaces the
// first.
void SetHelp(const char* table, const char* attribute, MetricHelp help) {
  if (!table || !attribute) return;
  std::lock_guard<std::mutex> lock(Help().mutex);
  Help().texts[{table, Lower(attribute)}] = std::move(help);
}

namespace {

// A table's turn: one holder at a time, taken with or without a bounded wait (lock, unlock and
// try_lock_for, as std::timed_mutex has them). Made of a mutex and a condition variable rather
// than a timed mutex: the ThreadSanitizer of the host compilers does not see the clock lock
// that timed_mutex::try_lock_for takes, and reports every turn passed on as a race.
class TableTurn {
 public:
  // Blocks until no one holds the turn; the predicate form of wait also guards against spurious
  // wakeups.
  void lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    free_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  // Returns false if the turn is still held when the wait runs out; a zero wait only takes a free
  // turn.
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!free_.wait_for(lock, wait, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  // held_ is cleared under the mutex, and one waiter is woken after the mutex is released, so the
  // woken thread can take the mutex at once.
  void unlock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace

// Everything the monitor keeps of one table.
struct Monitor::Slot {
  // Held while one of our request objects on the table exists: table code such as the sample
  // buffer of a counter-backed table is not made to serve two samples at once.
  TableTurn sampling;
  // True from the moment RunRound queues the table until a worker has finished sampling it;
  // RunRound skips the table while it is set.
  std::atomic<bool> queued{false};

  std::mutex data;
  // The manager whose request object produced layout; Layout reuses the stored layout only while
  // the table is served by this same manager.
  TableManager* describedManager = nullptr;
  TableLayout layout;
  std::string metrics;  // families of the last good sample
  SampleStats stats;
  // The rows of the latest good sample without conditions and when it began: a rows request
  // that had to wait for the table answers with them when that sample began after it came.
  bool shared = false;
  std::chrono::steady_clock::time_point sharedStart;
  std::vector<char> sharedRows;
  int sharedCount = 0;
  TableLayout sharedLayout;

  // Keeps a good sample's rows for the rows requests that wait meanwhile.
  void Share(std::chrono::steady_clock::time_point start, const pxr::Request& req,
             const TableLayout& layout) {
    // Rows are stored contiguously, so the sample's bytes are row count times row size, starting
    // at the first row.
    const size_t bytes = static_cast<size_t>(req.rowCount()) * static_cast<size_t>(req.rowSize());
    const char* first = req.row(0);
    // The copy is made before taking the data lock, so formatting readers are not held up; with no
    // first row the vector stays empty.
    std::vector<char> rows(first, first ? first + bytes : first);
    std::lock_guard<std::mutex> lock(data);
    // Two sharers can finish out of order; keeping the later start keeps the answer that is most
    // recent for the requests waiting on it.
    if (shared && sharedStart > start) return;  // a later one is there already
    shared = true;
    sharedStart = start;
    sharedRows = std::move(rows);
    sharedCount = req.rowCount();
    sharedLayout = layout;
  }
};

// Values that would stall the scheduler are clamped: zero workers would leave queued tables
// unsampled forever, and a zero interval would make the ticker run rounds back to back.
Monitor::Monitor(MonitorOptions options) : options_(std::move(options)) {
  if (options_.workers < 1) options_.workers = 1;
  if (options_.interval.count() < 1) options_.interval = std::chrono::milliseconds(1);
}

Monitor::~Monitor() { StopScheduler(); }

// Slots are made on first mention and never removed; the shared pointer keeps a slot alive for a
// queued job or a running request.
std::shared_ptr<Monitor::Slot> Monitor::SlotFor(const std::string& table) {
  std::lock_guard<std::mutex> lock(slotsMutex_);
  std::shared_ptr<Slot>& s = slots_[table];
  if (!s) {
    s = std::make_shared<Slot>();
    s->stats.table = table;
  }
  return s;
}

// Sampling threads are started under queueMutex_, so a concurrent StopScheduler sees either no
// threads or all of them; a second start while running does nothing.
void Monitor::StartScheduler(bool timedRounds) {
  QMX_ENTRY_NAMED("pxr_http::Monitor::StartScheduler");
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (started_) return;
  started_ = true;
  stopping_ = false;
  for (int i = 0; i < options_.workers; ++i) threads_.emplace_back(&Monitor::Worker, this);
  if (timedRounds) threads_.emplace_back(&Monitor::Ticker, this);
  QMX_FLOW("pxr_http::Monitor::StartScheduler: %d sampling threads, a round every %lld ms",
           options_.workers, static_cast<long long>(options_.interval.count()));
}

// The queue is cleared under the lock so workers woken by the notify find stopping_ set and exit
// without taking another job.
void Monitor::StopScheduler() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (!started_) return;
    stopping_ = true;
    queue_.clear();
  }
  queueCv_.notify_all();
  tickCv_.notify_all();
  // A sample in progress is waited for: the table's objects must not outlive the framework.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    // Jobs dropped from the queue never reach a worker, so their queued flags are cleared here;
    // otherwise every later round would skip those tables.
    for (auto& s : slots_) s.second->queued = false;
  }
  std::lock_guard<std::mutex> lock(queueMutex_);
  started_ = false;
  // The count of dropped jobs is discarded so that WaitIdle callers are released instead of
  // waiting for work that will not run.
  inFlight_ = 0;
  idleCv_.notify_all();
}

// The first round runs immediately, then the ticker sleeps one interval or until StopScheduler
// wakes it through tickCv_.
void Monitor::Ticker() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  while (!stopping_) {
    lock.unlock();
    RunRound();
    lock.lock();
    tickCv_.wait_for(lock, options_.interval, [this] { return stopping_; });
  }
}

// Takes the table list afresh each round, so tables registered since the last round are queued
// too.
void Monitor::RunRound() {
  QMX_ENTRY_NAMED("pxr_http::Monitor::RunRound");
  std::vector<TableManager*> tables = pxr::Tables();
  int queued = 0;
  for (TableManager* m : tables) {
    std::string name = m->table();
    std::shared_ptr<Slot> slot = SlotFor(name);
    // exchange both tests and sets the flag, so a table is never queued twice even if two rounds
    // race.
    if (slot->queued.exchange(true)) {
      std::lock_guard<std::mutex> lock(slot->data);
      ++slot->stats.skippedRounds;
      // A skipped round changes the skippedRounds statistic, so the generation is bumped to make
      // the next exposition rebuild.
      ++generation_;
      QMX_FLOW("pxr_http::Monitor::RunRound: %s still busy, skipped this round", name.c_str());
      continue;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Once stopping, the flag just set is released and no further tables are queued, since no
    // worker would take them.
    if (stopping_) {
      slot->queued = false;
      break;
    }
    queue_.emplace_back(name, slot);
    ++inFlight_;
    ++queued;
  }
  // Workers are notified only if at least one job was added.
  if (queued) queueCv_.notify_all();
}

// Returns true as soon as inFlight_ is zero, immediately if nothing is queued or being sampled.
bool Monitor::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(queueMutex_);
  return idleCv_.wait_for(lock, timeout, [this] { return inFlight_ == 0; });
}

// Each worker takes jobs in queue order and exits at once when stopping, leaving any remaining
// jobs to StopScheduler.
void Monitor::Worker() {
  for (;;) {
    std::pair<std::string, std::shared_ptr<Slot>> job;
    {
      std::unique_lock<std::mutex> lock(queueMutex_);
      queueCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    SampleTable(job.first, *job.second);
    // The flag is released only after the sample ends, so a round that comes while the table is
    // being sampled counts a skip.
    job.second->queued = false;
    std::lock_guard<std::mutex> lock(queueMutex_);
    // The counter is clamped at zero because StopScheduler may reset it while a worker is still
    // finishing a job.
    if (--inFlight_ <= 0) {
      inFlight_ = 0;
      idleCv_.notify_all();
    }
  }
}

// Takes one unconditioned sample of the table and stores its formatted families and statistics in
// the slot, replacing the previous sample's on success and clearing them on failure.
void Monitor::SampleTable(const std::string& table, Slot& slot) {
  QMX_ENTRY_NAMED("pxr_http::Monitor::SampleTable");
  // The start is taken before waiting for the turn, so the recorded duration and the share stamp
  // include time spent waiting behind a rows request.
  auto start = std::chrono::steady_clock::now();
  std::string error, metrics;
  int rows = 0;
  TableLayout layout;
  TableManager* manager = nullptr;
  {
    std::lock_guard<TableTurn> hold(slot.sampling);
    // The request object lives inside this scope and is destroyed before the turn is released, so
    // no other sample can start while it exists.
    try {
      unsigned long status = 0;
      std::unique_ptr<pxr::Request> req = pxr::Request::Open(table, {}, &status);
      if (!req) {
        error = "no request object (status " + Hex(status) + ")";
      } else if (!DescribeRequest(req->object(), &layout)) {
        error = "attribute information incomplete";
      } else {
        // Rows pushed to the table would change our request's rows: not until they are read.
        std::lock_guard<TableManager> pushes(*req->manager());
        // The manager is locked after the turn is taken, the same order Rows uses.
        if ((status = req->Sample()) != 0) {
          error = "TakeSample returned " + Hex(status);
        } else {
          manager = req->manager();
          rows = req->rowCount();
          metrics = FormatTableMetrics(layout, req->row(0), rows, AttributeHelp);
          // Rows are copied out while the manager is still locked, since pushed rows would change
          // them.
          slot.Share(start, *req, layout);
        }
      }
    } catch (const std::exception& e) {
      error = std::string("exception: ") + e.what();
    } catch (...) {
      error = "exception";
    }
  }
  // Duration is measured outside the turn so it covers the whole attempt, failed ones included.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard<std::mutex> lock(slot.data);
  // sampled is set even when the sample fails, so statistics tell an attempted table from one
  // never tried.
  slot.stats.sampled = true;
  slot.stats.durationSeconds = seconds;
  if (error.empty()) {
    slot.metrics = std::move(metrics);
    slot.stats.rows = rows;
    slot.stats.lastSuccess = Now();
    slot.layout = std::move(layout);
    slot.describedManager = manager;
  } else {
    // Old values would pass for current ones: the table's series go until a sample succeeds.
    slot.metrics.clear();
    // Failures leave rows, lastSuccess and the stored layout as they were; only the metrics text
    // is cleared.
    ++slot.stats.failures;
    QMX_ERROR("pxr_http::Monitor::SampleTable: sample of %s failed: %s", table.c_str(), error.c_str());
  }
  // Every finished attempt, good or failed, bumps the generation so the exposition cache is
  // rebuilt.
  ++generation_;
}

// Reports only tables currently registered, in registry order, creating slots for any not yet
// seen.
std::vector<SampleStats> Monitor::Stats() {
  std::vector<SampleStats> out;
  for (TableManager* m : pxr::Tables()) {
    std::shared_ptr<Slot> slot = SlotFor(m->table());
    std::lock_guard<std::mutex> lock(slot->data);
    out.push_back(slot->stats);
  }
  return out;
}

// Concatenates each table's last good families plus the sampling statistics, rebuilding only when
// something changed since the cached copy.
std::string Monitor::Exposition() {
  std::vector<TableManager*> tables = pxr::Tables();
  std::lock_guard<std::mutex> cache(expositionMutex_);
  // The generation is read before the slots are read; a sample ending during the build bumps it
  // afterwards, so the next call rebuilds rather than keeping a stale copy.
  uint64_t generation = generation_.load();
  // Tables are compared as an ordered list of manager pointers, so a table added, removed or
  // reordered forces a rebuild.
  if (generation == expositionGeneration_ && tables == expositionTables_) return exposition_;
  std::string out;
  std::vector<SampleStats> stats;
  for (TableManager* m : tables) {
    std::shared_ptr<Slot> slot = SlotFor(m->table());
    std::lock_guard<std::mutex> lock(slot->data);
    out += slot->metrics;
    stats.push_back(slot->stats);
  }
  out += FormatSampleStats(stats);
  exposition_ = out;
  expositionGeneration_ = generation;
  expositionTables_ = std::move(tables);
  return out;
}

// An empty configured token means no authorization is asked for.
bool Monitor::Authorized(const std::string& authorization) const {
  if (options_.token.empty()) return true;
  const std::string scheme = "bearer ";
  // The scheme is matched case-insensitively and must be followed by at least one byte, so "Bearer
  // " alone is refused.
  if (authorization.size() <= scheme.size()) return false;
  if (Lower(authorization.substr(0, scheme.size())) != scheme) return false;
  size_t i = scheme.size();
  while (i < authorization.size() && authorization[i] == ' ') ++i;
  // Extra spaces after the scheme are skipped, so "bearer  abc" compares "abc" against the token.
  return SameSecret(authorization.substr(i), options_.token);
}

// Checks run in a fixed order: authorization first, so an unauthenticated caller gets 401 whatever
// the method or path, then method, then path.
HttpAnswer Monitor::Handle(const std::string& method, const std::string& target,
                           const std::string& authorization) {
  QMX_ENTRY_NAMED("pxr_http::Monitor::Handle");
  if (!Authorized(authorization)) {
    HttpAnswer a = Error(401, "a valid bearer token is required");
    a.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"qmx\"");
    return a;
  }
  if (method != "GET" && method != "HEAD") {
    HttpAnswer a = Error(405, "only GET and HEAD are served");
    a.headers.emplace_back("Allow", "GET, HEAD");
    return a;
  }
  // The query is split off before percent-decoding, so an encoded "?" stays part of the path.
  if (target.empty() || target[0] != '/') return Error(400, "the request target must be a path");
  size_t q = target.find('?');
  std::string rawPath = target.substr(0, q);
  std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
  std::string path;
  // Decoding happens before routing, so an encoded "%2F" in a table name becomes '/' and is
  // rejected by the name check below.
  if (!PercentDecode(rawPath, false, &path)) return Error(400, "invalid percent-encoding in the path");

  // The table count here is of registered tables, not of sampled ones.
  if (path == "/healthz")
    return JsonAnswer(200, Json{{"status", "ok"}, {"tables", pxr::Tables().size()}});
  if (path == "/metrics") {
    HttpAnswer a;
    a.contentType = kExposition;
    a.body = Exposition();
    return a;
  }
  if (path == "/v1/tables") return ListTables();
  if (path == "/v1/targets") return Targets();
  // "/v1/tables/cpu/rows" yields the name "cpu"; the length test requires at least one character
  // between prefix and suffix.
  const std::string prefix = "/v1/tables/", suffix = "/rows";
  if (path.size() > prefix.size() + suffix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    std::string name = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // A name containing '/' is not a table, so the request falls through to 404.
    if (name.find('/') == std::string::npos) return Rows(name, query);
  }
  return Error(404, "no such resource");
}

// The table's layout: asked of a request object once, kept while the same manager serves it.
bool Monitor::Layout(TableManager* manager, Slot& slot, TableLayout* layout, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(slot.data);
    // A null manager never uses the cache.
    if (slot.describedManager == manager && manager) {
      *layout = slot.layout;
      return true;
    }
  }
  // The turn is waited for at most busyWait, the same bound rows requests use, so a long sample
  // makes the listing report the table as busy instead of blocking.
  std::unique_lock<TableTurn> hold(slot.sampling, std::defer_lock);
  if (!hold.try_lock_for(options_.busyWait)) {
    *error = "table busy";
    return false;
  }
  unsigned long status = 0;
  std::unique_ptr<pxr::Request> req = pxr::Request::Open(manager->table(), {}, &status);
  if (!req) {
    *error = "no request object (status " + Hex(status) + ")";
    return false;
  }
  if (!DescribeRequest(req->object(), layout)) {
    *error = "attribute information incomplete";
    return false;
  }
  // The turn is still held here; the stored layout is updated under the data lock so SampleTable
  // and readers see a consistent pair.
  std::lock_guard<std::mutex> lock(slot.data);
  slot.layout = *layout;
  slot.describedManager = manager;
  return true;
}

// Every registered table appears, even one that cannot be described: it is then listed with its
// application and name and an "error" field.
HttpAnswer Monitor::ListTables() {
  QMX_ENTRY_NAMED("pxr_http::Monitor::ListTables");
  Json tables = Json::array();
  for (TableManager* m : pxr::Tables()) {
    TableLayout layout;
    std::string error;
    std::shared_ptr<Slot> slot = SlotFor(m->table());
    try {
      if (Layout(m, *slot, &layout, &error)) {
        tables.push_back(TableJson(layout));
        continue;
      }
    } catch (const std::exception& e) {
      error = std::string("exception: ") + e.what();
    } catch (...) {
      error = "exception";
    }
    // Only the identifying fields are filled for a failed table; the rest of the layout stays
    // default.
    layout.application = m->application();
    layout.table = m->table();
    Json t = TableJson(layout);
    t["error"] = SanitizeUtf8(error);
    tables.push_back(std::move(t));
  }
  return JsonAnswer(200, Json{{"tables", std::move(tables)}});
}

// Formats the snapshot current at call time, using the port last set by SetDiscoveryPort.
HttpAnswer Monitor::Targets() {
  QMX_ENTRY_NAMED("pxr_http::Monitor::Targets");
  std::shared_ptr<const TargetList> targets = CurrentTargets();
  return JsonAnswer(200, TargetGroupsJson(*targets, discoveryPort_.load()));
}

// Answers the rows of one table, optionally filtered by "where" conditions, reusing a recent
// shared sample when there are no conditions.
HttpAnswer Monitor::Rows(const std::string& table, const std::string& query) {
  QMX_ENTRY_NAMED("pxr_http::Monitor::Rows");
  std::vector<std::pair<std::string, std::string>> params;
  std::string error;
  if (!ParseQuery(query, &params, &error)) return Error(400, error);
  std::vector<RequestCondition> conditions;
  for (const auto& p : params) {
    if (p.first != "where") return Error(400, "unknown parameter \"" + SanitizeUtf8(p.first) + "\"");
    // The limit is checked before parsing each further condition, so a query with one more than
    // maxConditions is refused.
    if (conditions.size() >= options_.maxConditions)
      return Error(400, "more than " + std::to_string(options_.maxConditions) + " conditions");
    RequestCondition c;
    if (!ParseCondition(p.second, &c, &error)) return Error(400, error);
    conditions.push_back(std::move(c));
  }
  // Unknown tables are refused before waiting for any turn.
  if (!pxr::FindTable(table)) return Error(404, "no table \"" + SanitizeUtf8(table) + "\"");

  std::shared_ptr<Slot> slot = SlotFor(table);
  const auto arrived = std::chrono::steady_clock::now();
  std::unique_lock<TableTurn> hold(slot->sampling, std::defer_lock);
  // A held turn is waited for up to busyWait; after that the caller is told to retry.
  if (!hold.try_lock_for(options_.busyWait)) {
    HttpAnswer a = Error(503, "table " + table + " is busy with another sample");
    a.headers.emplace_back("Retry-After", "5");
    return a;
  }
  // Requests that queue on a slow table need not each take a sample of their own: one begun
  // after this request came is as recent as the one it would take.
  if (conditions.empty()) {
    std::lock_guard<std::mutex> lock(slot->data);
    // A shared sample that began at or after this request arrived is as recent as a new one, so it
    // is answered directly from the copied rows.
    if (slot->shared && slot->sharedStart >= arrived) {
      Json rows = Json::array();
      // Each row is read at its offset in the copy: row i starts at i times the shared layout's
      // row size.
      for (int i = 0; i < slot->sharedCount; ++i)
        rows.push_back(RowJson(slot->sharedRows.data() + static_cast<size_t>(i) * slot->sharedLayout.rowSize,
                               slot->sharedLayout));
      return JsonAnswer(200, Json{{"table", table}, {"rows", std::move(rows)}});
    }
  }
  try {
    unsigned long status = 0;
    // The table can vanish between FindTable and here; the not-found status still maps to 404.
    std::unique_ptr<pxr::Request> req = pxr::Request::Open(table, conditions, &status);
    if (!req) {
      if (status == PXR_NOT_FOUND) return Error(404, "no table \"" + SanitizeUtf8(table) + "\"");
      return Error(500, "table " + table + " gave no request object (status " + Hex(status) + ")");
    }
    TableLayout layout;
    if (!DescribeRequest(req->object(), &layout))
      return Error(500, "table " + table + " gave incomplete attribute information");
    // Conditions are checked only now because their validity depends on the attribute layout of
    // the request object.
    for (const RequestCondition& c : conditions)
      if (!CheckCondition(c, layout, &error)) return Error(400, error);
    Json rows = Json::array();
    {
      // Rows pushed to the table would change our request's rows: not until they are read.
      std::lock_guard<TableManager> pushes(*req->manager());
      const auto start = std::chrono::steady_clock::now();
      status = req->Sample();
      if (status != 0) return Error(500, "sample of " + table + " failed with status " + Hex(status));
      // Only unconditioned samples are shared, since filtered rows would not answer other
      // requests.
      if (conditions.empty()) slot->Share(start, *req, layout);
      // Rows are converted while the manager is still locked because the row pointers change when
      // rows are pushed.
      for (int i = 0; i < req->rowCount(); ++i) rows.push_back(RowJson(req->row(i), layout));
    }
    return JsonAnswer(200, Json{{"table", table}, {"rows", std::move(rows)}});
  } catch (const std::exception& e) {
    return Error(500, "sample of " + table + " failed: " + e.what());
  } catch (...) {
    return Error(500, "sample of " + table + " failed");
  }
}

}  // namespace pxr_http

namespace pxr {

// A null text is stored as an empty one with the default scale.
void SetAttributeHelp(const char* table, const char* attribute, const char* text) {
  pxr_http::MetricHelp h;
  h.text = text ? text : "";
  pxr_http::SetHelp(table, attribute, std::move(h));
}

// Publishes a new target list; answers already holding the old snapshot keep it until they finish.
void SetDiscoveryTargets(std::vector<DiscoveryTarget> targets) {
  QMX_ENTRY_NAMED("pxr::SetDiscoveryTargets");
  // The snapshot is built outside the lock so the lock only covers the pointer swap.
  auto snapshot = std::make_shared<const std::vector<DiscoveryTarget>>(std::move(targets));
  QMX_FLOW("pxr::SetDiscoveryTargets: %d targets", static_cast<int>(snapshot->size()));
  std::lock_guard<std::mutex> lock(pxr_http::Discovery().mutex);
  pxr_http::Discovery().targets = std::move(snapshot);
}

// Registers counter help text and a scale factor for a field.
void SetCounterHelp(const char* table, const char* attribute, const char* object,
                    const char* counter, const char* scale) {
  pxr_http::MetricHelp h;
  h.text = pxr_http::CounterHelpText(object ? object : "", counter ? counter : "");
  char* end = nullptr;
  // A null or empty scale means a factor of 1.
  double factor = scale && *scale ? std::strtod(scale, &end) : 1;
  // The whole string must parse as a positive number: "abc" fails with no digits read, "2x" fails
  // on trailing text, and "0", "-1" or NaN fail the positive test.
  if (scale && *scale && (end == scale || *end != '\0' || !(factor > 0))) {
    // Without a usable factor the field is exported as the row holds it, and HELP says so.
    h.text += "; exported as the row holds it, the scale \"" + std::string(scale) + "\" is unusable";
    factor = 1;
  }
  h.scale = factor;
  pxr_http::SetHelp(table, attribute, std::move(h));
}

}  // namespace pxr
