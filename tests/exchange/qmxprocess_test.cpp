// The bounded child runner under Wine: children started on several threads at once each inherit
// their own pipe and nothing else of ours.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "qmxhandle.h"
#include "qmxprocess.h"

namespace {

std::string Tool() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string dir(path, n);
  return "\"" + dir.substr(0, dir.find_last_of('\\') + 1) + "qmx_child_tool.exe\"";
}

// Lets two threads go at the same moment.
class Gate {
 public:
  void Arrive() {
    std::unique_lock<std::mutex> lock(m_);
    if (++arrived_ == 2) cv_.notify_all();
    cv_.wait(lock, [this] { return arrived_ >= 2; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

// One tool ends at once, the other waits for the test. Had the waiting one taken the quick one's
// pipe along, the quick run would last until the other ends (or its bound): it must be reported
// ended with its output while the other still runs, in every one of the rounds.
TEST(ChildProcesses, TwoStartedAtOnceEachEndsWithItsOwnPipe) {
  const std::string tool = Tool();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const std::string eventName =
        "Local\\qmx_child_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(round);
    qmx::UniqueKernelHandle release(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(release);
    Gate gate;
    std::string quickOut, heldOut;
    qmx::BoundedRun quick, held;
    std::atomic<bool> heldEnded{false};
    std::thread heldThread([&] {
      gate.Arrive();
      held = qmx::RunBounded(tool + " held" + std::to_string(round) + " " + eventName, 60000, &heldOut);
      heldEnded = true;
    });
    std::thread quickThread([&] {
      gate.Arrive();
      quick = qmx::RunBounded(tool + " quick" + std::to_string(round), 20000, &quickOut);
    });
    quickThread.join();
    EXPECT_EQ(quick.end, qmx::RunEnd::kEnded) << "the quick tool's run was held up by the other";
    EXPECT_EQ(quick.exitCode, 0u);
    EXPECT_EQ(quickOut, "quick" + std::to_string(round));
    EXPECT_FALSE(heldEnded) << "the held tool ended before it was let go";
    SetEvent(release.get());
    heldThread.join();
    EXPECT_EQ(held.end, qmx::RunEnd::kEnded);
    EXPECT_EQ(heldOut, "held" + std::to_string(round) + "after");
    if (HasFailure()) break;
  }
}

// A handle of ours that is inheritable (as a library may make one) does not reach the child.
TEST(ChildProcesses, InheritOnlyTheirOwnHandles) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  qmx::UniqueKernelHandle probe(CreateEventA(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(probe);
  char value[32];
  std::snprintf(value, sizeof value, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(probe.get())));
  for (bool withOutput : {true, false}) {
    SCOPED_TRACE(withOutput ? "with output" : "without output");
    ResetEvent(probe.get());
    std::string out;
    qmx::BoundedRun run = qmx::RunBounded(Tool() + " --signal " + value, 20000, withOutput ? &out : nullptr);
    ASSERT_EQ(run.end, qmx::RunEnd::kEnded);
    EXPECT_EQ(WaitForSingleObject(probe.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the child had our event";
  }
  // The same tool does reach it when it is given the handle: the probe itself works.
  ResetEvent(probe.get());
  PROCESS_INFORMATION pi{};
  STARTUPINFOA si{};
  si.cb = sizeof si;
  std::string line = Tool() + " --signal " + value;
  ASSERT_TRUE(CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  qmx::UniqueKernelHandle process(pi.hProcess), thread(pi.hThread);
  WaitForSingleObject(process.get(), 20000);
  EXPECT_EQ(WaitForSingleObject(probe.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
}

// Every child runs in its job from its first instruction; once starts are stopped (the process
// is ending) none begins, and a start under way has its child in its job first.
TEST(ChildProcesses, RunInTheirJobAndNoneStartsOnceStopped) {
  std::atomic<int> ended{0}, refused{0}, outside{0};
  std::thread starter([&] {
    while (refused == 0) {
      std::string out;
      qmx::BoundedRun run = qmx::RunBounded(Tool() + " --job", 20000, &out);
      if (run.end == qmx::RunEnd::kEnded) {
        ++ended;
        if (out != "in a job") ++outside;
      } else if (run.end == qmx::RunEnd::kNotStarted && run.error == ERROR_SHUTDOWN_IN_PROGRESS) {
        ++refused;
      } else {
        ADD_FAILURE() << "run ended " << static_cast<int>(run.end) << ", error " << run.error;
        return;
      }
    }
  });
  while (ended < 3) Sleep(10);
  qmx::StopChildStarts();
  starter.join();  // its next start after the stop is refused
  std::string out;
  EXPECT_EQ(qmx::RunBounded(Tool() + " --job", 20000, &out).end, qmx::RunEnd::kNotStarted);
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(refused, 1);
}

}  // namespace
