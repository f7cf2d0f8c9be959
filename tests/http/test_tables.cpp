/*
 * Defines four test tables and the agents that produce their rows. Each TableDef gives a table's
 * name, row size, step and field layout. TestManager makes a TestAgent for each request. The
 * agent's TakeSample picks a row builder by comparing the address of its definition with the four
 * constants, packs fixed-width rows with the Put helpers and passes them to AddData. Process-wide
 * atomics and the SampleGauges record how many samples ran at once, and a held gauge stalls a
 * sample part way. PushRowsD delivers QMXHTD rows outside sampling, to every open request under
 * the manager's lock.
 */
#include "test_tables.h"

#include "field_table.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace http_test {

std::atomic<int> gTableBDelayMs{0};
std::atomic<bool> gTableBFails{false};
std::atomic<int> gTableBRunning{0};
std::atomic<int> gTableBMostAtOnce{0};
std::atomic<int> gTableBSamples{0};
SampleGauge gTableC, gTableD;

// On failure, compare_exchange_weak reloads `most`, so the loop ends once mostAtOnce is at least
// `now`. For example, with running going from 1 to 2 and mostAtOnce at 1, the exchange stores 2.
void SampleGauge::Enter() {
  int now = ++running;
  int most = mostAtOnce.load();
  while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
  }
}

