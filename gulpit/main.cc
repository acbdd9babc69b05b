// gulpit: delivers one mail message from standard input onto the end of the
// mailbox named on the command line, followed by a blank line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "gulpit/gulpit.h"
#include "os/os.h"

namespace {

void usage() {
  std::fputs("usage: gulpit FILENAME\n", stdout);
  std::fputs("       will append incomming mail into file FILENAME\n", stdout);
}

// --help adds the options; the usage text itself stays as it always was.
void help() {
  usage();
  std::fputs("       gulpit --settle MAILBOX...\n", stdout);
  std::fputs(
      "       settles what killed deliveries left in each MAILBOX, under its lock;\n"
      "       run it before reading or writing a mailbox, and at boot before the\n"
      "       mail transport starts\n",
      stdout);
  std::fputs("       gulpit --settle -\n", stdout);
  std::fputs(
      "       the same for every mailbox named on standard input, one name a line\n"
      "       (or ended by a NUL byte, as find -print0 gives them)\n",
      stdout);
  std::fputs("       gulpit --check MAILBOX...\n", stdout);
  std::fputs(
      "       checks, changing nothing, that each MAILBOX takes mail and holds\n"
      "       nothing a killed delivery left; one line for each that does not, and\n"
      "       status 255; run it when the log says \"Can not append to\"\n",
      stdout);
  std::fputs("       gulpit --read MAILBOX\n", stdout);
  std::fputs(
      "       writes MAILBOX to standard output without what a killed delivery left,\n"
      "       changing nothing: for a reader that may read it but not write it\n",
      stdout);
}

// Ends a run whose only work was to print: it failed when the text did not
// get out (a full device, a closed pipe).
[[noreturn]] void exit_after_printing() {
  std::exit(std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : FAILED_STATUS);
}

// What `run` returns, or -1 with a line when memory ran out.
int guarded(int (*run)(const char *), const char *name) {
  try {
    return run(name);
  } catch (const std::bad_alloc &) {
    std::fputs("gulpit: insufficient memory\n", stdout);
    return -1;
  }
}

int settle_named(const char *) { return settle_named_mailboxes(); }

// --settle MAILBOX... or --settle -: every mailbox is settled, also after
// one that fails.
[[noreturn]] void settle_requested(int argc, char **argv) {
  if (argc < 3) {
    usage();
    std::exit(FAILED_STATUS);
  }
  if (argc == 3 && std::strcmp(argv[2], "-") == 0)
    std::exit(guarded(settle_named, nullptr) == 0 ? 0 : FAILED_STATUS);
  int failures = 0;
  for (int i = 2; i < argc; ++i) {
    if (guarded(settle_mailbox, argv[i]) != 0) ++failures;
  }
  std::exit(failures == 0 ? 0 : FAILED_STATUS);
}

// --check MAILBOX...: every mailbox is looked at, also after one that
// fails.
[[noreturn]] void check_requested(int argc, char **argv) {
  if (argc < 3) {
    usage();
    std::exit(FAILED_STATUS);
  }
  int failures = 0;
  for (int i = 2; i < argc; ++i) {
    if (guarded(check_mailbox, argv[i]) != 0) ++failures;
  }
  std::exit(std::fflush(stdout) == 0 && failures == 0 ? 0 : FAILED_STATUS);
}

}  // namespace

int program_main(int argc, char **argv) {
  os::keep_running_on_pipe_and_size_signals();
  if (argc < 2) {
    usage();
    std::exit(FAILED_STATUS);
  }
  // The usual conventions for the one argument: the requests --help and
  // --version, "--" before a mailbox whose name begins with "-", and any
  // other word that begins with "-" refused as an unknown option rather
  // than taken for a mailbox. "-" alone is a name. Compared with strcmp,
  // which the program binds at start anyway, rather than memcmp.
  const std::string_view first = argv[1];
  const auto is = [&](const char *word) { return std::strcmp(argv[1], word) == 0; };
  if (is("--help")) {
    help();
    exit_after_printing();
  }
  if (is("--version")) {
    std::fputs("gulpit " GULPIT_VERSION "\n", stdout);
    exit_after_printing();
  }
  // Before anything is opened: a mailbox must never become standard output.
  // The requests above open nothing, and a closed standard output fails
  // them as a full one does.
  os::ensure_standard_streams();
  if (is("--settle")) settle_requested(argc, argv);
  if (is("--check")) check_requested(argc, argv);
  if (is("--read")) {
    if (argc < 3) {
      usage();
      std::exit(FAILED_STATUS);
    }
    std::exit(guarded(read_mailbox, argv[2]) == 0 ? 0 : FAILED_STATUS);
  }
  const char *mailbox = argv[1];
  if (is("--")) {
    if (argc < 3) {
      usage();
      std::exit(FAILED_STATUS);
    }
    mailbox = argv[2];
  } else if (first.size() > 1 && first[0] == '-') {
    std::printf("gulpit: unknown option %s\n", argv[1]);
    usage();
    std::exit(FAILED_STATUS);
  }
  std::exit(guarded(append_mail, mailbox) == 0 ? 0 : FAILED_STATUS);
}
