// Everything at once on the test tables: the scheduler's rounds every few milliseconds, clients
// asking rows, scrapes and the table list, requests opened and dropped directly as a table's own
// code may, and rows pushed to every open request. Each answer must be whole and no table may be
// sampled twice at once; the ThreadSanitizer build runs the same and fails on any race it sees.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jbx.h"
#include "monitor.h"
#include "test_tables.h"

using namespace pxr_http;
using namespace std::chrono_literals;

namespace {

// How long each test keeps its threads busy: long enough for thousands of rounds and answers,
// bounded whatever the machine's speed (the sanitizer builds are several times slower).
constexpr auto kMonitorRun = 6s;
constexpr auto kListsRun = 3s;

const std::string kGamma = "ga\"m\\ma\nx";
const std::string kEte = "\xc3\xa9t\xc3\xa9";

// Faults seen on any thread; the first few are reported with what was asked.
class Faults {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_.size() < 20) list_.push_back(what);
    ++count_;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const std::string& s : list_) out += s + "\n";
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> list_;
  int count_ = 0;
};

Faults* gFaults = nullptr;
std::atomic<int> gShippedSets{0}, gShippedPushes{0};

// A row of QMXHTD as a request with these conditions keeps it: the tests use no conditions,
// N GE value, or SOURCE EQ text.
bool Keeps(const std::vector<RequestCondition>& conditions, const std::string& source, int n) {
  for (const RequestCondition& c : conditions) {
    if (c.attribute == "N" && c.oper == OPER_GE) {
      if (n < std::stoi(c.value)) return false;
    } else if (c.attribute == "SOURCE" && c.oper == OPER_EQ) {
      if (source != c.value) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The rows of one sample or one push of QMXHTD that a request with these conditions keeps.
std::vector<std::pair<std::string, int>> KeptRows(const std::vector<RequestCondition>& conditions,
                                                  const std::string& source, int count) {
  std::vector<std::pair<std::string, int>> out;
  for (int n = 0; n < count; ++n)
    if (Keeps(conditions, source, n)) out.emplace_back(source, n);
  return out;
}

constexpr int kPushRows = 2;
thread_local bool tPushing = false;  // on the threads that push rows

// Rows a push ships: those of the push the request keeps, after the whole of its last sample
// when the request was sampled (the pushed rows are added to what the request holds). A Dispatch
// of its own ships what the request holds: nothing, or the whole of its last sample.
void CheckShipped(vorta* request, const char* rows, int count, int rowSize) {
  ++gShippedSets;
  const std::string table = request->manager ? request->manager->table() : "";
  if (table != "QMXHTD") {
    gFaults->Add("rows of " + table + " shipped, only QMXHTD pushes");
    return;
  }
  if (rowSize != http_test::kTableDRowSize || (count > 0 && !rows)) {
    gFaults->Add("shipped rows of size " + std::to_string(rowSize));
    return;
  }
  std::vector<std::pair<std::string, int>> got;
  for (int i = 0; i < count; ++i) {
    http_test::TableDRow r = http_test::ReadTableDRow(rows + static_cast<size_t>(i) * rowSize);
    got.emplace_back(r.source, r.n);
  }
  const auto& conditions = request->detail().conditions;
  auto pushed = KeptRows(conditions, "push", kPushRows);
  auto sampled = KeptRows(conditions, "sample", http_test::kTableDRows);
  auto both = sampled;
  both.insert(both.end(), pushed.begin(), pushed.end());
  const bool whole = tPushing ? got == pushed || got == both : got.empty() || got == sampled;
  if (!whole) {
    std::string text;
    for (const auto& g : got) text += " " + g.first + "/" + std::to_string(g.second);
    gFaults->Add(std::string(tPushing ? "pushed" : "dispatched") + " rows not whole:" + text);
    return;
  }
  if (tPushing && !pushed.empty()) ++gShippedPushes;
}

// Samples of one metric family: label text to value.
std::map<std::string, std::string> Series(const std::string& text, const std::string& name) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) != 0) continue;
    std::string rest = line.substr(name.size());
    if (!rest.empty() && rest[0] != '{' && rest[0] != ' ') continue;
    size_t sp = rest.rfind(' ');
    out[rest.substr(0, sp)] = rest.substr(sp + 1);
  }
  return out;
}

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    pxr::ResetForTests();
    http_test::RegisterTestTables();
    http_test::RegisterStressTables();
    http_test::gTableBDelayMs = 1;  // a sample of QMXHTB takes a little time
    http_test::gTableBFails = false;
    http_test::gTableBMostAtOnce = 0;
    http_test::gTableC.mostAtOnce = 0;
    http_test::gTableD.mostAtOnce = 0;
    http_test::gTableC.held = false;
    http_test::gTableD.held = false;
    gFaults = &faults_;
    gShippedSets = 0;
    gShippedPushes = 0;
    pxr::SetDispatchListener(&CheckShipped);
  }
  void TearDown() override {
    http_test::gTableC.held = false;
    http_test::gTableD.held = false;
    pxr::SetDispatchListener(nullptr);
    http_test::gTableBDelayMs = 0;
    gFaults = nullptr;
  }

  // Runs every body on its own thread until the time is up; each gets its thread's index.
  static void RunFor(std::chrono::milliseconds run, const std::vector<std::function<void(int)>>& bodies,
                     std::atomic<bool>* stop) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < bodies.size(); ++i)
      threads.emplace_back([&, i] {
        while (!*stop) bodies[i](static_cast<int>(i));
      });
    std::this_thread::sleep_for(run);
    *stop = true;
    for (std::thread& t : threads) t.join();
  }

  Faults faults_;
};

