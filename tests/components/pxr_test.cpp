/*
 * Exercises the table framework through a hand-built table, QMXTEST, whose agent always offers the
 * same four rows. The tests cover filtering with every operator on text, UTF-8, 32-bit and 64-bit
 * columns, the listing and row growth of requests, allocations failing inside pxr::Request::Open,
 * the pxrmain loader and shutdown, and Dispatch. Each test starts from pxr::ResetForTests and
 * registers the fixture's TestManager, whose CreateRequest builds a TestAgent for every Open. A
 * sample keeps the gRows that pass the request's conditions, and Dispatch ships the request whose
 * handle is in use on the calling thread.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "failing_new.h"
#include "field_table.h"
#include "pxr.h"

namespace {

// A small table of each attribute type: text, UTF-8 text, 32-bit and 64-bit integers.
struct TestRow {
  char origin[64];
  int32_t sampleno;
  int32_t rowno;
  char timestamp[16];
  char name[32];
  int32_t value;
  int64_t big;
};
// The offsets in kFields must match this struct. value ends at 124, so the 8-byte big is placed at
// 128, and 128 + 8 gives 136.
static_assert(sizeof(TestRow) == 136, "packed as the table says");

// Each entry pairs an attribute's layout with the upper-case name that conditions must use;
// "value" in lower case matches nothing, as ConditionsMustAllHold shows.
const std::vector<qmxtest::TestField> kFields = {
    {{"originnode", 0, 64, ATTR_TEXT}, "ORIGINNODE"}, {{"sampleno", 64, 4, ATTR_INT32}, "SAMPLENO"},
    {{"rowno", 68, 4, ATTR_INT32}, "ROWNO"},          {{"timestamp", 72, 16, ATTR_TEXT}, "TIMESTAMP"},
    {{"name", 88, 32, ATTR_UTF8}, "NAME"},            {{"value", 120, 4, ATTR_INT32}, "VALUE"},
    {{"big", 128, 8, ATTR_INT64}, "BIG"},
};

// The rows that every TakeSample offers; SetUp refills them before each test.
std::vector<TestRow> gRows;

class TestAgent : public qmxtest::FieldTableAgent {
 public:
  // The row size is sizeof(TestRow) and the allocation step is 2, so keeping four rows grows the
  // buffer twice and leaves rowsAllocated at 4.
  TestAgent(RequestDetail* d, ContextInfo* c, TableManager* m)
      : FieldTableAgent(d, c, m, kFields, sizeof(TestRow), 2) {}
  unsigned long TakeSample() override {
    // All of gRows is handed over, and the request's conditions decide which rows stay, in their
    // original order.
    return AddData(reinterpret_cast<char*>(gRows.data()), static_cast<int>(gRows.size()));
  }
};

class TestManager : public TableManager {
 public:
  explicit TestManager(const char* name) : TableManager("QMX", name) {}
  vorta* CreateRequest(RequestDetail* d, ContextInfo* c) override { return AddRequest(new TestAgent(d, c, this)); }
};

// Zeroes the whole row and then blank-fills origin, so origin comparisons depend on trailing
// blanks being ignored. name stays zero-padded, which lets Names read it as a terminated string,
// and sampleno, rowno and timestamp stay 0.
TestRow MakeRow(const char* origin, const char* name, int32_t value, int64_t big) {
  TestRow r;
  std::memset(&r, 0, sizeof r);
  std::memset(r.origin, ' ', sizeof r.origin);
  std::memcpy(r.origin, origin, std::strlen(origin));
  std::memcpy(r.name, name, std::strlen(name));
  r.value = value;
  r.big = big;
  return r;
}

class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    pxr::ResetForTests();
    ASSERT_EQ(TableManager::RegisterWithManager(&manager_), 0u);
    // The values are chosen so each operator splits the rows differently: value is -5, 0, 7, 100;
    // big is 5000000000 (above 2^32), -1, 0, 42; and hostA appears twice.
    gRows = {MakeRow("hostA:EX", "alpha", -5, 5000000000LL), MakeRow("hostB:EX", "beta", 0, -1),
             MakeRow("hostA:EX", "gamma", 7, 0), MakeRow("hostC:EX", "\xc3\xa9t\xc3\xa9", 100, 42)};
  }
  void TearDown() override { pxr::ResetForTests(); }

  // Opens QMXTEST with the given conditions, samples it once and returns the names of the kept
  // rows in row order. status starts at 99 so an Open that never sets it fails the check.
  std::vector<std::string> Names(const std::vector<RequestCondition>& conditions) {
    unsigned long status = 99;
    auto req = pxr::Request::Open("QMXTEST", conditions, &status);
    EXPECT_EQ(status, 0u);
    if (!req) return {};
    EXPECT_EQ(req->Sample(), 0u);
    std::vector<std::string> out;
    for (int i = 0; i < req->rowCount(); ++i)
      out.push_back(reinterpret_cast<const TestRow*>(req->row(i))->name);
    return out;
  }

  TestManager manager_{"QMXTEST"};
};

using V = std::vector<std::string>;

TEST_F(Framework, EveryOperatorOnEveryType) {
  struct Case {
    const char* attr;
    _IntfOper op;
    const char* value;
    V expected;
  } cases[] = {
      {"VALUE", OPER_EQ, "0", {"beta"}},
      {"VALUE", OPER_NE, "0", {"alpha", "gamma", "\xc3\xa9t\xc3\xa9"}},
      {"VALUE", OPER_LT, "0", {"alpha"}},
      {"VALUE", OPER_LE, "0", {"alpha", "beta"}},
      {"VALUE", OPER_GT, "7", {"\xc3\xa9t\xc3\xa9"}},
      {"VALUE", OPER_GE, "7", {"gamma", "\xc3\xa9t\xc3\xa9"}},
      {"BIG", OPER_GT, "4294967296", {"alpha"}},
      {"BIG", OPER_LT, "0", {"beta"}},
      {"BIG", OPER_EQ, "42", {"\xc3\xa9t\xc3\xa9"}},
      {"BIG", OPER_NE, "0", {"alpha", "beta", "\xc3\xa9t\xc3\xa9"}},
      {"BIG", OPER_LE, "0", {"beta", "gamma"}},
      {"BIG", OPER_GE, "42", {"alpha", "\xc3\xa9t\xc3\xa9"}},
      {"ORIGINNODE", OPER_EQ, "hostA:EX", {"alpha", "gamma"}},  // trailing blanks ignored
      {"ORIGINNODE", OPER_NE, "hostA:EX", {"beta", "\xc3\xa9t\xc3\xa9"}},
      {"ORIGINNODE", OPER_GT, "hostB:EX", {"\xc3\xa9t\xc3\xa9"}},
      {"ORIGINNODE", OPER_LE, "hostB:EX", {"alpha", "beta", "gamma"}},
      {"ORIGINNODE", OPER_LT, "hostB:EX", {"alpha", "gamma"}},
      {"ORIGINNODE", OPER_GE, "hostC:EX", {"\xc3\xa9t\xc3\xa9"}},
      {"NAME", OPER_EQ, "\xc3\xa9t\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}},
      {"NAME", OPER_GT, "gamma", {"\xc3\xa9t\xc3\xa9"}},  // UTF-8 sorts after ASCII
      {"NAME", OPER_LT, "beta", {"alpha"}},
      {"NAME", OPER_NE, "beta", {"alpha", "gamma", "\xc3\xa9t\xc3\xa9"}},
      {"NAME", OPER_LE, "beta", {"alpha", "beta"}},
      {"NAME", OPER_GE, "gamma", {"gamma", "\xc3\xa9t\xc3\xa9"}},
  };
  // The condition is streamed into each failure message so the failing case can be identified.
  for (const Case& c : cases)
    EXPECT_EQ(Names({{c.attr, c.op, c.value}}), c.expected) << c.attr << " " << c.op << " " << c.value;
}

TEST_F(Framework, ConditionsMustAllHold) {
  EXPECT_EQ(Names({}), (V{"alpha", "beta", "gamma", "\xc3\xa9t\xc3\xa9"}));
  // Only gamma is from hostA with a value above 0; alpha is also from hostA but has -5.
  EXPECT_EQ(Names({{"ORIGINNODE", OPER_EQ, "hostA:EX"}, {"VALUE", OPER_GT, "0"}}), V{"gamma"});
  EXPECT_EQ(Names({{"VALUE", OPER_EQ, "abc"}}), V{}) << "a non-numeric value never matches";
  EXPECT_EQ(Names({{"value", OPER_EQ, "0"}}), V{}) << "names are upper case";
  EXPECT_EQ(Names({{"UNKNOWN", OPER_EQ, "0"}}), V{});
}

TEST_F(Framework, UnknownTableAndRequestLifecycle) {
  unsigned long status = 0;
  EXPECT_EQ(pxr::Request::Open("NOPE", {}, &status), nullptr);
  EXPECT_EQ(status, static_cast<unsigned long>(PXR_NOT_FOUND));
  {
    // Both requests stay open until the end of the block, so the manager lists two at once.
    auto a = pxr::Request::Open("QMXTEST", {}, &status);
    auto b = pxr::Request::Open("QMXTEST", {}, &status);
    VortaListIter it(manager_.requests());
    int n = 0;
    while (it.Next()) ++n;
    EXPECT_EQ(n, 2);
    ASSERT_EQ(a->Sample(), 0u);
    EXPECT_EQ(a->rowCount(), 4);
    EXPECT_EQ(a->object()->rowsAllocated, 4) << "grows by the allocation step of 2";
    ASSERT_EQ(a->Sample(), 0u);
    EXPECT_EQ(a->rowCount(), 4) << "each sample starts with an empty row set";
  }
  // a and b were destroyed at the closing brace, so the list must now be empty.
  VortaListIter it(manager_.requests());
  EXPECT_EQ(it.Next(), nullptr) << "destroyed requests leave the list";
  // The fixture's manager is still registered, so registering it again is refused and the table
  // count stays at 1.
  EXPECT_EQ(TableManager::RegisterWithManager(&manager_), static_cast<unsigned long>(PXR_BAD_ARGUMENT));
  EXPECT_EQ(pxr::Tables().size(), 1u);
}

// Whichever allocation of Open fails, no request stays listed (pushes would reach it for good)
// and none is lost: the object is destroyed, or Open answers with it.
TEST_F(Framework, AnAllocationFailingInOpenLeavesNoRequestListed) {
  // Static, so the captureless lambda can reach it.
  static int shipped = 0;
  pxr::SetDispatchListener([](vorta*, const char*, int, int) { ++shipped; });
  // Each pass gives FailAllocationAfter a larger n, moving the failure later inside Open, until an
  // Open completes with no allocation failing. The bound of 1000 stops a loop that would never
  // end.
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 1000) << "Open never stopped allocating";
    unsigned long status = 0;
    std::unique_ptr<pxr::Request> r;
    qmxtest::FailAllocationAfter(n);
    // Open may report the failure as a thrown bad_alloc or as a null result; both are accepted.
    try {
      r = pxr::Request::Open("QMXTEST", {{"VALUE", OPER_GE, "0"}}, &status);
    } catch (const std::bad_alloc&) {
    }
    const bool failed = qmxtest::AllocationFailed();
    // The failure is disarmed before any assertion so that gtest's own allocations are not failed.
    qmxtest::FailAllocationAfter(-1);
    if (!failed) {
      ASSERT_TRUE(r);
      EXPECT_EQ(status, 0u);
      break;
    }
    if (r) {
      // The failure came after the request was made whole: it works as any other.
      shipped = 0;
      vorta::UseHandle(r->object()->handle);
      EXPECT_EQ(vorta::Dispatch(), 0u) << n;
      vorta::Drop();
      EXPECT_EQ(shipped, 1) << n;
      r.reset();
    } else if (status != 0) {
      EXPECT_EQ(status, static_cast<unsigned long>(PXR_NO_MEMORY)) << n;
    }
    EXPECT_EQ(manager_.requests().head, nullptr) << "allocation " << n;
  }
  pxr::SetDispatchListener(nullptr);
}

int gLoaderCalls = 0;
// Counts its calls and sets an affinity that the test later expects as the last entry of
// pxr::Affinities().
int Loader() {
  ++gLoaderCalls;
  OPQ_SetAffinity("AFF_TEST");
  return 0;
}

TEST_F(Framework, PxrmainCallsLoaderOnceAndServesUntilShutdown) {
  gLoaderCalls = 0;
  OPQ_RegisterAgentLoader(Loader);
  char version[9];
  // The buffer of 9 holds an 8-character version plus its terminator.
  OPQ_SetVersionUsingProduct("QMX", version, 9);
  EXPECT_EQ(pxr::Product(), "QMX");
  EXPECT_EQ(std::strlen(version), 8u);
  int rc = -1;
  // pxrmain keeps serving until shutdown, so it runs on its own thread while this one waits and
  // then stops it.
  std::thread fw([&] {
    char a0[] = "qmx_agent", a1[] = "";
    char* argv[] = {a0, a1};
    rc = pxrmain(1, argv);
  });
  // Polls for up to 200 × 5 ms = 1 s before checking that the framework is running.
  for (int i = 0; i < 200 && !pxr::Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(pxr::Running());
  OPQ_Shutdown(1);
  fw.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(gLoaderCalls, 1);
  EXPECT_FALSE(pxr::Running());
  EXPECT_EQ(pxr::Affinities().back(), "AFF_TEST");
}

TEST_F(Framework, DispatchShipsTheCurrentRequestsRows) {
  static int shipped = -1;
  pxr::SetDispatchListener([](vorta*, const char*, int count, int) { shipped = count; });
  unsigned long status = 0;
  auto req = pxr::Request::Open("QMXTEST", {{"VALUE", OPER_GE, "0"}}, &status);
  ASSERT_TRUE(req);
  req->Sample();
  EXPECT_EQ(vorta::Dispatch(), static_cast<unsigned long>(PXR_NOT_FOUND)) << "no handle in use";
  vorta::UseHandle(req->object()->handle);
  EXPECT_EQ(vorta::Dispatch(), 0u);
  // Three rows have value >= 0: beta (0), gamma (7) and the UTF-8 row (100).
  EXPECT_EQ(shipped, 3);
  vorta::Drop();
  pxr::SetDispatchListener(nullptr);
}

// Dispatch, run on another thread, finds a request object only while the object is whole: not
// while its own constructor or destructor runs (the base constructor has run, or the base
// destructor is still to run, so a list kept by those would hand out a half-built object).
unsigned long DispatchFrom(uint64_t handle) {
  unsigned long result = 0;
  // A fresh thread keeps UseHandle and Drop away from the caller's own handle in use, and join
  // makes the caller wait for the result.
  std::thread other([&] {
    vorta::UseHandle(handle);
    result = vorta::Dispatch();
    vorta::Drop();
  });
  other.join();
  return result;
}

unsigned long gDispatchInConstructor = 0, gDispatchInDestructor = 0;

class ProbeAgent : public TestAgent {
 public:
  ProbeAgent(RequestDetail* d, ContextInfo* c, TableManager* m) : TestAgent(d, c, m) {
    // Records what another thread's Dispatch finds while this constructor body runs; the test
    // expects PXR_NOT_FOUND.
    gDispatchInConstructor = DispatchFrom(handle);
  }
  ~ProbeAgent() override { gDispatchInDestructor = DispatchFrom(handle); }
};

class ProbeManager : public TableManager {
 public:
  ProbeManager() : TableManager("QMX", "QMXPROBE") {}
  vorta* CreateRequest(RequestDetail* d, ContextInfo* c) override { return AddRequest(new ProbeAgent(d, c, this)); }
};

TEST_F(Framework, DispatchNeverReachesAHalfBuiltOrHalfDestroyedRequest) {
  ProbeManager probe;
  // QMXPROBE is registered beside the fixture's QMXTEST.
  ASSERT_EQ(TableManager::RegisterWithManager(&probe), 0u);
  gDispatchInConstructor = gDispatchInDestructor = 0;
  unsigned long status = 1;
  auto req = pxr::Request::Open("QMXPROBE", {}, &status);
  ASSERT_TRUE(req);
  // The handle is saved so Dispatch can still be tried with it after the object is destroyed.
  const uint64_t handle = req->object()->handle;
  EXPECT_EQ(gDispatchInConstructor, static_cast<unsigned long>(PXR_NOT_FOUND)) << "listed while being built";
  EXPECT_EQ(DispatchFrom(handle), 0u) << "the whole object is listed";
  req.reset();
  EXPECT_EQ(gDispatchInDestructor, static_cast<unsigned long>(PXR_NOT_FOUND)) << "listed while being destroyed";
  EXPECT_EQ(DispatchFrom(handle), static_cast<unsigned long>(PXR_NOT_FOUND));
}

}  // namespace
