// A child process for the process runner's tests (a test program, never shipped):
//   qmx_child_tool TEXT                 writes TEXT to standard output and ends with 0
//   qmx_child_tool TEXT EVENT           writes TEXT, waits until the named event is set (at most
//                                       60 s), writes "after" and ends with 0
//   qmx_child_tool --signal HANDLE      sets the event of that handle value, if this process has
//                                       it (inherited), and ends with 0
//   qmx_child_tool --job                writes "in a job" or "in no job"
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

void Write(const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--signal") == 0) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[2], nullptr, 16)));
    SetEvent(h);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--job") == 0) {
    BOOL in = FALSE;
    Write(IsProcessInJob(GetCurrentProcess(), nullptr, &in) && in ? "in a job" : "in no job");
    return 0;
  }
  if (argc < 2) return 2;
  Write(argv[1]);
  if (argc >= 3) {
    HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
    if (!event) return 3;
    WaitForSingleObject(event, 60000);
    CloseHandle(event);
    Write("after");
  }
  return 0;
}