// One kind of client request and what its answer must be.
struct Probe {
  std::string target;
  std::function<std::string(const HttpAnswer&)> check;  // empty when the answer is right
  std::atomic<int> good{0};
};

std::string RowsOf(const HttpAnswer& a, Json* rows) {
  if (a.contentType != "application/json") return "content type " + a.contentType;
  Json j = Json::parse(a.body, nullptr, false);
  if (j.is_discarded() || !j.contains("rows") || !j["rows"].is_array()) return "not a row set";
  *rows = j["rows"];
  return "";
}

// The names of QMXHTA's rows as its sample gives them, the subset that a condition keeps.
std::function<std::string(const HttpAnswer&)> RowsA(std::vector<std::string> names) {
  return [names](const HttpAnswer& a) -> std::string {
    if (a.status != 200) return "status " + std::to_string(a.status);
    Json rows;
    std::string e = RowsOf(a, &rows);
    if (!e.empty()) return e;
    std::vector<std::string> got;
    for (const Json& r : rows) got.push_back(r.value("name", "?"));
    if (got != names) return "names not as sampled";
    int sampleno = rows.empty() ? 0 : rows[0].value("sampleno", -1);
    for (const Json& r : rows)
      if (r.value("sampleno", -1) != sampleno) return "rows of more than one sample";
    return "";
  };
}

std::function<std::string(const HttpAnswer&)> RowsB(std::vector<std::string> kinds) {
  return [kinds](const HttpAnswer& a) -> std::string {
    if (a.status != 200) return "status " + std::to_string(a.status);
    Json rows;
    std::string e = RowsOf(a, &rows);
    if (!e.empty()) return e;
    std::vector<std::string> got;
    for (const Json& r : rows) {
      got.push_back(r.value("kind", "?"));
      if (r.value("count", 0) != r.value("rowno", -1) + 1) return "count of row " + got.back();
    }
    return got == kinds ? "" : "kinds not as sampled";
  };
}

