// Standard output written as it is, for the Windows layer: WriteFile on the
// handle, so that no C runtime's text mode turns a line end into two.
#include <windows.h>

#include "os/os.h"

namespace os {

error write_output(const char *data, std::size_t n) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (n > 0) {
    const DWORD part = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    DWORD done = 0;
    if (WriteFile(out, data, part, &done, nullptr) == 0)
      return {error::other, static_cast<int>(GetLastError())};
    if (done == 0) return {error::other, ERROR_WRITE_FAULT};
    data += done;
    n -= done;
  }
  return {};
}

}  // namespace os
