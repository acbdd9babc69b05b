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

int wmain(int argc, wchar_t **wargv) {
  // First of all, before any file is touched: the console event handler,
  // so that an interrupt at any moment ends the run with status 255 rather
  // than by the default action (status 0 under wine).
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