// QMXHTC: all twelve rows from `first` on, or the table's own failure.
std::function<std::string(const HttpAnswer&)> RowsC(int first) {
  return [first](const HttpAnswer& a) -> std::string {
    if (a.status == 500)
      return a.body.find("0x21060002") != std::string::npos ? "" : "500 without the table's status";
    if (a.status != 200) return "status " + std::to_string(a.status);
    Json rows;
    std::string e = RowsOf(a, &rows);
    if (!e.empty()) return e;
    if (static_cast<int>(rows.size()) != http_test::kTableCRows - first)
      return std::to_string(rows.size()) + " rows";
    for (size_t i = 0; i < rows.size(); ++i) {
      int rowno = first + static_cast<int>(i);
      if (rows[i].value("rowno", -1) != rowno || rows[i].value("item", "") != http_test::TableCItem(rowno) ||
          rows[i].value("weight", -1LL) != 1000LL * rowno || rows[i].value("originnode", "") != "hostC:EX")
        return "row " + std::to_string(i) + " not as sampled";
    }
    return "";
  };
}

// QMXHTD's sampled rows that the condition keeps: never a pushed row.
std::function<std::string(const HttpAnswer&)> RowsD(std::vector<int> ns) {
  return [ns](const HttpAnswer& a) -> std::string {
    if (a.status != 200) return "status " + std::to_string(a.status);
    Json rows;
    std::string e = RowsOf(a, &rows);
    if (!e.empty()) return e;
    std::vector<int> got;
    for (const Json& r : rows) {
      if (r.value("source", "") != "sample") return "a row of source " + r.value("source", "?");
      got.push_back(r.value("n", -1));
    }
    return got == ns ? "" : std::to_string(got.size()) + " rows not as sampled";
  };
}

// The exposition: every family of a table has all of its sample's series or none (a failed
// sample removes them), and the row counts are those of whole samples.
std::string CheckMetrics(const HttpAnswer& a) {
  if (a.status != 200) return "status " + std::to_string(a.status);
  struct Family {
    const char* name;
    size_t series;
  } families[] = {{"qmx_qmxhta_value", 4}, {"qmx_qmxhta_big", 4}, {"qmx_qmxhtb_count_value", 2},
                  {"qmx_qmxhtc_weight", http_test::kTableCRows}, {"qmx_qmxhtd_n", http_test::kTableDRows}};
  for (const Family& f : families) {
    size_t n = Series(a.body, f.name).size();
    if (n != 0 && n != f.series) return std::string(f.name) + " has " + std::to_string(n) + " series";
  }
  auto rows = Series(a.body, "qmx_table_rows");
  const std::pair<const char*, int> counts[] = {
      {"QMXHTA", 4}, {"QMXHTB", 2}, {"QMXHTC", http_test::kTableCRows}, {"QMXHTD", http_test::kTableDRows}};
  for (const auto& c : counts) {
    auto it = rows.find(std::string("{table=\"") + c.first + "\"}");
    if (it != rows.end() && it->second != "0" && it->second != std::to_string(c.second))
      return std::string("qmx_table_rows of ") + c.first + " is " + it->second;
  }
  return "";
}

std::string CheckTables(const HttpAnswer& a) {
  if (a.status != 200) return "status " + std::to_string(a.status);
  Json j = Json::parse(a.body, nullptr, false);
  if (j.is_discarded() || !j.contains("tables")) return "no table list";
  const std::pair<const char*, size_t> expected[] = {{"QMXHTA", 9}, {"QMXHTB", 6}, {"QMXHTC", 5}, {"QMXHTD", 5}};
  if (j["tables"].size() != 4) return std::to_string(j["tables"].size()) + " tables";
  for (size_t i = 0; i < 4; ++i) {
    const Json& t = j["tables"][i];
    if (t.value("name", "") != expected[i].first || t.contains("error") ||
        t["attributes"].size() != expected[i].second)
      return std::string("table ") + expected[i].first + " not described: " + t.dump();
  }
  return "";
}

