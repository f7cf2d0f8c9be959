// The counter service's engine without COM: layout checks, scaling and the row header format;
// rounds against the PDH stand-in, driven one at a time: names on a German server, instances
// that come and go, instances that share a name.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "collector.h"
#include "counter_set.h"
#include "counter_set_strings.h"
#include "sample_layout.h"
#include "shipped_definition.h"
#include "snapshot_file.h"

namespace {

using dedazud::ScaleToInteger;

TEST(ScaleToInteger, RoundsHalvesAwayFromZeroAndHoldsAtTheRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case { double value, scale; int width; int64_t want; bool marker; };
  const Case cases[] = {
      {2.5, 1, 4, 3, false},
      {-2.5, 1, 4, -3, false},
      {2.4999, 1, 4, 2, false},
      {0.125, 100, 4, 13, false},                        // 12.5
      {5.5 * 1048576, 0.00000095367431640625, 4, 6, false},  // bytes to megabytes
      {1536, 0.0009765625, 4, 2, false},                 // 1.5 kilobytes
      {3e9, 1, 4, 2147483647, false},
      {-3e9, 1, 4, -2147483647 - 1, false},
      {2147483647.4, 1, 4, 2147483647, false},
      {1e19, 1, 8, std::numeric_limits<int64_t>::max(), false},
      {-1e19, 1, 8, std::numeric_limits<int64_t>::min(), false},
      {3e9, 1, 8, 3000000000LL, false},
      {inf, 1, 4, 2147483647, false},
      {nan, 100, 4, -1, true},
  };
  for (const Case& c : cases) {
    bool marker = false;
    EXPECT_EQ(ScaleToInteger(c.value, c.scale, c.width, &marker), c.want) << c.value << " x " << c.scale;
    EXPECT_EQ(marker, c.marker) << c.value;
  }
}

TEST(SampleLayout, TextIsPaddedAndNeverCutInsideAUtf8Sequence) {
  uint8_t field[6];
  memset(field, 0x55, sizeof field);
  dedazud::PutText(field, 4, "ab\xC3\xA9z", true);  // "abé" + "z": the é fits, z does not
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 4), "ab\xC3\xA9");
  dedazud::PutText(field, 3, "ab\xC3\xA9", true);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 3), std::string("ab\0", 3));
  dedazud::PutText(field, 3, "ab\xC3\xA9", false);  // single-byte text: cut where it ends
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 3), "ab\xC3");
  EXPECT_EQ(field[4], 0x55);
}

TEST(SampleLayout, RowTimestamp) {
  EXPECT_EQ(dedazud::RowTimestamp(2011, 11, 9, 14, 25, 33), "1111109142533000");
  EXPECT_EQ(dedazud::RowTimestamp(1999, 1, 2, 3, 4, 5), "0990102030405000");
}

TEST(SampleLayout, ReadsTheShippedRowHeader) {
  std::vector<std::string> s;
  ASSERT_TRUE(qmx::CounterSetStrings(240, &s));
  ASSERT_EQ(s.size(), 3u);
  std::vector<dedazud::HeaderField> h;
  std::string error;
  ASSERT_TRUE(dedazud::ParseRowHeader(s[0], s[1], s[2], &h, &error)) << error;
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].role, dedazud::HDR_ORIGIN);
  EXPECT_EQ(h[0].width, 64);
  EXPECT_EQ(h[1].role, dedazud::HDR_SAMPLE);
  EXPECT_EQ(h[1].offset, 64);
  EXPECT_EQ(h[2].role, dedazud::HDR_ROW);
  EXPECT_EQ(h[2].offset, 68);
  EXPECT_EQ(h[3].role, dedazud::HDR_TIMESTAMP);
  EXPECT_EQ(h[3].offset, 72);
  EXPECT_EQ(h[3].width, 16);
  EXPECT_FALSE(dedazud::ParseRowHeader("3 _ORIGIN_ , _SAMPLE_", "64 4", "0 64", &h, &error));
  EXPECT_FALSE(dedazud::ParseRowHeader("2 _ORIGIN_ , _SAMPLE_", "64 2", "0 64", &h, &error));
}

