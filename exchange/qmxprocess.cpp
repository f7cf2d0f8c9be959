// Bounded child processes (job object, pipe, process tree) and one-step file replacement.
#include "qmxprocess.h"

#include <tlhelp32.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "qmxhandle.h"

namespace qmx {
namespace {

using Handle = UniqueKernelHandle;

// Ends every process started, directly or not, by `root` (used when the job cannot hold them).
void EndProcessTree(DWORD root) {
  std::vector<DWORD> tree{root};
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap) {
    PROCESSENTRY32 e{};
    e.dwSize = sizeof e;
    for (size_t i = 0; i < tree.size(); ++i) {
      if (!Process32First(snap.get(), &e)) break;
      do {
        if (e.th32ParentProcessID == tree[i] && e.th32ProcessID != tree[i] &&
            std::find(tree.begin(), tree.end(), e.th32ProcessID) == tree.end())
          tree.push_back(e.th32ProcessID);
      } while (Process32Next(snap.get(), &e));
    }
  }
  for (DWORD pid : tree) {
    Handle p(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
    if (p) TerminateProcess(p.get(), ERROR_TIMEOUT);
  }
}

// An inheritable copy of one of our handles, for one child's start.
Handle InheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return Handle();
  return Handle(copy);
}

// An anonymous pipe of which neither end is inheritable.
struct Pipe {
  Handle read, write;
  bool Make(DWORD size) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, size)) return false;
    read.reset(r);
    write.reset(w);
    return true;
  }
};

// The handle list attribute of one start.
class HandleListAttribute {
 public:
  HandleListAttribute(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~HandleListAttribute() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Held from the making of a start's inheritable copies to their close, so that no other start of
// ours can take them along even where the handle list is not honoured, and until the child is in
// its job and runs.
std::mutex& StartLock() {
  static std::mutex lock;
  return lock;
}
bool g_startsStopped = false;  // under StartLock

// Creates the process; with a job, suspended, then put in the job and resumed.
bool Create(std::vector<char>& line, BOOL inherit, DWORD flags, STARTUPINFOA* si, PROCESS_INFORMATION* pi,
            HANDLE job, bool* inJob, DWORD* jobError) {
  const bool suspendedByCaller = (flags & CREATE_SUSPENDED) != 0;
  if (job) flags |= CREATE_SUSPENDED;
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, inherit, flags, nullptr, nullptr, si, pi))
    return false;
  if (job) {
    const bool assigned = AssignProcessToJobObject(job, pi->hProcess) != FALSE;
    if (inJob) *inJob = assigned;
    if (jobError) *jobError = assigned ? 0 : GetLastError();
    if (!suspendedByCaller) ResumeThread(pi->hThread);
  }
  return true;
}

}  // namespace

void StopChildStarts() {
  std::lock_guard<std::mutex> starting(StartLock());
  g_startsStopped = true;
}

bool StartChild(const std::string& commandLine, DWORD creationFlags, HANDLE stdIn, HANDLE stdOut,
                HANDLE stdErr, PROCESS_INFORMATION* pi, HANDLE job, bool* inJob, DWORD* jobError) {
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');
  STARTUPINFOEXA si{};
  si.StartupInfo.cb = sizeof si;
  std::lock_guard<std::mutex> starting(StartLock());
  if (g_startsStopped) {
    SetLastError(ERROR_SHUTDOWN_IN_PROGRESS);
    return false;
  }
  auto usable = [](HANDLE h) { return h && h != INVALID_HANDLE_VALUE; };
  Handle in, out, err;
  if (usable(stdIn)) in = InheritableCopy(stdIn);
  if (usable(stdOut)) out = InheritableCopy(stdOut);
  if (usable(stdErr)) err = InheritableCopy(stdErr);
  HANDLE inherited[3];
  size_t count = 0;
  for (const Handle* h : {&in, &out, &err})
    if (*h) inherited[count++] = h->get();
  if (count == 0) return Create(line, FALSE, creationFlags, &si.StartupInfo, pi, job, inJob, jobError);
  HandleListAttribute attribute(inherited, count);
  if (!attribute.get()) return false;
  si.lpAttributeList = attribute.get();
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  return Create(line, TRUE, creationFlags | EXTENDED_STARTUPINFO_PRESENT, &si.StartupInfo, pi, job, inJob,
                jobError);
}