TEST_F(Stress, SchedulerRowsScrapesAndDirectRequestsAtOnce) {
  MonitorOptions o;
  o.interval = 3ms;
  o.busyWait = 20s;
  Monitor monitor(o);
  monitor.StartScheduler();

  std::vector<std::unique_ptr<Probe>> probes;
  auto add = [&](std::string target, std::function<std::string(const HttpAnswer&)> check) {
    probes.emplace_back(new Probe);
    probes.back()->target = std::move(target);
    probes.back()->check = std::move(check);
  };
  add("/v1/tables/QMXHTA/rows", RowsA({"alpha", "beta", kGamma, kEte}));
  add("/v1/tables/QMXHTA/rows?where=VALUE:GE:7", RowsA({kGamma, kEte}));
  add("/v1/tables/QMXHTA/rows?where=ORIGINNODE:EQ:hostA:EX&where=BIG:GE:0", RowsA({"alpha", kGamma}));
  add("/v1/tables/QMXHTB/rows", RowsB({"x", "y"}));
  add("/v1/tables/QMXHTB/rows?where=KIND:EQ:y", RowsB({"y"}));
  add("/v1/tables/QMXHTC/rows", RowsC(0));
  add("/v1/tables/QMXHTC/rows?where=WEIGHT:GE:5000", RowsC(5));
  add("/v1/tables/QMXHTD/rows", RowsD({0, 1, 2}));
  add("/v1/tables/QMXHTD/rows?where=N:GE:1", RowsD({1, 2}));
  add("/v1/tables/QMXHTD/rows?where=SOURCE:EQ:push", RowsD({}));
  add("/metrics", CheckMetrics);
  add("/v1/tables", CheckTables);
  std::atomic<int> busy{0}, opened{0}, pushes{0};

  auto client = [&](int index) {
    static thread_local std::mt19937 random(static_cast<unsigned>(index) * 7919u + 1u);
    Probe& p = *probes[random() % probes.size()];
    HttpAnswer a = monitor.Handle("GET", p.target, "");
    if (a.status == 503) {
      // The design's answer when a table stays busy longer than the wait allows.
      if (a.body.find("busy") == std::string::npos) faults_.Add(p.target + ": 503 " + a.body);
      ++busy;
      return;
    }
    std::string fault = p.check(a);
    if (fault.empty())
      ++p.good;
    else
      faults_.Add(p.target + ": " + fault + ": " + a.body.substr(0, 400));
  };
  // Requests opened and dropped directly: some sampled (QMXHTA), some left for pushes (QMXHTD).
  auto opener = [&](int index) {
    static thread_local std::mt19937 random(static_cast<unsigned>(index));
    const char* tables[] = {"QMXHTA", "QMXHTB", "QMXHTC", "QMXHTD"};
    const char* table = tables[random() % 4];
    std::vector<RequestCondition> conditions;
    if (std::strcmp(table, "QMXHTD") == 0 && random() % 2) conditions.push_back({"N", OPER_GE, "1"});
    unsigned long status = 1;
    std::unique_ptr<pxr::Request> r = pxr::Request::Open(table, conditions, &status);
    if (!r || status != 0) {
      faults_.Add(std::string("open of ") + table + ": status " + std::to_string(status));
      return;
    }
    ++opened;
    if (std::strcmp(table, "QMXHTA") == 0) {
      if (r->Sample() != 0 || r->rowCount() != 4 || std::strcmp(r->row(3) + 88, kEte.c_str()) != 0)
        faults_.Add("direct sample of QMXHTA not whole");
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
    }
  };
  auto pusher = [&](int) {
    tPushing = true;
    unsigned long d = http_test::PushRowsD(kPushRows);
    if (d != 0) faults_.Add("push: Dispatch returned " + std::to_string(d));
    ++pushes;
    std::this_thread::sleep_for(100us);
  };

  std::atomic<bool> stop{false};
  std::vector<std::function<void(int)>> bodies(8, client);
  bodies.push_back(opener);
  bodies.push_back(pusher);
  RunFor(kMonitorRun, bodies, &stop);
  monitor.StopScheduler();

  EXPECT_EQ(faults_.count(), 0) << faults_.Text();
  for (const auto& p : probes) EXPECT_GT(p->good.load(), 0) << p->target << " never answered right";
  EXPECT_GT(opened.load(), 0);
  EXPECT_GT(pushes.load(), 0);
  EXPECT_GT(gShippedPushes.load(), 0) << "no push reached an open request";
  EXPECT_EQ(http_test::gTableBMostAtOnce.load(), 1);
  EXPECT_EQ(http_test::gTableC.mostAtOnce.load(), 1);
  EXPECT_EQ(http_test::gTableD.mostAtOnce.load(), 1);
  std::map<std::string, SampleStats> stats;
  for (const SampleStats& s : monitor.Stats()) stats[s.table] = s;
  ASSERT_EQ(stats.size(), 4u);
  for (const auto& s : stats) EXPECT_TRUE(s.second.sampled) << s.first << " never sampled by the scheduler";
  EXPECT_GT(stats["QMXHTC"].failures, 0) << "QMXHTC fails every fourth sample";
  EXPECT_EQ(stats["QMXHTA"].failures, 0);
  EXPECT_EQ(stats["QMXHTD"].failures, 0);
  // No request of ours is left in a table's list.
  for (TableManager* m : pxr::Tables()) EXPECT_EQ(m->requests().head, nullptr) << m->table();
  RecordProperty("busy_answers", busy.load());
}

