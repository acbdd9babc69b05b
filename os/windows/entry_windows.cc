// The program's entry point on Windows (linked with -municode): the command
// line arrives as UTF-16 and goes on as UTF-8, so that a mailbox or base
// name outside the ANSI code page reaches the program whole. The "A" entry
// point would hand such a name over with '?' in place of what the code page
// lacks.
#include <windows.h>

#include <string>
#include <vector>

#include "os/os.h"

int wmain(int argc, wchar_t **wargv) {
  std::vector<std::string> args(static_cast<std::size_t>(argc));
  std::vector<char *> argv;
  for (int i = 0; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string &a = args[static_cast<std::size_t>(i)];
    if (n > 1) {
      a.resize(static_cast<std::size_t>(n));
      WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, a.data(), n, nullptr, nullptr);
      a.resize(static_cast<std::size_t>(n - 1));  // without the terminating NUL
    }
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  return program_main(argc, argv.data());
}
