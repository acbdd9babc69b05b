// The program's entry point on Windows (linked with -municode): the command
// line arrives as UTF-16 and goes on as WTF-8 (os/windows/wtf8.h), so that
// any name, outside the ANSI code page or not even valid UTF-16, reaches the
// program whole. The "A" entry point would hand such a name over with '?'
// in place of what the code page lacks.
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "os/os.h"
#include "os/windows/wtf8.h"

namespace {
// The console event handler, installed before any code of the program
// runs: the loader calls a TLS callback once the system's DLLs are ready
// and before the C runtime's start-up and its constructors, so that an
// interrupt from then on ends the run with status 255 rather than by the
// default action (status 0 under wine). What an event before this point
// does is the system's (docs/windows.md, "Interrupts").
void NTAPI install_console_handler(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_ATTACH) os::keep_running_on_pipe_and_size_signals();
}
}  // namespace

// The loader runs the callbacks listed between the C runtime's .CRT$XLA
// and .CRT$XLZ markers (its TLS directory, _tls_used).
extern "C" {
extern const PIMAGE_TLS_CALLBACK console_handler_callback;
[[gnu::section(".CRT$XLB"), gnu::used]] const PIMAGE_TLS_CALLBACK console_handler_callback =
    install_console_handler;
}

int wmain(int argc, wchar_t **wargv) {
  // Installed already by the callback; again here (it is installed once)
  // should a loader skip TLS callbacks.
  os::keep_running_on_pipe_and_size_signals();
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i)
    args.push_back(os::wtf8::from_wide(wargv[i], std::wcslen(wargv[i])));
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return program_main(argc, argv.data());
}