// The request list of one table changes on several threads while pushes walk it and Dispatch
// runs for requests that come and go: every pushed row set reaches whole requests only.
TEST_F(Stress, RequestsComeAndGoWhilePushesWalkTheList) {
  std::atomic<int> opened{0}, pushes{0}, dispatched{0};
  std::mutex handlesMutex;
  std::vector<uint64_t> handles;  // of requests open at some time, for the dispatcher
  auto opener = [&](int index) {
    static thread_local std::mt19937 random(static_cast<unsigned>(index) + 11u);
    std::vector<RequestCondition> conditions;
    switch (random() % 3) {
      case 1: conditions.push_back({"N", OPER_GE, "1"}); break;
      case 2: conditions.push_back({"SOURCE", OPER_EQ, "push"}); break;
    }
    unsigned long status = 1;
    std::unique_ptr<pxr::Request> r = pxr::Request::Open("QMXHTD", conditions, &status);
    if (!r || status != 0) {
      faults_.Add("open of QMXHTD: status " + std::to_string(status));
      return;
    }
    ++opened;
    {
      std::lock_guard<std::mutex> lock(handlesMutex);
      if (handles.size() < 4096) handles.push_back(r->object()->handle);
    }
    const unsigned how = random() % 4;
    if (how == 1) {
      // Sampled and left to the pushes, which ship the whole sample with their rows.
      if (r->Sample() != 0) faults_.Add("direct sample of QMXHTD failed");
    } else if (how == 0) {
      // Sampled as the table's own code may: its rows are those of the sample, whole. Pushes
      // wait for the table's lock, held until the rows are read.
      std::lock_guard<TableManager> pushes(*r->manager());
      unsigned long s = r->Sample();
      std::vector<std::pair<std::string, int>> got;
      for (int i = 0; i < r->rowCount(); ++i) {
        http_test::TableDRow row = http_test::ReadTableDRow(r->row(i));
        got.emplace_back(row.source, row.n);
      }
      if (s != 0 || got != KeptRows(conditions, "sample", http_test::kTableDRows))
        faults_.Add("direct sample of QMXHTD not whole: " + std::to_string(got.size()) + " rows");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
  };
  auto pusher = [&](int) {
    tPushing = true;
    unsigned long d = http_test::PushRowsD(kPushRows);
    if (d != 0) faults_.Add("push: Dispatch returned " + std::to_string(d));
    ++pushes;
  };
  // Dispatch on a thread of its own for handles of requests that may be gone by now.
  auto dispatcher = [&](int index) {
    static thread_local std::mt19937 random(static_cast<unsigned>(index));
    uint64_t h = 0;
    {
      std::lock_guard<std::mutex> lock(handlesMutex);
      if (!handles.empty()) h = handles[random() % handles.size()];
    }
    if (!h) return;
    vorta::UseHandle(h);
    unsigned long d = vorta::Dispatch();
    vorta::Drop();
    if (d != 0 && d != PXR_NOT_FOUND) faults_.Add("Dispatch returned " + std::to_string(d));
    if (d == 0) ++dispatched;
  };

  std::atomic<bool> stop{false};
  RunFor(kListsRun, {opener, opener, opener, opener, pusher, pusher, dispatcher}, &stop);

  EXPECT_EQ(faults_.count(), 0) << faults_.Text();
  EXPECT_GT(opened.load(), 0);
  EXPECT_GT(pushes.load(), 0);
  EXPECT_GT(gShippedPushes.load(), 0) << "no push reached an open request";
  EXPECT_EQ(http_test::gTableD.mostAtOnce.load(), 1);
  for (TableManager* m : pxr::Tables()) EXPECT_EQ(m->requests().head, nullptr) << m->table();
  RecordProperty("dispatched", dispatched.load());
}

// Until the condition holds or 10 s have passed; whether it holds.
bool Within10s(const std::function<bool()>& condition) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A push waits for a sample of its own table in progress, and then ships the whole sample and
// the pushed rows.
TEST_F(Stress, PushWaitsForASampleOfItsTable) {
  unsigned long status = 1;
  std::unique_ptr<pxr::Request> r = pxr::Request::Open("QMXHTD", {}, &status);
  ASSERT_TRUE(r);
  http_test::gTableD.held = true;
  std::thread sampler([&] { status = r->Sample(); });
  ASSERT_TRUE(Within10s([] { return http_test::gTableD.running == 1; }));
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    tPushing = true;
    EXPECT_EQ(http_test::PushRowsD(kPushRows), 0u);
    pushed = true;
  });
  std::this_thread::sleep_for(100ms);  // time for a push that does not wait to arrive
  EXPECT_FALSE(pushed) << "rows were pushed into a request while it was being sampled";
  http_test::gTableD.held = false;
  sampler.join();
  pusher.join();
  EXPECT_EQ(status, 0u);
  // One set shipped: the whole sample, then the pushed rows.
  EXPECT_EQ(gShippedSets.load(), 1);
  EXPECT_EQ(gShippedPushes.load(), 1);
  EXPECT_EQ(faults_.count(), 0) << faults_.Text();
}

