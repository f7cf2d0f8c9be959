// The PDH stand-in as its callers see it: through pdh.dll, which the test prefix's
// system folder holds (the build installs it there with a native override).
#include <windows.h>
#include <pdh.h>
#include <pdhmsg.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "snapshot_file.h"

namespace {

// The stand-in, not Wine's PDH, must be what this process uses: the one the build installed into
// the test prefix's system folder (nothing beside the executable, nothing from the environment).
TEST(PdhStandin, IsLoadedFromThePrefixSystemFolder) {
  // GetModuleHandleW returns null unless the DLL is already mapped, so this relies on the PDH
  // calls in this file having loaded pdh.dll when the process started, not on a LoadLibrary here.
  HMODULE pdh = GetModuleHandleW(L"pdh.dll");
  ASSERT_NE(pdh, nullptr);
  wchar_t dll[MAX_PATH], system[MAX_PATH];
  GetModuleFileNameW(pdh, dll, MAX_PATH);
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  std::wstring d(dll);
  // The folder is everything before the last backslash of the module's full path, so
  // "C:\windows\system32\pdh.dll" gives "C:\windows\system32"; _wcsicmp compares without case
  // because Windows paths may differ only in case.
  EXPECT_EQ(_wcsicmp(d.substr(0, d.find_last_of(L'\\')).c_str(), system), 0);
  // An unset WINEDLLOVERRIDES passes, as does one that never mentions "pdh"; any pdh entry would
  // mean the environment, not the prefix, picked the DLL.
  const char* override = std::getenv("WINEDLLOVERRIDES");
  EXPECT_TRUE(override == nullptr || std::string(override).find("pdh") == std::string::npos)
      << "the prefix's registry, not the environment, chooses the stand-in";
}

// Splits a list of NUL-terminated strings that ends with an empty string, the shape PDH
// enumeration and wildcard expansion fill. Each step skips one entry and its terminator, so
// "A\0Bee\0\0" yields {"A", "Bee"}. A null pointer or a list that starts with NUL yields an empty
// vector.
std::vector<std::wstring> SplitMulti(const wchar_t* p) {
  std::vector<std::wstring> out;
  while (p && *p) {
    out.emplace_back(p);
    p += out.back().size() + 1;
  }
  return out;
}

// Opens a query when constructed and closes it when destroyed, so a query and its counters are
// released even when an ASSERT returns early. If the open fails, h stays null and the destructor
// skips the close.
struct Query {
  PDH_HQUERY h = nullptr;
  Query() { EXPECT_EQ(PdhOpenQueryW(nullptr, 0, &h), ERROR_SUCCESS); }
  ~Query() {
    if (h) PdhCloseQuery(h);
  }
};

class StandinTest : public ::testing::Test {
 protected:
  SnapshotFile snap;