// Definitions that would make the service write outside a row are refused.
TEST(Collector, RefusesLayoutsItCannotWriteSafely) {
  std::vector<std::string> header;
  ASSERT_TRUE(qmx::CounterSetStrings(240, &header));
  struct Case { const char* what; std::string s[5]; };
  const Case cases[] = {
      {"field past the row", {"1 1 1 Obj( 1 A)", "92 8", "88", "1", "2"}},
      {"field over the header", {"1 1 1 Obj( 1 A)", "100 4", "80", "1", "2"}},
      {"two-byte integer", {"1 1 1 Obj( 1 A)", "100 2", "88", "1", "2"}},
      {"unknown type", {"1 1 1 Obj( 1 A)", "100 4", "88", "1", "7"}},
      {"counts disagree", {"2 1 1 Obj( 2 A, B)", "100 4", "88", "1", "2"}},
  };
  for (const Case& c : cases) {
    std::map<unsigned, std::string> table = {{240, header[0]}, {241, header[1]}, {242, header[2]}};
    for (unsigned k = 0; k < 5; ++k) table[500 + k] = c.s[k];
    dedazud::Collector col([&](unsigned id, std::string* out) {
      auto it = table.find(id);
      if (it == table.end()) return false;
      *out = it->second;
      return true;
    });
    ULONGLONG h = 5;
    EXPECT_EQ(col.DescribeSample(500, 240, &h), HRESULT_FROM_WIN32(ERROR_INVALID_DATA)) << c.what;
    EXPECT_EQ(h, 0u);
  }
  // And a good one of the same shape is taken.
  std::map<unsigned, std::string> good = {{240, header[0]}, {241, header[1]}, {242, header[2]},
                                          {500, "1 1 1 Obj( 1 A)"}, {501, "92 4"}, {502, "88"},
                                          {503, "1"}, {504, "2"}};
  dedazud::Collector col([&](unsigned id, std::string* out) {
    auto it = good.find(id);
    if (it == good.end()) return false;
    *out = it->second;
    return true;
  });
  ULONGLONG h = 0;
  EXPECT_EQ(col.DescribeSample(500, 240, &h), S_OK);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(col.DescribeSample(505, 240, &h), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
}

// The definitions as the agent's string table holds them: id to id + 4 per definition, 240 to 242.
bool ShippedString(unsigned id, std::string* out) {
  for (int base : qmx::CounterSetIds()) {
    if (id < static_cast<unsigned>(base) || id >= static_cast<unsigned>(base) + 5) continue;
    std::vector<std::string> v;
    if (!qmx::CounterSetStrings(base, &v) || v.size() != 5) return false;
    *out = v[id - base];
    return true;
  }
  std::vector<std::string> h;
  if (id < 240 || id > 242 || !qmx::CounterSetStrings(240, &h) || h.size() != 3) return false;
  *out = h[id - 240];
  return true;
}

std::string WinePath(const char* linuxPath) { return std::string("Z:") + linuxPath; }

// A published round: its rows, with the time stamps blanked (two runs are seconds apart).
struct Published {
  ULONG rows = 0;
  std::vector<BYTE> bytes;
};

Published Take(dedazud::Collector& c, ULONGLONG h, int rowSize) {
  Published p;
  EXPECT_EQ(c.Rows(h, &p.rows), S_OK);
  p.bytes.assign(static_cast<size_t>(rowSize) * (p.rows + 1), 0);
  ULONG written = 0;
  EXPECT_EQ(c.Copy(h, static_cast<ULONG>(p.bytes.size()), &written, p.bytes.data()), S_OK);
  p.bytes.resize(written);
  for (size_t r = 0; r * rowSize < p.bytes.size(); ++r) memset(&p.bytes[r * rowSize + 72], 0, 16);
  return p;
}

// Every definition's rows after two rounds (rates formed) from the snapshot given.
std::map<int, Published> RoundsOver(const std::string& snapshot) {
  SetEnvironmentVariableA("QMX_PDH_SNAPSHOT", snapshot.c_str());
  dedazud::Collector c(ShippedString);
  std::map<int, ULONGLONG> handles;
  for (int id : qmx::CounterSetIds()) {
    ULONGLONG h = 0;
    EXPECT_EQ(c.DescribeSample(id, 240, &h), S_OK) << id;
    EXPECT_EQ(c.DescribeFixedData(h, "_ORIGIN_", "EXMBX01", 64), S_OK);
    handles[id] = h;
  }
  c.CollectRound();
  c.CollectRound();
  std::map<int, Published> out;
  for (const auto& [id, h] : handles) out[id] = Take(c, h, cstest::Definition(id).rowSize);
  c.ReleaseQueries();
  SetEnvironmentVariableA("QMX_PDH_SNAPSHOT", nullptr);
  return out;
}

// A German server names objects and counters in German; the service asks for them by their
// English names and gets the same rows, value for value.
TEST(CollectorRounds, AGermanServerGivesTheSameRowsAsAnEnglishOne) {
  std::map<int, Published> english = RoundsOver(WinePath(QMX_DEMO_SNAPSHOT));
  std::map<int, Published> german = RoundsOver(WinePath(QMX_DEMO_SNAPSHOT_DE));
  ASSERT_EQ(english.size(), qmx::CounterSetIds().size());
  for (int id : qmx::CounterSetIds()) {
    SCOPED_TRACE(id);
    EXPECT_GT(english[id].rows, 0u) << "the demo snapshot has every object";
    EXPECT_EQ(german[id].rows, english[id].rows);
    const std::vector<BYTE>& g = german[id].bytes;
    const std::vector<BYTE>& e = english[id].bytes;
    ASSERT_EQ(g.size(), e.size());
    auto diff = std::mismatch(g.begin(), g.end(), e.begin());
    EXPECT_TRUE(diff.first == g.end()) << "first difference at byte " << (diff.first - g.begin());
  }
}

// MSExchange Active Manager (1061): the instance name at 88 and two counters.
class ActiveManagerRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    def_ = cstest::Definition(1061);
    ASSERT_GT(def_.fields.size(), 1u);
    ASSERT_EQ(def_.fields[1].name, "Database Copy Role Active");
    ASSERT_EQ(collector_.DescribeSample(1061, 240, &h_), S_OK);
  }
  void TearDown() override { collector_.ReleaseQueries(); }

  // Rows: instance as the snapshot names it ("DB1#1": the second instance called DB1), value.
  bool Write(const std::vector<std::pair<std::string, int>>& rows) {
    std::string s;
    for (const auto& r : rows) {
      s += "MSExchange Active Manager\t" + r.first + "\tDatabase Copy Role Active\t" + std::to_string(r.second) + "\n";
      s += "MSExchange Active Manager\t" + r.first + "\tDatabase Mounted\t1\n";
    }
    return snap_.Write(s);
  }
  // Instance name and role of each row of the next round.
  std::vector<std::pair<std::string, int>> Round() {
    collector_.CollectRound();
    Published p = Take(collector_, h_, def_.rowSize);
    std::vector<std::pair<std::string, int>> out;
    for (ULONG r = 0; r < p.rows; ++r) {
      const BYTE* row = p.bytes.data() + static_cast<size_t>(r) * def_.rowSize;
      int32_t role, rowNo;
      memcpy(&role, row + def_.fields[1].offset, 4);
      memcpy(&rowNo, row + 68, 4);
      EXPECT_EQ(rowNo, static_cast<int32_t>(r + 1));
      out.emplace_back(reinterpret_cast<const char*>(row + 88), role);
    }
    return out;
  }

  SnapshotFile snap_;
  qmx::CounterSetDefinition def_;
  dedazud::Collector collector_{ShippedString};
  ULONGLONG h_ = 0;
};

