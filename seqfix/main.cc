// seqfix: the command driver. Banner, argument check, then the three stages
// in order.
#include <new>
#include <string_view>

#include "os/os.h"
#include "seqfix/seqfix.h"

static void usage() {
  std::fputs("usage   : seqfix filename\n", stdout);
  std::fputs("          Renumber Waffle Mails\n", stdout);
  std::fputs("Example : seqfix vorn\n", stdout);
  std::fputs("          will renumber vorn.* files\n", stdout);
  std::fputs("          " SEQFIX_AUTHORS "\n", stdout);
}

int main(int argc, char **argv) {
  os::keep_running_on_pipe_and_size_signals();
  std::printf("seqfix v.%s %s\n", SEQFIX_VERSION, SEQFIX_AUTHORS);
  if (argc < 2) {
    usage();
    std::exit(-1);
  }
  const std::string_view base = argv[1];
  // Alone, these two are requests, not base names; a spool file literally
  // named like them is reached as ./--help.
  if (argc == 2 && base == "--help") {
    usage();
    std::exit(0);
  }
  if (argc == 2 && base == "--version") {
    std::puts("seqfix " SEQFIX_VERSION);
    std::exit(0);
  }
  int status = 0;
  try {
    // Held to the end: another run renaming meanwhile would be missed by
    // the scan and put files out of order.
    os::directory_lock lock;
    lock_mail_directory(base, lock);
    scan_mail_numbers(base);
    order_by_number();
    status = renumber_files(base);
  } catch (const std::bad_alloc &) {
    fatal("seqfix: insufficient memory\n");
  }
  std::exit(status);
}