// A push on one table does not wait for a sample of another table in progress (QMXHTC comes
// before QMXHTD in the list of tables).
TEST_F(Stress, PushIsNotHeldUpByASampleOfAnotherTable) {
  unsigned long status = 1;
  std::unique_ptr<pxr::Request> c = pxr::Request::Open("QMXHTC", {}, &status);
  std::unique_ptr<pxr::Request> d = pxr::Request::Open("QMXHTD", {}, &status);
  ASSERT_TRUE(c && d);
  http_test::gTableC.held = true;
  std::thread sampler([&] { c->Sample(); });
  ASSERT_TRUE(Within10s([] { return http_test::gTableC.running == 1; }));
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    tPushing = true;
    EXPECT_EQ(http_test::PushRowsD(kPushRows), 0u);
    pushed = true;
  });
  EXPECT_TRUE(Within10s([&] { return pushed.load(); })) << "the push waited for QMXHTC's sample";
  EXPECT_EQ(http_test::gTableC.running.load(), 1) << "QMXHTC's sample still held";
  http_test::gTableC.held = false;
  sampler.join();
  pusher.join();
  EXPECT_EQ(gShippedPushes.load(), 1);
  EXPECT_EQ(faults_.count(), 0) << faults_.Text();
}

// Trace levels change while several threads run traced framework code: every thread takes up
// the new levels (the entry lines of the rows requests appear in the trace file and stop again).
TEST_F(Stress, TraceLevelsChangeWhileThreadsTrace) {
  const std::string path = ::testing::TempDir() + "qmx_stress_trace.log";
  std::remove(path.c_str());
  BSS1_PutEnv(("JBX_RAS1_LOG=" + path).c_str());
  MonitorOptions o;
  Monitor monitor(o);
  constexpr int kThreads = 4;
  std::atomic<int> answers[kThreads];
  for (auto& a : answers) a = 0;
  // Until every thread has answered twice more: none is still in a call begun before.
  auto everyThreadPast = [&] {
    int before[kThreads];
    for (int i = 0; i < kThreads; ++i) before[i] = answers[i];
    return Within10s([&] {
      for (int i = 0; i < kThreads; ++i)
        if (answers[i] < before[i] + 2) return false;
      return true;
    });
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!stop) {
        HttpAnswer a = monitor.Handle("GET", "/v1/tables/QMXHTA/rows", "");
        if (a.status != 200) faults_.Add("rows of QMXHTA: status " + std::to_string(a.status));
        ++answers[i];
      }
    });
  for (int i = 0; i < 200; ++i) {
    BSS1_PutEnv(i % 2 ? "JBX_RAS1=ERROR" : "JBX_RAS1=ERROR (UNIT:monitor ENTRY)");
    std::this_thread::sleep_for(2ms);
  }
  BSS1_PutEnv("JBX_RAS1=ERROR");
  bool past = everyThreadPast();
  auto read = [&] {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string first = read();
  // Nothing more once the level is back to errors only.
  past = everyThreadPast() && past;
  stop = true;
  for (std::thread& t : threads) t.join();
  BSS1_PutEnv("JBX_RAS1_LOG=");
  std::string after = read();
  std::remove(path.c_str());
  ASSERT_TRUE(past) << "a thread made no progress";
  int entries = 0;
  std::istringstream lines(first);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("\"pxr_http::Monitor::Rows\") Entry") != std::string::npos) ++entries;
    if (line.empty() || line[0] != '(') faults_.Add("trace line not whole: " + line.substr(0, 200));
  }
  EXPECT_EQ(after.size(), first.size()) << "traced at the entry level after it was turned off";
  EXPECT_GT(entries, 0);
  EXPECT_EQ(faults_.count(), 0) << faults_.Text();
}