using Rows = std::vector<std::pair<std::string, int>>;

TEST_F(ActiveManagerRounds, AnInstanceAddedAppearsInTheNextRoundAndOneRemovedGoes) {
  ASSERT_TRUE(Write({{"DB1", 5}, {"DB2", 6}}));
  EXPECT_EQ(Round(), (Rows{{"DB1", 5}, {"DB2", 6}}));
  ASSERT_TRUE(Write({{"DB1", 7}, {"DB2", 6}, {"DB3", 8}}));
  EXPECT_EQ(Round(), (Rows{{"DB1", 7}, {"DB2", 6}, {"DB3", 8}}));
  ASSERT_TRUE(Write({{"DB3", 9}, {"DB1", 1}}));
  EXPECT_EQ(Round(), (Rows{{"DB3", 9}, {"DB1", 1}})) << "PDH's order: the object's own";
  ASSERT_TRUE(Write({}));
  EXPECT_EQ(Round(), Rows{}) << "the object is gone: no rows";
  ASSERT_TRUE(Write({{"DB4", 4}}));
  EXPECT_EQ(Round(), (Rows{{"DB4", 4}}));
}

TEST_F(ActiveManagerRounds, InstancesThatShareANameKeepARowEach) {
  ASSERT_TRUE(Write({{"DB1", 5}, {"DB1#1", 6}, {"DB2", 7}, {"DB1#2", 8}}));
  EXPECT_EQ(Round(), (Rows{{"DB1", 5}, {"DB1#1", 6}, {"DB2", 7}, {"DB1#2", 8}}));
  // The second one goes: the third is now the second of its name, as PDH numbers them.
  ASSERT_TRUE(Write({{"DB1", 5}, {"DB2", 7}, {"DB1#1", 8}}));
  EXPECT_EQ(Round(), (Rows{{"DB1", 5}, {"DB2", 7}, {"DB1#1", 8}}));
}