// Polls every millisecond, so a test can set `held` to park a sample here and clear it to let the
// sample go on.
void SampleGauge::WaitWhileHeld() {
  while (held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

namespace {

// rowSize is the byte length of one row, and every field's offset plus width must fit within it.
struct TableDef {
  const char* name;
  int rowSize;
  int step;
  std::vector<qmxtest::TestField> fields;
};

// Each offset is the previous offset plus its width, ending at 148 + 4 = 152, the row size; RowsA
// writes to the same offsets.
const TableDef kTableA = {
    "QMXHTA", 152, 2,
    {{{"originnode", 0, 64, ATTR_TEXT}, "ORIGINNODE"},
     {{"sampleno", 64, 4, ATTR_INT32}, "SAMPLENO"},
     {{"rowno", 68, 4, ATTR_INT32}, "ROWNO"},
     {{"timestamp", 72, 16, ATTR_TEXT}, "TIMESTAMP"},
     {{"name", 88, 32, ATTR_UTF8}, "NAME"},
     {{"label", 120, 16, ATTR_TEXT}, "LABEL"},
     {{"value", 136, 4, ATTR_INT32}, "VALUE"},
     {{"big", 140, 8, ATTR_INT64}, "BIG"},
     {{"avail", 148, 4, ATTR_INT32}, "AVAIL"}}};

// Unlike the other tables, the timestamp comes before sampleno here, at offset 64.
const TableDef kTableB = {
    "QMXHTB", 100, 1,
    {{{"originnode", 0, 64, ATTR_TEXT}, "ORIGINNODE"},
     {{"timestamp", 64, 16, ATTR_TEXT}, "TIMESTAMP"},
     {{"sampleno", 80, 4, ATTR_INT32}, "SAMPLENO"},
     {{"rowno", 84, 4, ATTR_INT32}, "ROWNO"},
     {{"kind", 88, 8, ATTR_TEXT}, "KIND"},
     {{"count", 96, 4, ATTR_INT32}, "COUNT"}}};

const TableDef kTableC = {
    "QMXHTC", 104, 3,
    {{{"originnode", 0, 64, ATTR_TEXT}, "ORIGINNODE"},
     {{"sampleno", 64, 4, ATTR_INT32}, "SAMPLENO"},
     {{"rowno", 68, 4, ATTR_INT32}, "ROWNO"},
     {{"item", 72, 24, ATTR_UTF8}, "ITEM"},
     {{"weight", 96, 8, ATTR_INT64}, "WEIGHT"}}};

const TableDef kTableD = {
    "QMXHTD", kTableDRowSize, 2,
    {{{"originnode", 0, 64, ATTR_TEXT}, "ORIGINNODE"},
     {{"sampleno", 64, 4, ATTR_INT32}, "SAMPLENO"},
     {{"rowno", 68, 4, ATTR_INT32}, "ROWNO"},
     {{"source", 72, 8, ATTR_TEXT}, "SOURCE"},
     {{"n", 80, 4, ATTR_INT32}, "N"}}};

// Shared by all four tables, so sample numbers start at 1 and never repeat across tables within
// the process.
std::atomic<int> gSampleNo{0};
// Counts only QMXHTC samples, to choose every fourth one to fail.
std::atomic<int> gTableCSamples{0};

// The caller must keep offset + n within the row.
void Put(std::vector<char>& row, int offset, const void* data, size_t n) {
  std::memcpy(row.data() + offset, data, n);
}
// Copies no terminator: the bytes after the text stay as they were, NUL or the blank padding.
void PutText(std::vector<char>& row, int offset, const std::string& text) {
  Put(row, offset, text.data(), text.size());
}
void PutInt(std::vector<char>& row, int offset, int32_t v) { Put(row, offset, &v, 4); }
void PutBig(std::vector<char>& row, int offset, int64_t v) { Put(row, offset, &v, 8); }

std::vector<char> RowsA(int sampleno) {
  struct R {
    const char* origin;
    std::string name;
    std::string label;
    int32_t value;
    int64_t big;
    int32_t avail;
  };
  // The rows cover trailing blanks, an embedded NUL followed by bytes (the explicit length 8 keeps
  // them), a quote, backslash and newline, UTF-8 text, invalid bytes, a value above 32 bits and
  // -1.
  const R rows[] = {
      {"hostA:EX", "alpha", "one   ", -5, 5000000000LL, 7},
      {"hostB:EX", "beta", std::string("two\0junk", 8), 0, -1, -1},
      {"hostA:EX", "ga\"m\\ma\nx", "three", 7, 0, 0},
      {"hostC:EX", "\xc3\xa9t\xc3\xa9", "bad\xff\xfe", 100, 42, 100},
  };
  std::vector<char> out;
  int rowno = 0;
  for (const R& r : rows) {
    // The row starts zero-filled, so text fields shorter than their width are NUL-padded. Only the
    // origin gets blanks.
    std::vector<char> row(static_cast<size_t>(kTableA.rowSize), '\0');
    std::memset(row.data(), ' ', 64);  // the origin is blank-padded
    PutText(row, 0, r.origin);
    PutInt(row, 64, sampleno);
    PutInt(row, 68, rowno++);
    PutText(row, 72, "1261210120000000");
    PutText(row, 88, r.name);
    PutText(row, 120, r.label);
    PutInt(row, 136, r.value);
    PutBig(row, 140, r.big);
    PutInt(row, 148, r.avail);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::vector<char> RowsB(int sampleno) {
  std::vector<char> out;
  const char* kinds[] = {"x", "y"};
  for (int i = 0; i < 2; ++i) {
    std::vector<char> row(static_cast<size_t>(kTableB.rowSize), '\0');
    std::memset(row.data(), ' ', 64);
    PutText(row, 0, "hostA:EX");
    PutText(row, 64, "1261210120000000");
    PutInt(row, 80, sampleno);
    PutInt(row, 84, i);
    PutText(row, 88, kinds[i]);
    PutInt(row, 96, i + 1);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::vector<char> RowsC(int sampleno, int count) {
  std::vector<char> out;
  for (int i = 0; i < count; ++i) {
    std::vector<char> row(static_cast<size_t>(kTableC.rowSize), '\0');
    std::memset(row.data(), ' ', 64);
    PutText(row, 0, "hostC:EX");
    PutInt(row, 64, sampleno);
    PutInt(row, 68, i);
    PutText(row, 72, TableCItem(i));
    PutBig(row, 96, 1000LL * i);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

std::vector<char> RowsD(int sampleno, const char* source, int count) {
  std::vector<char> out;
  for (int i = 0; i < count; ++i) {
    std::vector<char> row(static_cast<size_t>(kTableDRowSize), '\0');
    std::memset(row.data(), ' ', 64);
    PutText(row, 0, "hostD:EX");
    PutInt(row, 64, sampleno);
    PutInt(row, 68, i);
    PutText(row, 72, source);
    PutInt(row, 80, i);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

class TestAgent : public qmxtest::FieldTableAgent {
 public:
  TestAgent(RequestDetail* d, ContextInfo* c, TableManager* m, const TableDef& def)
      : FieldTableAgent(d, c, m, def.fields, def.rowSize, def.step), def_(def) {}
  // The dispatch works on the identity of def_, not its name, so any definition other than A, C or
  // D takes the QMXHTB path.
  unsigned long TakeSample() override {
    int sampleno = ++gSampleNo;
    if (&def_ == &kTableA) {
      std::vector<char> rows = RowsA(sampleno);
      // 4 rows × 152 bytes / 152 gives 4 rows.
      return AddData(rows.data(), static_cast<int>(rows.size()) / rowSize);
    }
    if (&def_ == &kTableC) return SampleC(sampleno);
    if (&def_ == &kTableD) {
      gTableD.Enter();
      std::vector<char> rows = RowsD(sampleno, "sample", kTableDRows);
      // Staying counted as running for half a millisecond lets overlapping samples show up in
      // mostAtOnce.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      unsigned long status = AddData(rows.data(), kTableDRows);
      gTableD.WaitWhileHeld();
      gTableD.Leave();
      return status;
    }
    ++gTableBSamples;
    int now = ++gTableBRunning;
    int most = gTableBMostAtOnce.load();
    while (now > most && !gTableBMostAtOnce.compare_exchange_weak(most, now)) {
    }
    if (gTableBDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gTableBDelayMs.load()));
    // This status is returned without calling AddData when gTableBFails is set, so a failed sample
    // adds no rows.
    unsigned long status = 0x21060002;
    if (!gTableBFails) {
      std::vector<char> rows = RowsB(sampleno);
      status = AddData(rows.data(), static_cast<int>(rows.size()) / rowSize);
    }
    // Reached on both paths, so gTableBRunning drops back to zero when no samples are running.
    --gTableBRunning;
    return status;
  }

 private:
  // A few milliseconds, half of the rows, then the rest or the failure.
  unsigned long SampleC(int sampleno) {
    gTableC.Enter();
    // The pre-increment makes samples 4, 8, 12 and so on fail.
    const bool fails = ++gTableCSamples % 4 == 0;
    std::vector<char> rows = RowsC(sampleno, kTableCRows);
    const int half = kTableCRows / 2;
    // With 12 rows, half is 6, and rows 0 to 5 are added first.
    unsigned long status = AddData(rows.data(), half);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    gTableC.WaitWhileHeld();
    // The failure replaces only a successful first half, so a failing sample delivers 6 rows and
    // then returns kTableCFailure.
    if (status == 0 && fails) status = kTableCFailure;
    // Starts 6 × 104 = 624 bytes in, at the second half's 6 rows.
    if (status == 0) status = AddData(rows.data() + static_cast<size_t>(half) * rowSize, kTableCRows - half);
    gTableC.Leave();
    return status;
  }

  const TableDef& def_;
};

class TestManager : public TableManager {
 public:
  explicit TestManager(const TableDef& def) : TableManager("QMX", def.name), def_(def) {}
  vorta* CreateRequest(RequestDetail* d, ContextInfo* c) override {
    return AddRequest(new TestAgent(d, c, this, def_));
  }

 private:
  const TableDef& def_;
};

// Created on the first call and shared by RegisterStressTables and PushRowsD, so pushed rows reach
// the manager that was registered.
TestManager* ManagerD() {
  static TestManager* d = new TestManager(kTableD);
  return d;
}

}  // namespace

void RegisterTestTables() {
  // The managers are built once, but every call registers them again.
  static TestManager* a = new TestManager(kTableA);
  static TestManager* b = new TestManager(kTableB);
  TableManager::RegisterWithManager(a);
  TableManager::RegisterWithManager(b);
}

void RegisterStressTables() {
  static TestManager* c = new TestManager(kTableC);
  TableManager::RegisterWithManager(c);
  TableManager::RegisterWithManager(ManagerD());
}

std::string TableCItem(int rowno) {
  char text[16];
  // Gives "item-00" to "item-11" for the twelve rows.
  std::snprintf(text, sizeof text, "item-%02d", rowno);
  return text;
}

// The offsets match kTableD. strnlen caps the source at 8 bytes, since a full field has no NUL,
// and the row must hold at least 84 bytes.
TableDRow ReadTableDRow(const char* row) {
  TableDRow r;
  r.source.assign(row + 72, strnlen(row + 72, 8));
  std::memcpy(&r.rowno, row + 68, 4);
  std::memcpy(&r.n, row + 80, 4);
  return r;
}

unsigned long PushRowsD(int count) {
  // Sample number 0 sets pushed rows apart from sampled ones, which start at 1.
  std::vector<char> rows = RowsD(0, "push", count);
  TableManager* m = ManagerD();
  unsigned long result = 0;
  // The manager stays locked for the whole walk over its requests.
  std::lock_guard<TableManager> hold(*m);
  VortaListIter it(m->requests());
  for (vorta* r = it.Next(); r; r = it.Next()) {
    // UseHandle must come before Dispatch so the dispatch uses this request's handle, and Drop
    // ends that use.
    vorta::UseHandle(r->handle);
    r->AddData(rows.data(), count);
    unsigned long d = vorta::Dispatch();
    vorta::Drop();
    // A later success does not clear an earlier failure.
    if (d) result = d;
    // Emptying the row count means the next push or sample does not send these rows again.
    r->rowCount = 0;
  }
  return result;
}

}  // namespace http_test