// Discovery targets replaced while requests answer them: every answer is one whole list as it was
// published (never a mix of two, never a list being changed).
TEST_F(Stress, TargetsReplacedWhileAnswered) {
  MonitorOptions o;
  Monitor monitor(o);
  monitor.SetDiscoveryPort(19610);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        HttpAnswer a = monitor.Handle("GET", "/v1/targets", "");
        Json j = Json::parse(a.body, nullptr, false);
        if (a.status != 200 || !j.is_array()) {
          faults_.Add("targets: status " + std::to_string(a.status));
          continue;
        }
        // List n holds n targets, each named for n.
        const std::string want = "n" + std::to_string(j.size()) + ".example:19610";
        for (const Json& g : j)
          if (g["targets"][0] != want) faults_.Add("a mixed list: " + a.body.substr(0, 200));
      }
    });
  for (int n = 0; n < 400; ++n) {
    std::vector<pxr::DiscoveryTarget> list(static_cast<size_t>(n % 7),
                                           pxr::DiscoveryTarget{"n" + std::to_string(n % 7) + ".example", {{"k", "v"}}});
    pxr::SetDiscoveryTargets(std::move(list));
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  pxr::SetDiscoveryTargets({});
  EXPECT_EQ(faults_.count(), 0) << faults_.Text();
}

}  // namespace
