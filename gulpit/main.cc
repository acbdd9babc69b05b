// gulpit: delivers one mail message from standard input onto the end of the
// mailbox named on the command line, followed by a blank line.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>

#include "gulpit/gulpit.h"
#include "os/os.h"

namespace {

void usage() {
  std::fputs("usage: gulpit FILENAME\n", stdout);
  std::fputs("       will append incomming mail into file FILENAME\n", stdout);
}

}  // namespace

int program_main(int argc, char **argv) {
  os::keep_running_on_pipe_and_size_signals();
  if (argc < 2) {
    usage();
    std::exit(-1);
  }
  const std::string_view name = argv[1];
  // Alone, these two are requests, not mailboxes; a mailbox literally named
  // like them is reached as ./--help.
  if (argc == 2 && name == "--help") {
    usage();
    std::exit(0);
  }
  if (argc == 2 && name == "--version") {
    std::puts("gulpit " GULPIT_VERSION);
    std::exit(0);
  }
  const char *mailbox = argv[1];
  if (can_append(mailbox) != 0) {
    std::printf("gulpit: Can not append to %s\n", mailbox);
    std::exit(-1);
  }
  int status;
  try {
    status = append_mail(mailbox);
  } catch (const std::bad_alloc &) {
    std::fputs("gulpit: insufficient memory\n", stdout);
    status = -1;
  }
  std::exit(status);
}
