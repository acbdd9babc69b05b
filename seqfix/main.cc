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

// Ends a run whose only work was to print: it failed when the text did not
// get out (a full device, a closed pipe).
[[noreturn]] static void exit_after_printing() {
  std::exit(std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : FAILED_STATUS);
}

int program_main(int argc, char **argv) {
  // Before anything is opened: no directory or lock may become standard
  // output.
  os::ensure_standard_streams();
  os::keep_running_on_pipe_and_size_signals();
  std::printf("seqfix v.%s %s\n", SEQFIX_VERSION, SEQFIX_AUTHORS);
  if (argc < 2) {
    usage();
    std::exit(FAILED_STATUS);
  }
  // The usual conventions for the one argument: the requests --help and
  // --version, "--" before a base that begins with "-", and any other word
  // that begins with "-" refused as an unknown option rather than taken for
  // a base. "-" alone is a name.
  const std::string_view first = argv[1];
  if (first == "--help") {
    usage();
    exit_after_printing();
  }
  if (first == "--version") {
    std::puts("seqfix " SEQFIX_VERSION);
    exit_after_printing();
  }
  std::string_view base = first;
  if (first == "--") {
    if (argc < 3) {
      usage();
      std::exit(FAILED_STATUS);
    }
    base = argv[2];
  } else if (first.size() > 1 && first[0] == '-') {
    std::printf("seqfix: unknown option %s\n", argv[1]);
    usage();
    std::exit(FAILED_STATUS);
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
    // Also after a failed rename: the renames made so far keep the order,
    // and the next run starts from them.
    sync_mail_directory(base);
  } catch (const std::bad_alloc &) {
    fatal("seqfix: insufficient memory\n");
  }
  std::exit(status == 0 ? 0 : FAILED_STATUS);
}
