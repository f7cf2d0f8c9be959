// Two small tables for the monitoring side's tests, built on the framework classes directly.
//   QMXHTA: standard header, one attribute of each type, rows with padding, NULs, bytes that
//           need escaping, invalid UTF-8 and the not-available marker.
//   QMXHTB: time-first header, two plain rows; its sample can be slowed down or made to fail.
// Two more for the tests that run everything at once (RegisterStressTables):
//   QMXHTC: twelve rows, each sample takes a few milliseconds and every fourth sample fails
//           after half of its rows.
//   QMXHTD: three rows by sample; rows also arrive as events (PushRowsD), pushed to every open
//           request of the table and shipped with vorta::Dispatch, as a table fed by events does.
#pragma once

#include <atomic>
#include <string>

#include "pxr.h"

namespace http_test {

// Registers both tables (once per process; again after pxr::ResetForTests).
void RegisterTestTables();
// Registers QMXHTC and QMXHTD the same way (after the first two).
void RegisterStressTables();

// Behaviour of QMXHTB's TakeSample.
extern std::atomic<int> gTableBDelayMs;
extern std::atomic<bool> gTableBFails;
// TakeSample calls of QMXHTB running at this moment, and the most ever seen at once.
extern std::atomic<int> gTableBRunning;
extern std::atomic<int> gTableBMostAtOnce;
// TakeSample calls of QMXHTB so far.
extern std::atomic<int> gTableBSamples;

}  // namespace http_test

namespace http_test {

// TakeSample calls of one table running at this moment, and the most ever seen at once. While
// `held` is set, a sample stops half way (QMXHTC: after half of its rows, QMXHTD: after its rows)
// until it is cleared.
struct SampleGauge {
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<bool> held{false};
  void Enter();
  void WaitWhileHeld();
  void Leave() { --running; }
};
extern SampleGauge gTableC, gTableD;

// The rows of QMXHTC and QMXHTD as their samples give them.
constexpr int kTableCRows = 12;
constexpr int kTableDRows = 3;
// Every fourth sample of QMXHTC fails with this status.
constexpr unsigned long kTableCFailure = 0x21060002;
std::string TableCItem(int rowno);  // "item-00" ...
// QMXHTD's "source" text: "sample" for sampled rows, "push" for pushed ones; "n" counts from 0.
struct TableDRow {
  std::string source;
  int rowno;
  int n;
};
TableDRow ReadTableDRow(const char* row);
constexpr int kTableDRowSize = 84;

// Pushes `count` rows (source "push", n 0 to count-1) to every open request of QMXHTD as the
// table's EventArrived does: under the table's lock, each request's AddData, then vorta::Dispatch
// with the request's handle, then its row set emptied. Returns the last Dispatch failure or 0.
unsigned long PushRowsD(int count);

}  // namespace http_test
