// Child processes run within a bound, and files replaced in one step. No trace: the agent's script
// runner traces what these report, the statistics tool prints it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qmx {

enum class RunEnd { kEnded, kNotStarted, kTimedOut };

struct BoundedRun {
  RunEnd end = RunEnd::kNotStarted;
  DWORD exitCode = 0;
  // Not started: the call that failed ("CreatePipe", "CreateProcess") and its error code.
  const char* failedCall = nullptr;
  DWORD error = 0;
  // The process could not be put in a job (jobError): its tree is ended one process at a time.
  bool inJob = false;
  DWORD jobError = 0;
  // More standard output came than was kept.
  bool outputCut = false;
};

// Starts a child process whose standard input, output and error are stdIn, stdOut and stdErr (any
// may be null: the child then has none), and which inherits those handles and nothing else of ours:
// a pipe another thread makes for its own child at the same moment never reaches this one. The
// handles given need not be inheritable. With a job, the child runs only once it is in the job
// (*inJob says whether that worked; jobError why not). False (GetLastError set) when the process
// could not be started, or when starts are stopped; on success the caller owns pi's handles.
bool StartChild(const std::string& commandLine, DWORD creationFlags, HANDLE stdIn, HANDLE stdOut,
                HANDLE stdErr, PROCESS_INFORMATION* pi, HANDLE job = nullptr, bool* inJob = nullptr,
                DWORD* jobError = nullptr);

// From now on no child is started (StartChild fails with ERROR_SHUTDOWN_IN_PROGRESS), and a start
// under way is complete before this returns: the process may end without leaving a child that
// never ran, or one outside its job. For the end of the process; never undone.
void StopChildStarts();

// What a bounded run gives its child besides the command line, and takes from its standard error.
struct ChildIo {
  // Written to the child's standard input, which then ends (at most kMaxChildInput bytes; a
  // secret goes here, never on a command line, which every local user can read).
  std::string_view input;
  bool hasInput = false;
  // The child's standard error, read through a pipe of its own; the first errorLimit bytes are
  // kept. Null: its standard error is ours (with output) or none.
  std::string* errors = nullptr;
  size_t errorLimit = 8192;
};
constexpr size_t kMaxChildInput = 16384;

// Runs a command line (the program found as CreateProcess finds it) in a job of its own, without
// a window, and waits for it at most boundMs; beyond that its whole process tree is ended. With
// output, its standard output is read through a pipe until every writer has closed it; the first
// outputLimit bytes are kept, the rest is read and dropped. Its standard error is ours unless io
// asks for it.
BoundedRun RunBounded(const std::string& commandLine, DWORD boundMs, std::string* output,
                      size_t outputLimit = static_cast<size_t>(-1), const ChildIo* io = nullptr);

// Writes text to a temporary file beside path, then puts it in path's place in one step, so a
// reader sees the old file or the new one, never a part. False when either step fails (the error
// is GetLastError()); no temporary file is left then and path is as it was.
bool ReplaceFileText(const std::string& path, const std::string& text);

}  // namespace qmx