  // Reads one counter through a fresh query: add, collect the given number of times, then format.
  // With collections = 0 the read comes before any collection; 2 gives a rate its second sample. A
  // failed add returns its status unchanged, so a single call reports either the add error or the
  // read error. The query closes when q leaves scope, so no state carries between calls.
  PDH_STATUS ReadValue(const std::wstring& path, DWORD format, PDH_FMT_COUNTERVALUE* v, int collections = 1) {
    Query q;
    PDH_HCOUNTER c = nullptr;
    PDH_STATUS s = PdhAddCounterW(q.h, path.c_str(), 0, &c);
    if (s != ERROR_SUCCESS) return s;
    for (int i = 0; i < collections; ++i) PdhCollectQueryData(q.h);
    return PdhGetFormattedCounterValue(c, format, nullptr, v);
  }
};

// Each data line holds object, instance, counter and value, separated by tabs. The text mixes CRLF
// and LF endings and padded values with lines the tests expect to be dropped: wrong field counts,
// values that are not plain decimals, empty object or counter names, a parenthesised object and a
// backslash in a counter name. "obj a"/"later wins" matches "Obj A"/"Later Wins" without case, and
// the later value is the one read.
const char kParsing[] =
    "\xEF\xBB\xBF# comment line\n"
    "\n"
    "Obj A\t\tPlain\t17\r\n"
    "Obj A\t\tFraction\t12.75\n"
    "Obj A\t\tNegative\t-3.5\n"
    "Obj A\t\tPoint Five\t.5\n"
    "Obj A\t\tPadded\t  42  \n"
    "Obj A\t\tBig\t129700000000000123\n"
    "Obj A\t\tHuge\t5000000000\n"
    "   # not a comment: a blank in front, and three fields\n"
    "Obj A\t\tFive Fields\t1\textra\n"
    "Obj A\t\tThree Fields\n"
    "Obj A\t\tExponent\t1e5\n"
    "Obj A\t\tWord\tabc\n"
    "Obj A\t\tTwo Points\t1.2.3\n"
    "Obj A\t\tEmpty\t\n"
    "Obj A\t\tNan\tnan\n"
    "\t\tNo Object\t1\n"
    "Obj A\t\t\t1\n"
    "Obj A\t\tBack\\slash\t1\n"
    "Obj (B)\t\tParen Object\t1\n"
    "Obj A\t\tBad \xC3 UTF-8\t1\n"
    "Obj A\t\tLater Wins\t1\n"
    "obj a\t\tlater wins\t2\n"
    "Multi\tone\tCache Size (MB)\t10\n"
    "Multi\ttwo (2)\tCache Size (MB)\t20\n"
    "Multi\tone\tHits\t1\n";

// Every accepted counter is read as a double, a LONGLONG and a LONG. The large and long forms
// truncate toward zero, so 12.75 gives 12 and -3.5 gives -3. The long form holds at LONG_MAX for
// 5000000000. For "Big" the large form must keep all 18 digits, which a double cannot hold
// exactly: the spacing between doubles near 1.297e17 is 16.
TEST_F(StandinTest, ParsesValuesAndSkipsWhatDoesNotFit) {
  ASSERT_TRUE(snap.Write(kParsing));
  struct Case { const wchar_t* path; double dbl; LONGLONG large; LONG lng; };
  const Case ok[] = {
      {L"\\Obj A\\Plain", 17, 17, 17},
      {L"\\Obj A\\Fraction", 12.75, 12, 12},
      {L"\\Obj A\\Negative", -3.5, -3, -3},
      {L"\\Obj A\\Point Five", 0.5, 0, 0},
      {L"\\Obj A\\Padded", 42, 42, 42},
      {L"\\Obj A\\Big", 129700000000000123.0, 129700000000000123LL, LONG_MAX},
      {L"\\Obj A\\Huge", 5e9, 5000000000LL, LONG_MAX},
      {L"\\OBJ A\\LATER WINS", 2, 2, 2},
      {L"\\Multi(one)\\Cache Size (MB)", 10, 10, 10},
      {L"\\Multi(two (2))\\Cache Size (MB)", 20, 20, 20},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(std::string(c.path, c.path + wcslen(c.path)));
    PDH_FMT_COUNTERVALUE v{};
    ASSERT_EQ(ReadValue(c.path, PDH_FMT_DOUBLE, &v), ERROR_SUCCESS);
    EXPECT_EQ(v.CStatus, PDH_CSTATUS_VALID_DATA);
    EXPECT_DOUBLE_EQ(v.doubleValue, c.dbl);
    ASSERT_EQ(ReadValue(c.path, PDH_FMT_LARGE, &v), ERROR_SUCCESS);
    EXPECT_EQ(v.largeValue, c.large);
    ASSERT_EQ(ReadValue(c.path, PDH_FMT_LONG, &v), ERROR_SUCCESS);
    EXPECT_EQ(v.longValue, c.lng);
  }
  // Each of these lines is dropped whole, so validation finds the object "Obj A" but not the
  // counter. The last path spells the stray byte as U+00C3 because the wide path cannot carry the
  // raw byte.
  const wchar_t* skipped[] = {L"\\Obj A\\Five Fields", L"\\Obj A\\Three Fields", L"\\Obj A\\Exponent",
                              L"\\Obj A\\Word", L"\\Obj A\\Two Points", L"\\Obj A\\Empty", L"\\Obj A\\Nan",
                              L"\\Obj A\\Bad \u00C3 UTF-8"};
  for (const wchar_t* p : skipped) EXPECT_EQ(PdhValidatePathW(p), PDH_CSTATUS_NO_COUNTER) << p;
  // The parenthesised object name is refused, and the indented "#" line creates no object even
  // though it is not read as a comment.
  EXPECT_EQ(PdhValidatePathW(L"\\Obj (B)\\Paren Object"), PDH_CSTATUS_NO_OBJECT);
  EXPECT_EQ(PdhValidatePathW(L"\\   # not a comment: a blank in front, and three fields\\x"),
            PDH_CSTATUS_NO_OBJECT);
  // Exactly the good counters, in order of first appearance.
  DWORD cc = 0, ic = 0;
  // The first call passes null buffers and zero sizes. It is expected to return PDH_MORE_DATA and
  // write the needed character counts into cc and ic, and the second call then uses a buffer of
  // exactly cc. "Later Wins" keeps the spelling it had when first seen, while its value comes from
  // the later lowercase line.
  ASSERT_EQ(PdhEnumObjectItemsW(nullptr, nullptr, L"Obj A", nullptr, &cc, nullptr, &ic, PERF_DETAIL_WIZARD, 0),
            static_cast<PDH_STATUS>(PDH_MORE_DATA));
  std::vector<wchar_t> counters(cc);
  ASSERT_EQ(PdhEnumObjectItemsW(nullptr, nullptr, L"Obj A", counters.data(), &cc, nullptr, &ic, PERF_DETAIL_WIZARD, 0),
            ERROR_SUCCESS);
  EXPECT_EQ(SplitMulti(counters.data()),
            (std::vector<std::wstring>{L"Plain", L"Fraction", L"Negative", L"Point Five", L"Padded", L"Big",
                                       L"Huge", L"Later Wins"}));
}

// Pointing QMX_PDH_SNAPSHOT at a file that does not exist leaves no objects to find. After the
// variable is cleared, adding the same counter is also expected to fail with no object.
TEST_F(StandinTest, WithoutAFileThereAreNoObjects) {
  SetEnvironmentVariableW(L"QMX_PDH_SNAPSHOT", (snap.path() + L".absent").c_str());
  EXPECT_EQ(PdhValidatePathW(L"\\Obj A\\Plain"), PDH_CSTATUS_NO_OBJECT);
  SetEnvironmentVariableW(L"QMX_PDH_SNAPSHOT", nullptr);
  Query q;
  PDH_HCOUNTER c = nullptr;
  EXPECT_EQ(PdhAddCounterW(q.h, L"\\Obj A\\Plain", 0, &c), PDH_CSTATUS_NO_OBJECT);
}

TEST_F(StandinTest, EnumerationTellsTheSizesFirst) {
  ASSERT_TRUE(snap.Write("Multi\tone\tA\t1\nMulti\ttwo\tA\t2\nMulti\tone\tBee\t3\nSingle\t\tX\t1\n"));
  // Counters "A\0Bee\0\0" = 7, instances "one\0two\0\0" = 9 characters.
  DWORD cc = 0, ic = 0;
  EXPECT_EQ(PdhEnumObjectItemsW(nullptr, nullptr, L"Multi", nullptr, &cc, nullptr, &ic, PERF_DETAIL_WIZARD, 0),
            static_cast<PDH_STATUS>(PDH_MORE_DATA));
  EXPECT_EQ(cc, 7u);
  EXPECT_EQ(ic, 9u);
  std::vector<wchar_t> counters(cc), instances(ic);
  // A size one short of the instance list must be refused with PDH_MORE_DATA and the full size, 9,
  // written back into shortIc, even though the counter buffer was big enough.
  DWORD shortIc = ic - 1;
  EXPECT_EQ(PdhEnumObjectItemsW(nullptr, nullptr, L"Multi", counters.data(), &cc, instances.data(), &shortIc,
                                PERF_DETAIL_WIZARD, 0),
            static_cast<PDH_STATUS>(PDH_MORE_DATA));
  EXPECT_EQ(shortIc, 9u);
  // The lowercase "multi" shows that object names match without case.
  ASSERT_EQ(PdhEnumObjectItemsW(nullptr, nullptr, L"multi", counters.data(), &cc, instances.data(), &ic,
                                PERF_DETAIL_WIZARD, 0),
            ERROR_SUCCESS);
  EXPECT_EQ(SplitMulti(counters.data()), (std::vector<std::wstring>{L"A", L"Bee"}));
  EXPECT_EQ(SplitMulti(instances.data()), (std::vector<std::wstring>{L"one", L"two"}));

  // Single-instance object: no instance list at all.
  cc = ic = 0;
  // For "Single", the counters are "X\0\0" = 3 characters and the instance count is 0, so the
  // second call passes no instance buffer at all.
  EXPECT_EQ(PdhEnumObjectItemsW(nullptr, nullptr, L"Single", nullptr, &cc, nullptr, &ic, PERF_DETAIL_WIZARD, 0),
            static_cast<PDH_STATUS>(PDH_MORE_DATA));
  EXPECT_EQ(cc, 3u);
  EXPECT_EQ(ic, 0u);
  std::vector<wchar_t> single(cc);
  EXPECT_EQ(PdhEnumObjectItemsW(nullptr, nullptr, L"Single", single.data(), &cc, nullptr, &ic, PERF_DETAIL_WIZARD, 0),
            ERROR_SUCCESS);

  // The ANSI form counts bytes the same way.
  DWORD acc = 0, aic = 0;
  // Here the sizes are in chars, and the instance list comes back as the same 9 units as the wide
  // form, "one\0two\0\0".
  EXPECT_EQ(PdhEnumObjectItemsA(nullptr, nullptr, "Multi", nullptr, &acc, nullptr, &aic, PERF_DETAIL_WIZARD, 0),
            static_cast<PDH_STATUS>(PDH_MORE_DATA));
  std::vector<char> ac(acc), ai(aic);
  ASSERT_EQ(PdhEnumObjectItemsA(nullptr, nullptr, "Multi", ac.data(), &acc, ai.data(), &aic, PERF_DETAIL_WIZARD, 0),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(ai.data(), ai.size()), std::string("one\0two\0\0", 9));

  // An unknown object is refused outright, even though cc and ic still hold sizes left by earlier
  // calls.
  EXPECT_EQ(PdhEnumObjectItemsW(nullptr, nullptr, L"Nothing", nullptr, &cc, nullptr, &ic, PERF_DETAIL_WIZARD, 0),
            PDH_CSTATUS_NO_OBJECT);
}

TEST_F(StandinTest, FormatsAndStatuses) {
  ASSERT_TRUE(snap.Write("O\ti\tC\t7.9\nO\ti\tMsgs/sec\t2.5\nO\ti\tItems Per Second\t4\n"));
  PDH_FMT_COUNTERVALUE v{};
  EXPECT_EQ(ReadValue(L"\\O(i)\\C", PDH_FMT_DOUBLE | PDH_FMT_1000, &v), ERROR_SUCCESS);
  EXPECT_DOUBLE_EQ(v.doubleValue, 7900);
  EXPECT_EQ(ReadValue(L"\\O(i)\\C", PDH_FMT_LONG | PDH_FMT_NOCAP100, &v), ERROR_SUCCESS);
  EXPECT_EQ(v.longValue, 7);
  EXPECT_EQ(ReadValue(L"\\O(i)\\C", PDH_FMT_LONG | PDH_FMT_DOUBLE, &v), PDH_INVALID_ARGUMENT);
  EXPECT_EQ(ReadValue(L"\\O(i)\\C", PDH_FMT_RAW, &v), PDH_INVALID_ARGUMENT);
  // Not collected yet.
  EXPECT_EQ(ReadValue(L"\\O(i)\\C", PDH_FMT_LONG, &v, 0), PDH_INVALID_DATA);
  EXPECT_EQ(v.CStatus, PDH_CSTATUS_INVALID_DATA);
  // Rates need a second collection.
  for (const wchar_t* rate : {L"\\O(i)\\Msgs/sec", L"\\O(i)\\Items Per Second"}) {
    // Both spellings, "Msgs/sec" and "Items Per Second", must fail after one collection and
    // succeed after two. The last rate then reads 4, the file's own value, not a difference
    // between the two samples.
    EXPECT_EQ(ReadValue(rate, PDH_FMT_DOUBLE, &v, 1), PDH_INVALID_DATA) << rate;
    EXPECT_EQ(ReadValue(rate, PDH_FMT_DOUBLE, &v, 2), ERROR_SUCCESS) << rate;
  }
  EXPECT_DOUBLE_EQ(v.doubleValue, 4);
  // Unknown instance: adding works, reading says why it has no data; validating refuses it.
  EXPECT_EQ(ReadValue(L"\\O(j)\\C", PDH_FMT_LONG, &v), PDH_INVALID_DATA);
  EXPECT_EQ(v.CStatus, PDH_CSTATUS_NO_INSTANCE);
  EXPECT_EQ(PdhValidatePathW(L"\\O(j)\\C"), PDH_CSTATUS_NO_INSTANCE);
  EXPECT_EQ(PdhValidatePathW(L"\\O(i)\\C"), ERROR_SUCCESS);
  EXPECT_EQ(PdhValidatePathA("\\O(i)\\C"), ERROR_SUCCESS);
  EXPECT_EQ(PdhValidatePathW(L"\\O(i)\\D"), PDH_CSTATUS_NO_COUNTER);
  // A path without a leading backslash is a bad name. An unknown machine prefix is refused, while
  // "\\." stands for the local machine and is accepted.
  EXPECT_EQ(PdhValidatePathW(L"O\\C"), PDH_CSTATUS_BAD_COUNTERNAME);
  EXPECT_EQ(PdhValidatePathW(L"\\\\nosuchmachine\\O(i)\\C"), PDH_CSTATUS_NO_MACHINE);
  EXPECT_EQ(PdhValidatePathW(L"\\\\.\\O(i)\\C"), ERROR_SUCCESS);
}

// Collecting a query with no counters gives PDH_NO_DATA. The two failed wildcard adds write
// through &b, and the later read of b shows that a failed add leaves the handle it was given
// unchanged.
TEST_F(StandinTest, HandlesAreCheckedAndReleased) {
  ASSERT_TRUE(snap.Write("O\t\tC\t1\n"));
  PDH_HQUERY q = nullptr;
  ASSERT_EQ(PdhOpenQueryA(nullptr, 0, &q), ERROR_SUCCESS);
  EXPECT_EQ(PdhCollectQueryData(q), static_cast<PDH_STATUS>(PDH_NO_DATA));
  PDH_HCOUNTER a = nullptr, b = nullptr;
  ASSERT_EQ(PdhAddEnglishCounterA(q, "\\O\\C", 0, &a), ERROR_SUCCESS);
  ASSERT_EQ(PdhAddEnglishCounterW(q, L"\\O\\C", 0, &b), ERROR_SUCCESS);
  // A wildcard is taken in the instance only.
  EXPECT_EQ(PdhAddCounterW(q, L"\\O\\*", 0, &b), PDH_CSTATUS_BAD_COUNTERNAME);
  EXPECT_EQ(PdhAddCounterW(q, L"\\*\\C", 0, &b), PDH_CSTATUS_BAD_COUNTERNAME);
  // A removed counter's handle is dead, so removing it again gives PDH_INVALID_HANDLE.
  EXPECT_EQ(PdhRemoveCounter(a), ERROR_SUCCESS);
  EXPECT_EQ(PdhRemoveCounter(a), PDH_INVALID_HANDLE);
  EXPECT_EQ(PdhCollectQueryData(q), ERROR_SUCCESS);
  PDH_FMT_COUNTERVALUE v{};
  EXPECT_EQ(PdhGetFormattedCounterValue(b, PDH_FMT_LONG, nullptr, &v), ERROR_SUCCESS);
  // Closing the query also invalidates the counters it holds, so b, the query and later
  // collections all report PDH_INVALID_HANDLE.
  EXPECT_EQ(PdhCloseQuery(q), ERROR_SUCCESS);
  EXPECT_EQ(PdhGetFormattedCounterValue(b, PDH_FMT_LONG, nullptr, &v), PDH_INVALID_HANDLE);
  EXPECT_EQ(PdhCloseQuery(q), PDH_INVALID_HANDLE);
  EXPECT_EQ(PdhCollectQueryData(q), PDH_INVALID_HANDLE);
}

TEST_F(StandinTest, ReadsTheFileAgainWhenItChanges) {
  ASSERT_TRUE(snap.Write("O\ta\tC\t1\n"));
  Query q;
  PDH_HCOUNTER a = nullptr, b = nullptr;
  // A counter on an instance that is not yet in the file can still be added. Its reads fail with
  // PDH_INVALID_DATA until a collection finds the instance.
  ASSERT_EQ(PdhAddCounterW(q.h, L"\\O(a)\\C", 0, &a), ERROR_SUCCESS);
  ASSERT_EQ(PdhAddCounterW(q.h, L"\\O(b)\\C", 0, &b), ERROR_SUCCESS);  // not there yet
  {
    // A query whose counters all lack data says so: how a caller learns an instance is missing.
    Query only;
    PDH_HCOUNTER c = nullptr;
    ASSERT_EQ(PdhAddCounterW(only.h, L"\\O(b)\\C", 0, &c), ERROR_SUCCESS);
    EXPECT_EQ(PdhCollectQueryData(only.h), static_cast<PDH_STATUS>(PDH_NO_DATA));
  }
  ASSERT_EQ(PdhCollectQueryData(q.h), ERROR_SUCCESS);
  PDH_FMT_COUNTERVALUE v{};
  ASSERT_EQ(PdhGetFormattedCounterValue(a, PDH_FMT_LONG, nullptr, &v), ERROR_SUCCESS);
  EXPECT_EQ(v.longValue, 1);
  EXPECT_EQ(PdhGetFormattedCounterValue(b, PDH_FMT_LONG, nullptr, &v), PDH_INVALID_DATA);

  // Each collection rereads the file once it has changed, so b picks up the new instance and a
  // takes its new value without being added again.
  ASSERT_TRUE(snap.Write("O\ta\tC\t2\nO\tb\tC\t30\n"));
  ASSERT_EQ(PdhCollectQueryData(q.h), ERROR_SUCCESS);
  ASSERT_EQ(PdhGetFormattedCounterValue(a, PDH_FMT_LONG, nullptr, &v), ERROR_SUCCESS);
  EXPECT_EQ(v.longValue, 2);
  ASSERT_EQ(PdhGetFormattedCounterValue(b, PDH_FMT_LONG, nullptr, &v), ERROR_SUCCESS);
  EXPECT_EQ(v.longValue, 30);

  // Same size, new contents: the modification time alone tells.
  Sleep(20);
  ASSERT_TRUE(snap.Write("O\ta\tC\t3\nO\tb\tC\t40\n"));
  ASSERT_EQ(PdhCollectQueryData(q.h), ERROR_SUCCESS);
  ASSERT_EQ(PdhGetFormattedCounterValue(b, PDH_FMT_LONG, nullptr, &v), ERROR_SUCCESS);
  EXPECT_EQ(v.longValue, 40);

  // The instance goes away again.
  ASSERT_TRUE(snap.Write("O\ta\tC\t4\n"));
  ASSERT_EQ(PdhCollectQueryData(q.h), ERROR_SUCCESS);
  // Once the instance is gone, the read reports PDH_CSTATUS_NO_INSTANCE, the same status an
  // instance that never existed gives.
  EXPECT_EQ(PdhGetFormattedCounterValue(b, PDH_FMT_LONG, nullptr, &v), PDH_INVALID_DATA);
  EXPECT_EQ(v.CStatus, PDH_CSTATUS_NO_INSTANCE);
}

TEST_F(StandinTest, ExpandsWildcards) {
  ASSERT_TRUE(snap.Write("O\ta\tHits\t1\nO\tb\tHits\t2\nO\tb\tMisses\t3\n"));
  DWORD cch = 0;
  // Expansion follows the same two-call protocol as enumeration. A "*" in the instance lists every
  // instance that has the counter, a and b here.
  ASSERT_EQ(PdhExpandWildCardPathW(nullptr, L"\\O(*)\\Hits", nullptr, &cch, 0),
            static_cast<PDH_STATUS>(PDH_MORE_DATA));
  std::vector<wchar_t> list(cch);
  ASSERT_EQ(PdhExpandWildCardPathW(nullptr, L"\\O(*)\\Hits", list.data(), &cch, 0), ERROR_SUCCESS);
  EXPECT_EQ(SplitMulti(list.data()), (std::vector<std::wstring>{L"\\O(a)\\Hits", L"\\O(b)\\Hits"}));
  cch = 0;
  ASSERT_EQ(PdhExpandWildCardPathA(nullptr, "\\O(b)\\*", nullptr, &cch, 0), static_cast<PDH_STATUS>(PDH_MORE_DATA));
  std::vector<char> alist(cch);
  ASSERT_EQ(PdhExpandWildCardPathA(nullptr, "\\O(b)\\*", alist.data(), &cch, 0), ERROR_SUCCESS);
  // A "*" as the counter lists the instance's counters in file order. The 25 chars are
  // "\O(b)\Hits" (10) and "\O(b)\Misses" (12), each with its NUL, plus the final NUL.
  EXPECT_EQ(std::string(alist.data(), alist.size()), std::string("\\O(b)\\Hits\0\\O(b)\\Misses\0\0", 25));
  EXPECT_EQ(PdhExpandWildCardPathW(nullptr, L"\\P(*)\\Hits", nullptr, &cch, 0), PDH_CSTATUS_NO_OBJECT);
}

// What PdhGetFormattedCounterArrayW handed over: names and values (NaN where not valid).
struct Items {
  PDH_STATUS status = 0;
  std::vector<std::wstring> names;
  std::vector<double> values;
};

Items ReadArray(PDH_HCOUNTER c) {
  Items out;
  // count starts at 99 so that the size query must be seen overwriting it with 0.
  DWORD size = 0, count = 99;
  out.status = PdhGetFormattedCounterArrayW(c, PDH_FMT_DOUBLE, &size, &count, nullptr);
  // Any status other than PDH_MORE_DATA is returned as it is; an empty array that succeeds at once
  // therefore comes back with no names.
  if (out.status != static_cast<PDH_STATUS>(PDH_MORE_DATA)) return out;
  EXPECT_EQ(count, 0u);
  // size / 8 + 1 elements give at least size bytes with 8-byte alignment, which the items' doubles
  // and pointers need.
  std::vector<ULONGLONG> buf(size / sizeof(ULONGLONG) + 1);
  // A buffer one byte short of the reported size must still be refused with PDH_MORE_DATA.
  DWORD shortSize = size - 1;
  EXPECT_EQ(PdhGetFormattedCounterArrayW(c, PDH_FMT_DOUBLE, &shortSize, &count,
                                         reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buf.data())),
            static_cast<PDH_STATUS>(PDH_MORE_DATA));
  // The buffer passed here may be up to 8 bytes larger than needed, and the call must report back
  // exactly the size it used.
  DWORD bigSize = static_cast<DWORD>(buf.size() * sizeof(ULONGLONG));
  out.status = PdhGetFormattedCounterArrayW(c, PDH_FMT_DOUBLE, &bigSize, &count,
                                            reinterpret_cast<PDH_FMT_COUNTERVALUE_ITEM_W*>(buf.data()));
  EXPECT_EQ(bigSize, size) << "the size used";
  const auto* items = reinterpret_cast<const PDH_FMT_COUNTERVALUE_ITEM_W*>(buf.data());
  for (DWORD i = 0; i < count; ++i) {
    // The names live in the caller's buffer, after the items.
    EXPECT_GE(reinterpret_cast<const BYTE*>(items[i].szName), reinterpret_cast<const BYTE*>(items + count));
    EXPECT_LT(reinterpret_cast<const BYTE*>(items[i].szName), reinterpret_cast<const BYTE*>(buf.data()) + size);
    out.names.push_back(items[i].szName);
    out.values.push_back(items[i].FmtValue.CStatus == PDH_CSTATUS_VALID_DATA ? items[i].FmtValue.doubleValue
                                                                             : std::nan(""));
  }
  return out;
}