// A rate needs its instance in two rounds: an instance that appears has the marker in its rate
// fields for that round only, while the others keep theirs (MSExchange Assistants - Per Database).
TEST(CollectorRounds, ANewInstanceHasItsRatesFromItsSecondRound) {
  const qmx::CounterSetDefinition def = cstest::Definition(1011);
  ASSERT_FALSE(def.fields.empty());
  auto lines = [&](const std::vector<std::string>& instances) {
    std::string out;
    for (const std::string& i : instances)
      for (const auto& f : def.fields)
        if (!f.isInstance()) out += def.object + "\t" + i + "\t" + f.name + "\t7\n";
    return out;
  };
  SnapshotFile snap;
  ASSERT_TRUE(snap.Write(lines({"DB1"})));
  dedazud::Collector c(ShippedString);
  ULONGLONG h = 0;
  ASSERT_EQ(c.DescribeSample(1011, 240, &h), S_OK);
  // Per round: for each row, whether each rate field holds the marker.
  auto rates = [&] {
    c.CollectRound();
    Published p = Take(c, h, def.rowSize);
    std::vector<std::vector<bool>> out;
    for (ULONG r = 0; r < p.rows; ++r) {
      out.emplace_back();
      for (const auto& f : def.fields) {
        if (f.name.find("/sec") == std::string::npos) continue;
        int32_t n;
        memcpy(&n, p.bytes.data() + static_cast<size_t>(r) * def.rowSize + f.offset, 4);
        out.back().push_back(n == -1);
      }
    }
    return out;
  };
  using Marks = std::vector<std::vector<bool>>;
  EXPECT_EQ(rates(), (Marks{{true, true}})) << "one collection forms no rate";
  EXPECT_EQ(rates(), (Marks{{false, false}}));
  ASSERT_TRUE(snap.Write(lines({"DB1", "DB2"})));
  EXPECT_EQ(rates(), (Marks{{false, false}, {true, true}}));
  EXPECT_EQ(rates(), (Marks{{false, false}, {false, false}}));
  c.ReleaseQueries();
}

}  // namespace