BoundedRun RunBounded(const std::string& commandLine, DWORD boundMs, std::string* output,
                      size_t outputLimit, const ChildIo* io) {
  BoundedRun run;
  const bool withInput = io && io->hasInput;
  if (withInput && io->input.size() > kMaxChildInput) {
    run.failedCall = "WriteFile";
    run.error = ERROR_INSUFFICIENT_BUFFER;
    return run;
  }
  // Neither end of a pipe is inheritable: the child gets a copy of its end at its start only.
  Pipe out, err, in;
  if ((output && !out.Make(0)) || (io && io->errors && !err.Make(0)) ||
      // Room for the whole input: writing it never waits for the child to read.
      (withInput && !in.Make(static_cast<DWORD>(io->input.size() + 4096)))) {
    run.failedCall = "CreatePipe";
    run.error = GetLastError();
    return run;
  }
  Handle job(CreateJobObjectA(nullptr, nullptr));
  if (!job) run.jobError = GetLastError();
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // Should we end before the child, it ends too.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  HANDLE childErr = err.write ? err.write.get() : output ? GetStdHandle(STD_ERROR_HANDLE) : nullptr;
  PROCESS_INFORMATION pi{};
  if (!StartChild(commandLine, CREATE_NO_WINDOW, in.read.get(), out.write.get(), childErr, &pi, job.get(),
                  &run.inJob, &run.jobError)) {
    run.failedCall = "CreateProcess";
    run.error = GetLastError();
    return run;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  // The pipes end when the child's copies close.
  out.write.reset();
  err.write.reset();
  in.read.reset();
  if (withInput) {
    DWORD written = 0;
    if (!io->input.empty())
      WriteFile(in.write.get(), io->input.data(), static_cast<DWORD>(io->input.size()), &written, nullptr);
    in.write.reset();  // end of input
  }

  const ULONGLONG deadline = GetTickCount64() + boundMs;
  bool timedOut = false;
  struct Reader {
    HANDLE pipe;
    std::string* text;
    size_t limit;
    bool* cut;
  };
  bool errorsCut = false;
  Reader readers[2];
  size_t open = 0;
  if (output) readers[open++] = Reader{out.read.get(), output, outputLimit, &run.outputCut};
  if (err.read) readers[open++] = Reader{err.read.get(), io->errors, io->errorLimit, &errorsCut};
  char chunk[4096];
  while (open > 0) {
    // Checked before every read: a program that never stops writing is bounded too.
    if (GetTickCount64() >= deadline) {
      timedOut = true;
      break;
    }
    bool read = false;
    for (size_t i = 0; i < open;) {
      Reader& r = readers[i];
      DWORD avail = 0, got = 0;
      if (!PeekNamedPipe(r.pipe, nullptr, 0, nullptr, &avail, nullptr) ||  // all writers gone
          (avail && (!ReadFile(r.pipe, chunk, sizeof chunk, &got, nullptr) || got == 0))) {
        readers[i] = readers[--open];
        continue;
      }
      if (got) {
        size_t keep = std::min<size_t>(got, r.limit - std::min(r.limit, r.text->size()));
        r.text->append(chunk, keep);
        if (keep < got) *r.cut = true;
        read = true;
      }
      ++i;
    }
    if (!read && open > 0) Sleep(20);
  }
  if (!timedOut) {
    ULONGLONG now = GetTickCount64();
    DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    timedOut = WaitForSingleObject(process.get(), left) == WAIT_TIMEOUT;
  }
  if (timedOut) {
    if (!run.inJob || !TerminateJobObject(job.get(), ERROR_TIMEOUT)) EndProcessTree(pi.dwProcessId);
    WaitForSingleObject(process.get(), 5000);
    run.end = RunEnd::kTimedOut;
    return run;
  }
  GetExitCodeProcess(process.get(), &run.exitCode);
  run.end = RunEnd::kEnded;
  return run;
}

bool ReplaceFileText(const std::string& path, const std::string& text) {
  // One temporary name per process and thread: two writers of the same file never share one.
  const std::string temp = path + "." + std::to_string(GetCurrentProcessId()) + "." +
                           std::to_string(GetCurrentThreadId()) + ".tmp";
  if (text.size() > MAXDWORD) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return false;
  }
  DWORD error = 0;
  {
    Handle f(CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return false;
    DWORD written = 0;
    if (!WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size() || !FlushFileBuffers(f.get()))
      error = GetLastError() ? GetLastError() : static_cast<DWORD>(ERROR_WRITE_FAULT);
  }
  // A reader that has the file open for a moment makes the replace fail: try again shortly.
  for (int attempt = 0; error == 0; ++attempt) {
    if (MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    error = GetLastError();
    if (attempt < 20 && (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION)) {
      error = 0;
      Sleep(50);
    }
  }
  DeleteFileA(temp.c_str());
  SetLastError(error);
  return false;
}

}  // namespace qmx