using Names = std::vector<std::wstring>;

// One counter for every instance, as they come and go; duplicates listed under one name, told
// apart in paths by "#n"; a rate needs its instance in both of the last two collections.
TEST_F(StandinTest, WildcardCountersFollowTheInstances) {
  // Instances a and b each have an ordinary counter C and a rate N/sec.
  ASSERT_TRUE(snap.Write("O\ta\tC\t1\nO\ta\tN/sec\t10\nO\tb\tC\t2\nO\tb\tN/sec\t20\n"));
  Query q;
  PDH_HCOUNTER c = nullptr, rate = nullptr, second = nullptr;
  ASSERT_EQ(PdhAddEnglishCounterW(q.h, L"\\O(*)\\C", 0, &c), ERROR_SUCCESS);
  ASSERT_EQ(PdhAddCounterW(q.h, L"\\O(*)\\N/sec", 0, &rate), ERROR_SUCCESS);
  EXPECT_EQ(ReadArray(c).status, PDH_INVALID_DATA) << "not collected yet";
  ASSERT_EQ(PdhCollectQueryData(q.h), ERROR_SUCCESS);
  Items i = ReadArray(c);
  ASSERT_EQ(i.status, ERROR_SUCCESS);
  EXPECT_EQ(i.names, (Names{L"a", L"b"}));
  EXPECT_EQ(i.values, (std::vector<double>{1, 2}));
  i = ReadArray(rate);
  EXPECT_EQ(i.names, (Names{L"a", L"b"}));
  EXPECT_TRUE(std::isnan(i.values[0]) && std::isnan(i.values[1])) << "one collection forms no rate";

  // c goes, two instances called d come; the old ones' rates read, the new one's not yet.
  ASSERT_TRUE(snap.Write("O\ta\tC\t3\nO\ta\tN/sec\t30\nO\td\tC\t4\nO\td\tN/sec\t1\nO\tb\tC\t5\n"
                         "O\td#1\tC\t6\nO\td#1\tN/sec\t2\n"));
  ASSERT_EQ(PdhCollectQueryData(q.h), ERROR_SUCCESS);
  i = ReadArray(c);
  // Both instances named d are listed as "d", in file order, although the file spells the second
  // "d#1". On the rate side, b has no N/sec line in this write and both d's are new, so only a's
  // rate reads, as 30.
  EXPECT_EQ(i.names, (Names{L"a", L"d", L"b", L"d"}));
  EXPECT_EQ(i.values, (std::vector<double>{3, 4, 5, 6}));
  i = ReadArray(rate);
  EXPECT_EQ(i.names, (Names{L"a", L"d", L"b", L"d"}));
  EXPECT_EQ(i.values[0], 30);
  EXPECT_TRUE(std::isnan(i.values[1]) && std::isnan(i.values[2]) && std::isnan(i.values[3]));
  // A path reaches the second d by its number; the enumeration lists both under their name.
  ASSERT_EQ(PdhAddCounterW(q.h, L"\\O(d#1)\\C", 0, &second), ERROR_SUCCESS);
  ASSERT_EQ(PdhCollectQueryData(q.h), ERROR_SUCCESS);
  PDH_FMT_COUNTERVALUE v{};
  ASSERT_EQ(PdhGetFormattedCounterValue(second, PDH_FMT_LONG, nullptr, &v), ERROR_SUCCESS);
  EXPECT_EQ(v.longValue, 6);
  EXPECT_EQ(ReadArray(second).names, Names{L"d"});
  i = ReadArray(rate);
  EXPECT_EQ(i.values[1], 1);
  EXPECT_EQ(i.values[3], 2);
  DWORD cc = 0, ic = 0;
  ASSERT_EQ(PdhEnumObjectItemsW(nullptr, nullptr, L"O", nullptr, &cc, nullptr, &ic, PERF_DETAIL_WIZARD, 0),
            static_cast<PDH_STATUS>(PDH_MORE_DATA));
  std::vector<wchar_t> counters(cc), instances(ic);
  ASSERT_EQ(PdhEnumObjectItemsW(nullptr, nullptr, L"O", counters.data(), &cc, instances.data(), &ic,
                                PERF_DETAIL_WIZARD, 0),
            ERROR_SUCCESS);
  EXPECT_EQ(SplitMulti(instances.data()), (Names{L"a", L"d", L"b", L"d"}));

  // The object goes: the wildcard counter has no data, and comes back with it.
  ASSERT_TRUE(snap.Write("P\t\tX\t1\n"));
  // With the object gone the collection returns PDH_NO_DATA, and the array read fails instead of
  // returning an empty list.
  EXPECT_EQ(PdhCollectQueryData(q.h), static_cast<PDH_STATUS>(PDH_NO_DATA));
  EXPECT_EQ(ReadArray(c).status, PDH_INVALID_DATA);
  // It is there without named instances: an empty array, and no second call needed.
  ASSERT_TRUE(snap.Write("O\t\tC\t1\n"));
  EXPECT_EQ(PdhCollectQueryData(q.h), static_cast<PDH_STATUS>(PDH_NO_DATA)) << "no counter has data";
  // ReadArray returns from its first call here because the status is success, not PDH_MORE_DATA.
  i = ReadArray(c);
  EXPECT_EQ(i.status, ERROR_SUCCESS);
  EXPECT_TRUE(i.names.empty());
  // A new instance, e, appears in the very next collection.
  ASSERT_TRUE(snap.Write("O\te\tC\t8\n"));
  ASSERT_EQ(PdhCollectQueryData(q.h), ERROR_SUCCESS);
  i = ReadArray(c);
  EXPECT_EQ(i.names, Names{L"e"});
  EXPECT_EQ(i.values, std::vector<double>{8});
}

// A German server: the plain calls know the German names only, the English calls translate
// English names into them; whether a counter is a rate goes by its English name.
TEST_F(StandinTest, ALocalisedServerRefusesEnglishNamesToThePlainCalls) {
  // Lines starting with "!name" pair an English name with the local one, tab-separated. The data
  // lines use only the local names.
  ASSERT_TRUE(snap.Write("!name\tMemory\tSpeicher\n"
                         "!name\tPages/sec\tSeiten/s\n"
                         "!name\tAvailable Bytes\tVerf\xC3\xBC" "gbare Bytes\n"
                         "!name\tbad\n"
                         "Speicher\t\tSeiten/s\t12\n"
                         "Speicher\t\tVerf\xC3\xBC" "gbare Bytes\t4096\n"
                         "Prozess\tsvchost\tThreads\t9\n"));
  Query q;
  PDH_HCOUNTER c = nullptr;
  // The plain adds, wide and ANSI, know only local names. A local object with an English counter
  // name therefore fails on the counter, not on the object.
  EXPECT_EQ(PdhAddCounterW(q.h, L"\\Memory\\Available Bytes", 0, &c), PDH_CSTATUS_NO_OBJECT);
  EXPECT_EQ(PdhAddCounterA(q.h, "\\Memory\\Available Bytes", 0, &c), PDH_CSTATUS_NO_OBJECT);
  EXPECT_EQ(PdhAddCounterW(q.h, L"\\Speicher\\Available Bytes", 0, &c), PDH_CSTATUS_NO_COUNTER);
  EXPECT_EQ(PdhValidatePathW(L"\\Memory\\Available Bytes"), PDH_CSTATUS_NO_OBJECT);
  EXPECT_EQ(PdhAddEnglishCounterW(q.h, L"\\Speicher\\Seiten/s", 0, &c), PDH_CSTATUS_NO_OBJECT)
      << "the English call does not take the German names";
  PDH_HCOUNTER local = nullptr, english = nullptr, rate = nullptr, same = nullptr;
  // The local name through the plain call and the English name through the English call, in any
  // case, reach the same counter, and both read 4096.
  ASSERT_EQ(PdhAddCounterW(q.h, L"\\Speicher\\Verf\u00FCgbare Bytes", 0, &local), ERROR_SUCCESS);
  ASSERT_EQ(PdhAddEnglishCounterW(q.h, L"\\MEMORY\\available bytes", 0, &english), ERROR_SUCCESS);
  // "Pages/sec" maps to "Seiten/s", and the English name makes it a rate even though the local one
  // does not end in "/sec". It fails after one collection and reads 12 after the second.
  ASSERT_EQ(PdhAddEnglishCounterA(q.h, "\\Memory\\Pages/sec", 0, &rate), ERROR_SUCCESS);
  // "Prozess" has no "!name" entry, so the English call takes it as it stands.
  ASSERT_EQ(PdhAddEnglishCounterW(q.h, L"\\Prozess(*)\\Threads", 0, &same), ERROR_SUCCESS)
      << "names the machine gives no English name for are the same in both";
  ASSERT_EQ(PdhCollectQueryData(q.h), ERROR_SUCCESS);
  PDH_FMT_COUNTERVALUE v{};
  for (PDH_HCOUNTER h : {local, english}) {
    ASSERT_EQ(PdhGetFormattedCounterValue(h, PDH_FMT_LONG, nullptr, &v), ERROR_SUCCESS);
    EXPECT_EQ(v.longValue, 4096);
  }
  EXPECT_EQ(PdhGetFormattedCounterValue(rate, PDH_FMT_LONG, nullptr, &v), PDH_INVALID_DATA)
      << "Seiten/s is Pages/sec: a rate";
  ASSERT_EQ(PdhCollectQueryData(q.h), ERROR_SUCCESS);
  ASSERT_EQ(PdhGetFormattedCounterValue(rate, PDH_FMT_LONG, nullptr, &v), ERROR_SUCCESS);
  EXPECT_EQ(v.longValue, 12);
  Items i = ReadArray(same);
  EXPECT_EQ(i.names, Names{L"svchost"});
}

}  // namespace
