// End-to-end runs of the built gulpit: deliveries, refusals, and real
// faults (a file-size limit, /dev/full, a full disk, an interrupt, a kill,
// concurrent deliveries).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sys/stat.h>

using namespace std::string_literals;

#include "dos_text_model.h"
#include "gulpit/gulpit.h"
#include "helpers.h"
#include "mailbox/transaction.h"
#include "mailtools_version.h"
#include "os/os.h"
#include "tests/undo_record_writers.h"

namespace {

const std::string separator = "\r\n\r\n";

run_result gulpit(const std::string &mbox, const std::string &input, spawn_options opts = {}) {
  return run({GULPIT_PATH, mbox}, input, std::move(opts));
}

std::uintmax_t size_of(const std::string &path) {
  return std::filesystem::file_size(fs_path(path));
}
bool exists(const std::string &path) { return std::filesystem::exists(fs_path(path)); }

// The file number (inode) of `path`, as a record binds itself to it.
std::uint64_t file_number(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return static_cast<std::uint64_t>(st.st_ino);
}

// Whether the mailbox carries no undo record (where a test can see it).
bool no_record(const std::string &mbox) { return !has_undo_record(mbox); }

TEST(Gulpit, WithoutArgumentPrintsUsage) {
  temp_dir dir;
  spawn_options opts;
  opts.cwd = dir.path;
  const run_result r = run({GULPIT_PATH}, "mail", opts);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "usage: gulpit FILENAME\n"
            "       will append incomming mail into file FILENAME\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

const std::string usage_text =
    "usage: gulpit FILENAME\n       will append incomming mail into file FILENAME\n";
const std::string help_text = usage_text +
                              "       gulpit --settle MAILBOX...\n"
                              "       settles what killed deliveries left in each MAILBOX, under "
                              "its lock;\n"
                              "       run it before reading or writing a mailbox, and at boot "
                              "before the\n"
                              "       mail transport starts\n"
                              "       gulpit --settle -\n"
                              "       the same for every mailbox named on standard input, one name "
                              "a line\n"
                              "       (or ended by a NUL byte, as find -print0 gives them)\n"
                              "       gulpit --check MAILBOX...\n"
                              "       checks, changing nothing, that each MAILBOX takes mail and "
                              "holds\n"
                              "       nothing a killed delivery left; one line for each that does "
                              "not, and\n"
                              "       status 255; run it when the log says \"Can not append "
                              "to\"\n"
                              "       gulpit --read MAILBOX\n"
                              "       writes MAILBOX to standard output without what a killed "
                              "delivery left,\n"
                              "       changing nothing: for a reader that may read it but not "
                              "write it\n";

TEST(Gulpit, ArgumentsFollowTheUtilityConventions) {
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string mailbox;  // the file that receives the message; empty: none
  } cases[] = {
      {{"--help"}, help_text, 0, ""},
      {{"--version"}, "gulpit " MAILTOOLS_VERSION "\n", 0, ""},
      {{"--help", "box"}, help_text, 0, ""},
      {{"--settle"}, usage_text, 255, ""},
      {{"--check"}, usage_text, 255, ""},
      {{"--check", "box"}, "", 0, ""},
      {{"--version", "box"}, "gulpit " MAILTOOLS_VERSION "\n", 0, ""},
      {{"--", "box"}, "", 0, "box"},
      {{"--", "-x"}, "", 0, "-x"},
      {{"--", "--help"}, "", 0, "--help"},
      {{"./--help"}, "", 0, "--help"},
      {{"./-x"}, "", 0, "-x"},
      {{"-"}, "", 0, "-"},
      {{"-x"}, "gulpit: unknown option -x\n" + usage_text, 255, ""},
      {{"--bogus", "box"}, "gulpit: unknown option --bogus\n" + usage_text, 255, ""},
      {{"--"}, usage_text, 255, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    temp_dir dir;
    spawn_options opts;
    opts.cwd = dir.path;
    std::vector<std::string> argv = {GULPIT_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const run_result r = run(argv, "mail\n", opts);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    if (c.mailbox.empty()) {
      EXPECT_TRUE(std::filesystem::is_empty(dir.path));
    } else {
      EXPECT_EQ(dir_contents(dir.path),
                (std::map<std::string, std::string>{{c.mailbox, "mail\r\n" + separator}}));
    }
  }
}

TEST(Gulpit, PrintingRequestsFailWhenTheTextIsLost) {
  for (const char *request : {"--help", "--version"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(status_with_output_lost({GULPIT_PATH, request}), 255);
  }
}

TEST(Gulpit, Deliveries) {
  const std::string big = numbered_message(1, 3 << 20) + "CR\rCR CR LF\r\r\nNUL\0done"s;
  const struct {
    const char *what;
    const char *existing;  // nullptr: no mailbox yet
    std::string input, stored;
  } cases[] = {
      {"new mailbox", nullptr, "Subject: hi\n\nbody\n", "Subject: hi\r\n\r\nbody\r\n" + separator},
      {"empty message", nullptr, "", separator},
      {"no final line end", nullptr, "last", "last" + separator},
      {"Ctrl-Z already at the end stays", "old\r\n\x1a", "hi\r\n", "old\r\n\x1ahi\r\n" + separator},
      {"Ctrl-Z in the message ends it", "old\r\n", "kept\n\x1agone\n",
       "old\r\nkept\r\n" + separator},
      {"several megabytes", "old\r\n", big, "old\r\n" + dos_text_model(big) + separator},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    if (c.existing != nullptr) {
      write_file(mbox, c.existing);
      if (has_unix_modes()) set_mode(mbox, 0644);
    }
    const run_result r = gulpit(mbox, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_bytes(read_file(mbox), c.stored));
    // Mail is private: a new mailbox is its owner's alone; an old one keeps its mode.
    // (On Windows a DACL does this, which wine cannot show.)
    if (has_unix_modes()) {
      EXPECT_EQ(mode_of(mbox), c.existing ? 0644U : 0600U);
    }
  }
}

TEST(Gulpit, RefusesWhatCannotBeAppendedToWithoutReadingInput) {
  temp_dir dir;
  std::filesystem::create_directory(dir / "folder");
  write_file(dir / "message", "mail\n");
  for (const std::string &name : {dir / "folder", dir / "missing/mbox"}) {
    SCOPED_TRACE(name);
    const sys_handle in = open_for_reading(dir / "message");
    spawn_options opts;
    opts.stdin_handle = in;
    const run_result r = gulpit(name, "", opts);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "gulpit: Can not append to " + name + "\n");
    EXPECT_EQ(read_offset(in), 0) << "standard input was read";
    close_handle(in);
  }
  EXPECT_FALSE(exists(dir / "missing"));
}

TEST(Gulpit, UnreadableInputLeavesTheMailboxAsItWas) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  write_file(mbox, "old\r\n");
  int code = 0;
  const sys_handle in = unreadable_input(dir, code);
  spawn_options opts;
  opts.stdin_handle = in;
  const run_result r = gulpit(mbox, "", opts);
  close_handle(in);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "gulpit: can not read the message for " + mbox + ": " + system_reason(code) + "\n");
  EXPECT_EQ(read_file(mbox), "old\r\n");
}

TEST(Gulpit, FileSizeLimitCutsBackToTheOldSize) {
  if (!can_limit_file_size())
    GTEST_SKIP() << "no per-process file-size limit here; FullDiskMidMessageCutsBack stands in";
  const std::string big = numbered_message(1, 1 << 20);  // several blocks
  const std::string small = numbered_message(2, 50000);  // one block: a single final write
  // Longer than is read before the lock: the first write carries what was
  // read, the rest follows block by block.
  const std::string huge = numbered_message(3, read_ahead_bound + (1 << 20));
  const struct {
    const char *what;
    const char *old;  // nullptr: no mailbox yet
    const std::string &input;
    std::size_t room;  // bytes the limit leaves after the old mailbox
  } cases[] = {
      {"several blocks into a mailbox with mail", "old mail\r\n\r\n", big, 300000},
      {"several blocks into an empty mailbox", "", big, 300000},
      {"several blocks into a new mailbox", nullptr, big, 300000},
      {"more than is read before the lock, its first write cut short", "old mail\r\n\r\n", huge,
       300000},
      {"more than is read before the lock, failing after its first write", "old mail\r\n\r\n", huge,
       read_ahead_bound + 300000},
      {"the final write only partly fits", "old mail\r\n\r\n", small, 20000},
      {"the final write only partly fits an empty mailbox", "", small, 20000},
      {"only the separator does not fit", "old mail\r\n\r\n", small,
       dos_text_model(small).size() + 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    const std::string old = c.old != nullptr ? c.old : "";
    if (c.old != nullptr) write_file(mbox, old);
    spawn_options opts;
    opts.fsize_limit = old.size() + c.room;
    const run_result r = gulpit(mbox, c.input, opts);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "gulpit: can not write to " + mbox + ": " + system_reason(EFBIG) + "\n");
    EXPECT_TRUE(same_bytes(read_file(mbox), old));
    EXPECT_TRUE(no_record(mbox));
  }

  // The same with nobody left to read standard output: the report cannot
  // be written, but the delivery still fails cleanly instead of dying.
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  const std::string old = "old mail\r\n\r\n";
  write_file(mbox, old);
  const pipe_ends out = make_pipe();
  close_handle(out.read);
  spawn_options opts;
  opts.fsize_limit = old.size() + 300000;
  opts.stdout_handle = out.write;
  EXPECT_EQ(gulpit(mbox, big, opts).status, 255);
  close_handle(out.write);
  EXPECT_TRUE(same_bytes(read_file(mbox), old));
}

TEST(Gulpit, ReadsTheWholeInputPastACtrlZ) {
  // A sender whose pipe is left unread past the Ctrl-Z would see its write
  // fail and might send the message again.
  temp_dir dir;
  const std::string input = "kept\n\x1a" + numbered_message(1, 1 << 20);
  write_file(dir / "in", input);
  const sys_handle in = open_for_reading(dir / "in");
  spawn_options opts;
  opts.stdin_handle = in;
  EXPECT_EQ(gulpit(dir / "mbox", "", opts).status, 0);
  EXPECT_EQ(read_offset(in), static_cast<std::int64_t>(input.size()));
  close_handle(in);
  EXPECT_EQ(read_file(dir / "mbox"), "kept\r\n" + separator);
}

TEST(Gulpit, FullDeviceIsAFailure) {
  int code = 0;
  const std::string device = full_device(code);
  if (device.empty())
    GTEST_SKIP() << "no always-full device here; FullDiskMidMessageCutsBack stands in";
  const run_result r = gulpit(device, "mail\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "gulpit: can not write to " + device + ": " + system_reason(code) + "\n");
}

// A mailbox on a small file system that the message overflows: the write
// fails midway and the mailbox is cut back. Also with nobody reading
// standard output.
TEST(Gulpit, FullDiskMidMessageCutsBack) {
  const std::string disk = small_disk_dir();
  if (disk.empty())
    GTEST_SKIP() << "no small file system mounted for this test (MAILTOOLS_SMALL_DISK)";
  temp_dir scratch;
  const std::string mbox = disk + "/mbox-" + fs_path(scratch.path).filename().string();
  const std::string old = "old mail\r\n\r\n";
  write_file(mbox, old);
  const std::uint64_t room = free_bytes(disk);
  const std::string big = numbered_message(1, 2 * room + (1 << 20));
  const run_result r = gulpit(mbox, big);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "gulpit: can not write to " + mbox + ": " + system_reason(error_disk_full) + "\n");
  EXPECT_TRUE(same_bytes(read_file(mbox), old));
  EXPECT_TRUE(no_record(mbox));

  const pipe_ends out = make_pipe();
  close_handle(out.read);
  spawn_options opts;
  opts.stdout_handle = out.write;
  EXPECT_EQ(gulpit(mbox, big, opts).status, 255);
  close_handle(out.write);
  EXPECT_TRUE(same_bytes(read_file(mbox), old));
  std::filesystem::remove(fs_path(mbox));
}

TEST(Gulpit, ClosedStandardStreamsAreNeverTheMailbox) {
  // Closed standard input reads as empty; closed standard output swallows
  // the messages.
  for (const bool close_in : {false, true}) {
    temp_dir dir;
    spawn_options opts;
    opts.close_stdin = close_in;
    opts.close_stdout = !close_in;
    EXPECT_EQ(gulpit(dir / "mbox", "mail\n", opts).status, 0);
    EXPECT_EQ(read_file(dir / "mbox"), close_in ? separator : "mail\r\n" + separator);
  }
}

// A message longer than gulpit reads before the lock: once the sender has
// handed over this much and paused, part of it is in the mailbox, with the
// lock held.
const std::size_t held_bytes = read_ahead_bound + 300000;

// Starts a delivery into `mbox` (argv, gulpit or a program that runs it)
// fed through a pipe with more than gulpit reads before the lock, and
// waits until part of the message has reached the mailbox. Returns the
// pid; `feed` is the pipe's write end, left open.
child start_delivery(const std::vector<std::string> &argv, const std::string &mbox,
                     sys_handle &feed, spawn_options opts = {}) {
  const std::size_t before = exists(mbox) ? size_of(mbox) : 0;
  const pipe_ends in = make_pipe();
  opts.stdin_handle = in.read;
  child c = spawn(argv, opts);
  close_handle(in.read);
  feed = in.write;
  write_all(feed, numbered_message(1, held_bytes));
  for (int i = 0; i < 500; ++i) {
    if (exists(mbox) && size_of(mbox) > before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(size_of(mbox), before) << "nothing was written";
  return c;
}

child start_delivery(const std::string &mbox, sys_handle &feed, spawn_options opts = {}) {
  return start_delivery({GULPIT_PATH, mbox}, mbox, feed, std::move(opts));
}

// The message start_delivery feeds, as stored.
std::string started_message() {
  return dos_text_model(numbered_message(1, held_bytes)) + separator;
}

// A delivery into `mbox` killed outright in the middle of its message,
// which leaves a part of it after the mailbox's earlier `old_size` bytes:
// run without its guardian (which would cut the part back at once), as a
// kill of both or a power cut leaves it, for the undo record to settle.
void kill_a_delivery(const std::string &mbox, std::size_t old_size) {
  sys_handle feed;
  spawn_options opts;
  opts.no_guardian = true;
  const child k = start_delivery(mbox, feed, opts);
  kill_child(k);
  EXPECT_EQ(wait_child(k), killed_status);
  close_handle(feed);
  ASSERT_GT(size_of(mbox), old_size);
}

TEST(Gulpit, TerminatingSignalsMidDeliveryLeaveTheOldSize) {
  int round = 0;
  for (const interruption &how : interruptions()) {
    SCOPED_TRACE(how.name);
    // Every other round with standard output closed: the notice must not
    // end up in the mailbox, which would then take its place.
    const bool closed_out = round++ % 2 == 1;
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    const std::string old = round % 3 == 0 ? "" : "old mail\r\n\r\n";
    write_file(mbox, old);
    spawn_options opts;
    if (closed_out) opts.close_stdout = true;
    else opts.stdout_path = dir / "out";
    sys_handle feed;
    const child c = start_delivery(mbox, feed, opts);
    interrupt(c, how);
    EXPECT_EQ(wait_child(c), 255);
    close_handle(feed);
    EXPECT_TRUE(same_bytes(read_file(mbox), old));
    EXPECT_TRUE(no_record(mbox));
    if (!closed_out) {
      EXPECT_EQ(text_output(read_file(dir / "out")),
                "gulpit: delivery to " + mbox + " interrupted, mailbox left as it was\n");
    }
  }
}

// Whether the child ends within 20 s; if not it is killed, and collected.
bool ends_in_time(const child &c) {
  for (int i = 0; i < 2000 && still_running(c); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!still_running(c)) return true;
  kill_child(c);
  (void)wait_child(c);
  return false;
}

// A sender that pauses in the middle of a message shorter than what is
// read before the lock holds no lock meanwhile: another delivery to the
// same mailbox goes through while it waits, and the paused one follows it
// once its input ends, both whole, in the order they took the lock.
TEST(Gulpit, ASenderThatPausesKeepsNoOtherDeliveryOut) {
  temp_dir dir, io;
  const std::string mbox = dir / "mbox";
  const std::string old = "old mail\r\n\r\n";
  write_file(mbox, old);
  const std::string slow = numbered_message(1, 300000);  // more than a pipe holds
  const pipe_ends in = make_pipe();
  spawn_options opts;
  opts.stdin_handle = in.read;
  opts.stdout_path = io / "slow.out";
  const child paused = spawn({GULPIT_PATH, mbox}, opts);
  close_handle(in.read);
  write_all(in.write, slow.substr(0, 200000));
  wait_until_blocked_on_input(paused);
  EXPECT_TRUE(same_bytes(read_file(mbox), old)) << "written before its end";
  if (can_see_file_locks()) {
    EXPECT_FALSE(write_lock_would_wait(mbox)) << "the lock is held";
  }

  const std::string quick = numbered_message(2, 5000);
  write_file(io / "quick", quick);
  spawn_options quick_opts;
  quick_opts.stdin_handle = open_for_reading(io / "quick");
  quick_opts.stdout_path = io / "quick.out";
  const child other = spawn({GULPIT_PATH, mbox}, quick_opts);
  const bool other_ended = ends_in_time(other);
  EXPECT_TRUE(other_ended) << "the other delivery waited for the paused one";
  if (other_ended) {
    EXPECT_EQ(wait_child(other), 0) << read_file(io / "quick.out");
  }
  close_handle(quick_opts.stdin_handle);
  EXPECT_TRUE(still_running(paused));

  write_all(in.write, slow.substr(200000));
  close_handle(in.write);
  ASSERT_TRUE(ends_in_time(paused));
  EXPECT_EQ(wait_child(paused), 0) << read_file(io / "slow.out");
  const std::string stored_quick = dos_text_model(quick) + separator;
  const std::string stored_slow = dos_text_model(slow) + separator;
  EXPECT_TRUE(same_bytes(read_file(mbox), old + stored_quick + stored_slow));
  EXPECT_TRUE(no_record(mbox));
}

// A signal while the message is still being read, before the lock is
// taken: nothing was written, and the notice says so.
TEST(Gulpit, ASignalWhileTheMessageIsReadIsReported) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  const std::string old = "old mail\r\n\r\n";
  write_file(mbox, old);
  const pipe_ends in = make_pipe();
  spawn_options opts;
  opts.stdin_handle = in.read;
  opts.stdout_path = dir / "out";
  const child c = spawn({GULPIT_PATH, mbox}, opts);
  close_handle(in.read);
  write_all(in.write, numbered_message(1, 200000));
  wait_until_blocked_on_input(c);
  interrupt(c, interruptions().front());
  EXPECT_EQ(wait_child(c), 255);
  close_handle(in.write);
  EXPECT_TRUE(same_bytes(read_file(mbox), old));
  EXPECT_TRUE(no_record(mbox));
  EXPECT_EQ(
      text_output(read_file(dir / "out")),
      "gulpit: delivery to " + mbox + " interrupted while reading the message, nothing written\n");
}

// Messages about as long as what is read before the lock, and longer: each
// delivered whole, with its separator (text with no line ends keeps its
// length; bare line ends double it).
TEST(Gulpit, MessagesAroundWhatIsReadBeforeTheLock) {
  const std::size_t block = std::size_t{128} * 1024;
  const struct {
    const char *what;
    std::string input;
  } cases[] = {
      {"text that fills all but two blocks of it", std::string(read_ahead_bound - 2 * block, 'a')},
      {"a byte more", std::string(read_ahead_bound - 2 * block + 1, 'a')},
      {"text as long as it", std::string(read_ahead_bound, 'a')},
      {"line ends that double to more than it", std::string(read_ahead_bound / 2 + 7, '\n')},
      {"lines that go on past it", numbered_message(1, read_ahead_bound + 1000000)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    write_file(mbox, "old mail\r\n\r\n");
    const run_result r = gulpit(mbox, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        same_bytes(read_file(mbox), "old mail\r\n\r\n" + dos_text_model(c.input) + separator));
    EXPECT_TRUE(no_record(mbox));
  }
}

TEST(Gulpit, SignalWhileWaitingForTheLockIsReported) {
  // A transport's time limit often strikes here, behind a delivery that
  // holds the lock; its log must still say what became of the message.
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  write_file(mbox, "old mail\r\n\r\n");
  // The lock held as another delivery holds it.
  std::optional<os::appender> other(std::in_place);
  ASSERT_FALSE(other->open(mbox.c_str()).failed());
  ASSERT_FALSE(other->begin().failed());
  spawn_options opts;
  opts.stdout_path = dir / "out";
  const child c = spawn({GULPIT_PATH, mbox}, opts);
  wait_until_blocked_on_lock(c);
  interrupt(c, interruptions().front());
  EXPECT_EQ(wait_child(c), 255);
  other.reset();
  EXPECT_EQ(read_file(mbox), "old mail\r\n\r\n");
  EXPECT_EQ(text_output(read_file(dir / "out")),
            "gulpit: gave up waiting for the lock on " + mbox + ", nothing written\n");
}

TEST(Gulpit, NextDeliveryUndoesAKilledOne) {
  const std::string old = "old mail\r\n\r\n";
  const std::string next = "next message\n";
  const struct {
    const char *what;
    void (*meanwhile)(const std::string &mbox);  // done to the mailbox after the kill
    std::string before_next;                     // the mailbox the next message follows
  } cases[] = {
      {"the fragment is cut off", [](const std::string &) {}, old},
      {"a mailbox emptied since is left alone",
       [](const std::string &mbox) { std::filesystem::resize_file(fs_path(mbox), 0); }, ""},
      {"a mailbox replaced by another file is left alone",
       [](const std::string &mbox) {
         write_file(mbox + ".new", std::string(100000, 'x'));
         std::filesystem::rename(fs_path(mbox + ".new"), fs_path(mbox));
       },
       std::string(100000, 'x')},
      // The new file often gets the removed one's inode number: the record
      // went with the old file and cannot touch the new one.
      {"a mailbox removed and written anew is left alone",
       [](const std::string &mbox) {
         std::filesystem::remove(fs_path(mbox));
         write_file(mbox, std::string(100000, 'y'));
       },
       std::string(100000, 'y')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Under wine a file's index is its Linux inode, which ext4 hands on to
    // the next file, and the Windows record is named from that index; NTFS
    // puts a sequence number in the index that a new file never shares.
    if (&c == &cases[3] && under_wine()) {
      std::puts("skipped under wine: a new file there can carry the removed one's index");
      continue;
    }
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    write_file(mbox, old);
    ASSERT_NO_FATAL_FAILURE(kill_a_delivery(mbox, old.size()));
    ASSERT_TRUE(has_undo_record(mbox));
    const os::undo::record_v4 left = os::undo::parse_delivery_state(undo_record_of(mbox));
    EXPECT_EQ(left.kind, os::undo::record_v4::writing);
    EXPECT_EQ(left.start, static_cast<std::int64_t>(old.size()));
    c.meanwhile(mbox);
    EXPECT_EQ(gulpit(mbox, next).status, 0);
    EXPECT_TRUE(same_bytes(read_file(mbox), c.before_next + "next message\r\n" + separator));
    EXPECT_TRUE(no_record(mbox));
  }
}

// The record belongs to the file: whichever name a killed delivery and the
// next one take, the next one finds it, and a later one through the first
// name finds nothing left to cut.
TEST(Gulpit, KilledDeliveryIsUndoneThroughAnyName) {
  if (!has_fifos_and_links()) GTEST_SKIP() << "no symbolic links a test can make here";
  const struct {
    const char *what;
    const char *other;  // the second name, from the test's directory
    void (*make)(const temp_dir &dir);
  } cases[] = {
      {"a hard link", "spool/hard",
       [](const temp_dir &d) {
         std::filesystem::create_hard_link(fs_path(d / "spool/box"), fs_path(d / "spool/hard"));
       }},
      {"a symbolic link", "spool/sym",
       [](const temp_dir &d) { std::filesystem::create_symlink("box", fs_path(d / "spool/sym")); }},
      {"a linked directory", "alias/box",
       [](const temp_dir &d) {
         std::filesystem::create_directory_symlink("spool", fs_path(d / "alias"));
       }},
  };
  const std::string old = "old mail\r\n\r\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    std::filesystem::create_directory(fs_path(dir / "spool"));
    const std::string box = dir / "spool/box";
    write_file(box, old);
    c.make(dir);
    ASSERT_NO_FATAL_FAILURE(kill_a_delivery(box, old.size()));
    EXPECT_EQ(gulpit(dir / c.other, "second\n").status, 0);
    EXPECT_TRUE(same_bytes(read_file(box), old + "second\r\n" + separator));
    EXPECT_EQ(gulpit(box, "third\n").status, 0);
    EXPECT_TRUE(
        same_bytes(read_file(box), old + "second\r\n" + separator + "third\r\n" + separator));
    EXPECT_TRUE(no_record(box));
  }
}

// What an earlier delivery left on the mailbox, settled by the next one: a
// complete record whose message is all there keeps it (its sender may have
// been told it was delivered); a killed delivery's part is cut back to the
// record's start, and another program's text after it is moved down over
// it; a record whose bytes are not as it says claims nothing, and a
// mailbox shorter than its start is never lengthened.
TEST(Gulpit, LeftoverRecordsAreSettled) {
  const std::string old = "old mail\r\n\r\n";
  const auto start = static_cast<std::int64_t>(old.size());
  const std::string big = dos_text_model(numbered_message(1, 30000)) + separator;
  const std::string small = "short one\r\n" + separator;
  const std::string block = dos_text_model(numbered_message(2, 9000));  // a first write, done
  const std::string notice = "From board: a notice the board appended\r\n\r\n";
  const auto after_block = start + static_cast<std::int64_t>(block.size());
  auto changed = [](std::string m, std::size_t at) {
    m[at] ^= 1;
    return m;
  };
  auto zeros_at = [](std::string m, std::size_t at, std::size_t n) {
    m.replace(at, n, std::string(n, '\0'));
    return m;
  };
  // The state a killed delivery left: complete with the message meant, or
  // writing its last write (begun where the earlier writes ended).
  enum kind_t { complete, writing };
  const struct {
    const char *what;
    std::string mailbox;
    kind_t kind;
    std::int64_t begun;
    std::string meant;  // the bytes from START the state's digests cover
    std::string kept;   // what the next message follows
  } cases[] = {
      {"complete and intact: kept", old + big, complete, start, big, old + big},
      {"a short message, complete and intact: kept", old + small, complete, start, small,
       old + small},
      {"complete, 512 zero bytes in its middle: cut back", old + zeros_at(big, 15000, 512),
       complete, start, big, old},
      {"complete, its last byte changed: cut back", old + changed(big, big.size() - 1), complete,
       start, big, old},
      {"complete, shorter than its end: cut back", old + big.substr(0, big.size() - 1), complete,
       start, big, old},
      // Blocks the file system had not yet written: zeros, never text.
      {"complete, never written to the disk (zeros): cut back", old + std::string(big.size(), '\0'),
       complete, start, big, old},
      {"complete, a byte changed at its start and one in its head (rewritten): claims nothing",
       old + changed(changed(big, 0), 4200), complete, start, big,
       old + changed(changed(big, 0), 4200)},
      {"complete, its first byte changed: cut back", old + changed(big, 0), complete, start, big,
       old},
      {"writing, its write done: cut back", old + block, writing, start, block, old},
      {"writing, killed partway through its write: cut back", old + block.substr(0, 6000), writing,
       start, block, old},
      {"writing its second write, not yet begun: cut back", old + block, writing, after_block,
       block + big, old},
      {"writing its second write, partway: cut back", old + block + big.substr(0, 9000), writing,
       after_block, block + big, old},
      {"writing, its write done, the board's notice after it: the notice moves down",
       old + block + notice, writing, start, block, old + notice},
      {"writing its second write, not begun, the board's notice where it would begin: moved down",
       old + block + notice, writing, after_block, block + big, old + notice},
      {"writing its second write, not begun, a notice as long as that write: moved down",
       old + block + std::string(big.size() - 2, 'n') + "\r\n", writing, after_block, block + big,
       old + std::string(big.size() - 2, 'n') + "\r\n"},
      {"writing its first write, not begun, the board's notice at its start: kept", old + notice,
       writing, start, block, old + notice},
      // A settle killed after its cut, or a board that cut the mailbox back
      // to the start, then another program's text: not the record's bytes.
      {"writing its second write, the mailbox cut back and a notice appended: kept", old + notice,
       writing, after_block, block + big, old + notice},
      {"writing its second write, the first rewritten by the board: kept",
       old + changed(block, 100) + big.substr(0, 9000), writing, after_block, block + big,
       old + changed(block, 100) + big.substr(0, 9000)},
      {"writing, the mailbox emptied since: not lengthened", "", writing, start, block, ""},
      {"complete, the mailbox emptied since: not lengthened", "", complete, start, big, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    // The state is made on the mailbox as the delivery found it (old),
    // then the mailbox is given what the kill and the board left.
    write_file(mbox, old);
    const std::string state = stage_of(mbox, c.kind == complete, start, c.begun, c.meant);
    write_file(mbox, c.mailbox);
    set_undo_record(mbox, state);
    const run_result r = gulpit(mbox, "next\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_bytes(read_file(mbox), c.kept + "next\r\n" + separator));
    EXPECT_TRUE(no_record(mbox));
  }
}

// --settle: every mailbox named is settled under its lock as a delivery
// would settle it, and nothing else is written; one that fails (missing:
// never created) is one line, and the others are settled all the same.
TEST(Gulpit, SettleLeavesEachMailboxAsADeliveryWould) {
  temp_dir dir;
  const std::string old = "old mail\r\n\r\n";
  const std::string killed = dir / "killed", clean = dir / "clean", missing = dir / "missing";
  write_file(killed, old);
  ASSERT_NO_FATAL_FAILURE(kill_a_delivery(killed, old.size()));
  ASSERT_TRUE(has_undo_record(killed));
  write_file(clean, old + "not gulpit's, and no record\r\n");
  const run_result r = run({GULPIT_PATH, "--settle", killed, missing, clean}, "");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "gulpit: Can not append to " + missing + "\n");
  EXPECT_TRUE(same_bytes(read_file(killed), old));
  EXPECT_TRUE(no_record(killed));
  EXPECT_EQ(read_file(clean), old + "not gulpit's, and no record\r\n");
  EXPECT_FALSE(exists(missing));
  // All settled: status 0, nothing said; settled again, nothing changes.
  for (int round = 0; round < 2; ++round) {
    const run_result again = run({GULPIT_PATH, "--settle", killed, clean}, "");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_TRUE(same_bytes(read_file(killed), old));
  }
  // A delivery after it finds nothing left to settle.
  EXPECT_EQ(gulpit(killed, "next\n").status, 0);
  EXPECT_TRUE(same_bytes(read_file(killed), old + "next\r\n" + separator));
}

// --settle waits for the lock like a delivery: a settle started while a
// delivery is under way settles only once that delivery is done, and so
// never cuts its message.
TEST(Gulpit, SettleWaitsForADeliveryUnderWay) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  write_file(mbox, "old\r\n");
  sys_handle feed;
  const child d = start_delivery(mbox, feed);
  spawn_options opts;
  opts.stdout_path = dir / "settle-out";
  const child settle = spawn({GULPIT_PATH, "--settle", mbox}, opts);
  write_all(feed, "the rest\n");
  close_handle(feed);
  EXPECT_EQ(wait_child(d), 0);
  EXPECT_EQ(wait_child(settle), 0);
  EXPECT_EQ(read_file(dir / "settle-out"), "");
  const std::string text = read_file(mbox);
  EXPECT_TRUE(text.ends_with("the rest\r\n" + separator));
  EXPECT_TRUE(no_record(mbox));
}

// A record bound to another file, or to text before its start that is no
// longer there, judges bytes it never saw: it goes, and nothing is cut.
TEST(Gulpit, ARecordOfAnotherFileCutsNothing) {
  const std::string old = "old mail\r\n\r\n";
  const auto start = static_cast<std::int64_t>(old.size());
  const std::string part = "part of a killed message";
  const std::string board = "the board's text, written anew\r\n\r\n";
  for (const bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "copied with the mailbox (cp -a), then rewritten"
                      : "the text before its start rewritten in place");
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    const std::string other = dir / "other";
    write_file(mbox, old);
    write_file(other, old);
    const std::string stage = stage_of(copy ? other : mbox, false, start, start, part);
    // The same length as the old text, so that only the binding tells.
    const std::string text = copy ? old + part : "OLD MAIL\r\n\r\n" + part;
    write_file(mbox, text);
    set_undo_record(mbox, stage);
    const run_result r = gulpit(mbox, "next\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_bytes(read_file(mbox), text + "next\r\n" + separator));
    EXPECT_TRUE(no_record(mbox));
  }
}

// The record a killed delivery of an earlier version left, found after an
// upgrade, settled as that version settled it. Layout 2 (bound to its file
// and to the text before it; each write extended the file with zeros, then
// wrote in place): a complete message that checks out is kept, a part that
// reaches the end of the file is cut, a part whose bytes check out before
// the board's text has that text moved down over it, and a part nothing
// checks before other text stays, said. Layout 1 (a start, and for a
// complete message its end and check): an intact message is kept, a damaged
// one that ends where the file ends is cut, anything else stays, said.
TEST(Gulpit, RecordsOfEarlierLayoutsAreSettledByTheirOwnRules) {
  const std::string old = "old mail\r\n\r\n";
  const auto start = static_cast<std::int64_t>(old.size());
  const std::string big = dos_text_model(numbered_message(1, 20000)) + separator;
  const std::string block = dos_text_model(numbered_message(2, 9000));  // a first write
  const std::string notice = "From board: a notice the board appended\r\n\r\n";
  const auto end = start + static_cast<std::int64_t>(big.size());
  const auto after_block = start + static_cast<std::int64_t>(block.size());
  std::string changed = big;
  changed[100] ^= 1;
  // Layout 2's stage for a delivery from `start` whose last write began at
  // `begun`, meaning to write `meant`, on the file numbered `file`.
  enum form_t { text, binary };
  auto second = [&](bool complete, std::int64_t begun, const std::string &meant, form_t form,
                    std::uint64_t file) {
    os::undo::record_v2 s;
    s.kind = complete ? os::undo::record_v2::complete : os::undo::record_v2::writing;
    s.file = file;
    s.start = start;
    s.end = start + static_cast<std::int64_t>(meant.size());
    s.begun = complete ? s.end : begun;
    os::undo::digest before;
    before.add(old.data(), old.size());
    s.before = before.value();
    os::undo::digest check;
    check.add(meant.data(), meant.size());
    s.check = check.value();
    return form == binary ? os::undo::bytes_of(s) : os::undo::text_of(s);
  };
  auto first = [&](bool complete) {
    os::undo::fingerprint f;
    f.add(big.data(), big.size());
    return os::undo::text_of({start, complete ? end : -1, complete ? f.value() : 0});
  };
  const std::string from = " from byte " + std::to_string(start);
  const struct {
    const char *what;
    std::string mailbox;
    std::function<std::string(std::uint64_t)> record;  // from the mailbox's file number
    std::string kept;                                  // what the next message follows
    std::string said;                                  // "": nothing
  } cases[] = {
      {"2: complete and intact: kept", old + big,
       [&](std::uint64_t f) { return second(true, 0, big, text, f); }, old + big, ""},
      {"2: complete, changed, nothing after it: cut", old + changed,
       [&](std::uint64_t f) { return second(true, 0, big, text, f); }, old, ""},
      {"2: complete, changed, the board's text after it: left", old + changed + notice,
       [&](std::uint64_t f) { return second(true, 0, big, text, f); }, old + changed + notice,
       from + " to " + std::to_string(end)},
      {"2: writing, extended and partway written: cut",
       old + big.substr(0, 6000) + std::string(big.size() - 6000, '\0'),
       [&](std::uint64_t f) { return second(false, start, big, text, f); }, old, ""},
      {"2: writing, all written: cut", old + big,
       [&](std::uint64_t f) { return second(false, start, big, text, f); }, old, ""},
      {"2: writing, all written, the board's text after it: moved down", old + big + notice,
       [&](std::uint64_t f) { return second(false, start, big, text, f); }, old + notice, ""},
      {"2 (binary): writing, all written, the board's text after it: moved down",
       old + big + notice, [&](std::uint64_t f) { return second(false, start, big, binary, f); },
       old + notice, ""},
      {"2: its second write not begun, nothing after the first: cut", old + block,
       [&](std::uint64_t f) { return second(false, after_block, block + big, text, f); }, old, ""},
      {"2: its second write not begun, the board's text after the first: left",
       old + block + notice,
       [&](std::uint64_t f) { return second(false, after_block, block + big, text, f); },
       old + block + notice, from + " to " + std::to_string(after_block)},
      {"2: another file's: claims nothing", old + big,
       [&](std::uint64_t f) { return second(false, start, big, text, f + 1); }, old + big, ""},
      {"1: complete and intact: kept", old + big, [&](std::uint64_t) { return first(true); },
       old + big, ""},
      {"1: complete, changed, ending where the file ends: cut", old + changed,
       [&](std::uint64_t) { return first(true); }, old, ""},
      {"1: complete, changed, the board's text after it: left", old + changed + notice,
       [&](std::uint64_t) { return first(true); }, old + changed + notice,
       from + " to " + std::to_string(end)},
      {"1: under way: left", old + big, [&](std::uint64_t) { return first(false); }, old + big,
       from + " on"},
      {"1: under way, nothing after its start", old, [&](std::uint64_t) { return first(false); },
       old, ""},
  };
  const std::string may_stay =
      "gulpit: what a killed delivery of an earlier version left may stay in ";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Layout 2 was written on POSIX only, bound to the inode.
    if (c.what[0] == '2' && !has_unix_modes()) continue;
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    write_file(mbox, c.mailbox);
    set_undo_record(mbox, c.record(file_number(mbox)));
    const run_result r = gulpit(mbox, "next\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.said.empty() ? "" : may_stay + mbox + c.said + "\n");
    EXPECT_TRUE(same_bytes(read_file(mbox), c.kept + "next\r\n" + separator));
    EXPECT_TRUE(no_record(mbox));
    // The boot unit's settle, the names on standard input: the same.
    const std::string other = dir / "other";
    write_file(other, c.mailbox);
    set_undo_record(other, c.record(file_number(other)));
    const run_result s = run({GULPIT_PATH, "--settle", "-"}, other + "\n");
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, c.said.empty() ? "" : may_stay + other + c.said + "\n");
    EXPECT_TRUE(same_bytes(read_file(other), c.kept));
    EXPECT_TRUE(no_record(other));
  }
}

// A record of a layout this version does not know (a later version's,
// left by a downgrade) stops nothing and is left as it is, for the version
// that wrote it: the delivery takes the mail without a record of its own,
// --settle says so and leaves it, --check names it.
TEST(Gulpit, RecordsOfALaterLayoutAreLeftInPlace) {
  const std::string old = "old mail\r\n\r\n";
  for (const auto &[value, tag] : {std::pair{"gU9"s + std::string(60, '\x01'), "gU9"s},
                                   std::pair{"gulpit-undo 4 w 12 34\n"s, "gulpit-undo 4"s}}) {
    SCOPED_TRACE(tag);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    write_file(mbox, old);
    set_undo_record(mbox, value);
    const run_result r = gulpit(mbox, "next\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_bytes(read_file(mbox), old + "next\r\n" + separator));
    EXPECT_EQ(undo_record_of(mbox), value);
    const run_result settled = run({GULPIT_PATH, "--settle", mbox}, "");
    EXPECT_EQ(settled.status, 0);
    EXPECT_EQ(settled.out, "gulpit: " + mbox +
                               " holds an undo record of a later version's layout (" + tag +
                               "), left for that version to settle\n");
    EXPECT_EQ(undo_record_of(mbox), value);
    const run_result checked = run({GULPIT_PATH, "--check", mbox}, "");
    EXPECT_EQ(checked.status, 255);
    EXPECT_EQ(checked.out, "gulpit: " + mbox +
                               " holds an undo record of a later version's layout (" + tag +
                               "): left for that version's gulpit --settle\n");
    EXPECT_EQ(undo_record_of(mbox), value);
  }
}

// What --check may not change: every entry of a directory, with its
// bytes, undo record, mode and modification time.
std::string snapshot(const std::string &dir) {
  std::string s;
  for (const auto &e : std::filesystem::directory_iterator(fs_path(dir))) {
    const std::string path = e.path().string();
    s += path + " " + std::to_string(e.last_write_time().time_since_epoch().count());
    if (has_unix_modes()) s += " " + std::to_string(mode_of(path));
    if (e.is_regular_file()) {
      s += "\n" + read_file(path);
      s += "\nrecord " + undo_record_of(path);
    }
    s += "\n";
  }
  return s;
}

// --check says why a delivery could not take mail, in the delivery's own
// words with the system's reason, for every mailbox named (status 255),
// says nothing of one that takes mail (status 0), and changes nothing.
// The failures are made where root meets them too (a directory at the
// name, an immutable file), and as nobody where only permissions stop.
TEST(Gulpit, CheckSaysWhyAMailboxTakesNoMail) {
  temp_dir dir;
  const std::string old = "old mail\r\n\r\n";
  const std::string good = dir / "good", missing = dir / "missing";
  const std::string folder = dir / "folder", nowhere = dir / "none/box";
  write_file(good, old);
  std::filesystem::create_directory(fs_path(folder));
  const std::string before = snapshot(dir.path);
  const run_result ok = run({GULPIT_PATH, "--check", good, missing}, "");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.out, "");
  const run_result r = run({GULPIT_PATH, "--check", good, folder, nowhere}, "");
  EXPECT_EQ(r.status, 255);
  if (has_unix_modes()) {
    EXPECT_EQ(r.out, "gulpit: Can not append to " + folder + ": " + system_reason(EISDIR) + "\n" +
                         "gulpit: Can not append to " + nowhere +
                         ": it does not exist, and can not be created: " + system_reason(ENOENT) +
                         "\n");
  } else {
    // The system's own words (Windows refuses a directory as access denied).
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2U) << r.out;
    EXPECT_TRUE(lines[0].starts_with("gulpit: Can not append to " + folder + ": ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("gulpit: Can not append to " + nowhere +
                                     ": it does not exist, and can not be created: "))
        << lines[1];
  }
  EXPECT_EQ(snapshot(dir.path), before);

  const std::string frozen = dir / "frozen";
  write_file(frozen, old);
  if (set_immutable(frozen, true)) {
    const std::string frozen_before = snapshot(dir.path);
    const run_result f = run({GULPIT_PATH, "--check", frozen}, "");
    EXPECT_EQ(f.status, 255);
    EXPECT_EQ(f.out, "gulpit: Can not append to " + frozen + ": " + system_reason(EPERM) + "\n");
    EXPECT_EQ(snapshot(dir.path), frozen_before);
    // And a delivery refuses it with its own words.
    EXPECT_EQ(gulpit(frozen, "mail\n").out, "gulpit: Can not append to " + frozen + "\n");
    set_immutable(frozen, false);
  }

  if (!can_run_as_other_user()) return;  // permission bits stop only another user
  // As nobody: a mailbox of root's, one nobody may only read, a missing
  // one in a spool nobody may not write.
  temp_dir spool;
  set_mode(spool.path, 0755);
  set_mode(dir.path, 0755);
  const std::string roots = spool / "roots", readonly = spool / "readonly";
  write_file(roots, old);
  set_mode(roots, 0600);
  write_file(readonly, old);
  set_mode(readonly, 0444);
  const std::string spool_before = snapshot(spool.path);
  spawn_options nobody;
  nobody.as_other_user = true;
  const run_result n =
      run({GULPIT_PATH, "--check", roots, readonly, spool / "new", good}, "", nobody);
  EXPECT_EQ(n.status, 255);
  const std::string denied = system_reason(EACCES);
  EXPECT_EQ(n.out, "gulpit: Can not append to " + roots + ": " + denied + "\n" +
                       "gulpit: Can not append to " + readonly + ": " + denied + "\n" +
                       "gulpit: Can not append to " + (spool / "new") +
                       ": it does not exist, and can not be created: " + denied + "\n" +
                       "gulpit: Can not append to " + good + ": " + denied + "\n");
  EXPECT_EQ(snapshot(spool.path), spool_before);
}

// --check names what a killed delivery left, from which byte to which, and
// what the next run does with it, as the next delivery would judge it, and
// changes nothing; once settled, it says nothing.
TEST(Gulpit, CheckNamesWhatAKilledDeliveryLeft) {
  const std::string old = "old mail\r\n\r\n";
  const std::string notice = "From board: a notice the board appended\r\n\r\n";
  for (const bool board : {false, true}) {
    SCOPED_TRACE(board ? "the board's text after the part" : "the part at the end");
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    write_file(mbox, old);
    ASSERT_NO_FATAL_FAILURE(kill_a_delivery(mbox, old.size()));
    const auto part_end = size_of(mbox);
    if (board) write_file(mbox, read_file(mbox) + notice);
    const std::string before = snapshot(dir.path);
    const run_result r = run({GULPIT_PATH, "--check", mbox}, "");
    EXPECT_EQ(r.status, 255);
    const std::string part = "gulpit: " + mbox + " holds a killed delivery's part from byte " +
                             std::to_string(old.size()) + " to " + std::to_string(part_end);
    EXPECT_EQ(r.out, board ? part + ", then another program's text to byte " +
                                 std::to_string(part_end + notice.size()) +
                                 ": the next delivery or gulpit --settle moves that text down "
                                 "over the part\n"
                           : part + ": the next delivery or gulpit --settle cuts it off\n");
    EXPECT_EQ(snapshot(dir.path), before);
    ASSERT_EQ(run({GULPIT_PATH, "--settle", mbox}, "").status, 0);
    EXPECT_EQ(read_file(mbox), old + (board ? notice : ""));
    const run_result after = run({GULPIT_PATH, "--check", mbox}, "");
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, "");
  }
}

// Attributes of the same name that are not a record of this layout cut
// nothing: the mailbox ahead of each of them is 12 bytes long, so that a
// number misread from one would cut it.
TEST(Gulpit, ForeignUndoRecordsCutNothing) {
  for (const std::string &text : {
           "not a record\n"s,
           "gulpit-undo 1 2"s,                                // cut short: no line end
           "gulpit-undo 1 2 3"s,                              // the same, with an end
           "gulpit-undo 2 2\n"s,                              // another layout
           "gulpit-undo 1 -2\n"s,                             // no size
           "gulpit-undo 1 2 3 xyz\n"s,                        // no check
           "gulpit-undo 1 2 12 abc\n"s,                       // a check of 3 digits
           "gulpit-undo 1 2 12 0123456789abcdeX\n"s,          // junk inside the check
           "gulpit-undo 1 2 12 0123456789abcdef0\n"s,         // a check of 17 digits
           "gulpit-undo 1 2 12 0123456789abcdef"s,            // complete, cut short
           "gulpit-undo 1 2" + std::string(60, ' ') + "\n",   // padded past any record
           "gulpit-undo 1 5 3 0123456789abcdef\n"s,           // ends before it starts
           "gulpit-undo 1 2\nmore\n"s,                        // more than one line
           "gulpit-undo 1 2" + std::string(300, ' ') + "\n",  // longer than any record
       }) {
    SCOPED_TRACE(text);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    write_file(mbox, "old mail\r\n\r\n");
    set_undo_record(mbox, text);
    const run_result r = gulpit(mbox, "mail\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(mbox), "old mail\r\n\r\nmail\r\n" + separator);
  }
}

// Files beside the mailbox, under the name the record once had, are the
// user's: neither read, nor removed, nor changed.
TEST(Gulpit, FilesAtTheOldRecordNameAreLeftAlone) {
  const struct {
    const char *what;
    void (*make)(const std::string &file);
  } cases[] = {
      {"a directory", [](const std::string &f) { std::filesystem::create_directory(fs_path(f)); }},
      {"a link",
       [](const std::string &f) {
         // (Windows: no symbolic link a test can make; the directory stands in.)
         if (has_fifos_and_links()) std::filesystem::create_symlink("elsewhere", fs_path(f));
         else std::filesystem::create_directory(fs_path(f));
       }},
      {"a user's file", [](const std::string &f) { write_file(f, "my own notes\n"); }},
      {"a side file of the earlier layout",
       [](const std::string &f) { write_file(f, "gulpit-undo 1 0 0 0\n"); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    write_file(mbox, "old\r\n");
    c.make(mbox + ".gulpit-undo");
    const auto before = dir_contents(dir.path);
    const run_result r = gulpit(mbox, "mail\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    auto after = dir_contents(dir.path);
    EXPECT_EQ(after["mbox"], "old\r\nmail\r\n" + separator);
    after["mbox"] = "old\r\n";
    EXPECT_EQ(after, before);
    EXPECT_FALSE(exists(dir / "elsewhere"));
  }

  // A mailbox that bears such a name is a mailbox like any other.
  temp_dir dir;
  EXPECT_EQ(gulpit(dir / "box.gulpit-undo", "first\n").status, 0);
  EXPECT_EQ(gulpit(dir / "box", "second\n").status, 0);
  EXPECT_EQ(dir_contents(dir.path), (std::map<std::string, std::string>{
                                        {"box", "second\r\n" + separator},
                                        {"box.gulpit-undo", "first\r\n" + separator},
                                    }));
}

// The longest name a Linux file system takes: the record adds nothing to it.
TEST(Gulpit, TheLongestNamesTakeMail) {
  temp_dir dir;
  const std::string name(255, 'v');
  const std::string mbox = dir / name;
  write_file(mbox, "old\r\n");
  sys_handle feed;
  const child k = start_delivery(mbox, feed);
  kill_child(k);
  EXPECT_EQ(wait_child(k), killed_status);
  close_handle(feed);
  spawn_options opts;
  opts.cwd = dir.path;
  const run_result r = run({GULPIT_PATH, name}, "mail\n", opts);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(mbox), "old\r\nmail\r\n" + separator);
}

// The board removes the mailbox, or puts a new one in its place, while a
// delivery waits for the lock behind another: the message goes to the file
// the name leads to once the delivery holds the lock, never into the one
// that is gone.
TEST(Gulpit, MailboxReplacedWhileWaitingForTheLock) {
  if (!open_files_can_be_replaced())
    GTEST_SKIP() << "a file held open cannot be removed or replaced here";
  const struct {
    const char *what;
    const char *replacement;  // nullptr: removed
  } cases[] = {
      {"removed", nullptr},
      {"replaced", "the board's new mailbox\r\n\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    const std::string old = "old mail\r\n\r\n";
    write_file(mbox, old);
    // The old file stays reachable under a name of its own.
    std::filesystem::create_hard_link(fs_path(mbox), fs_path(dir / "gone"));
    std::optional<os::appender> other(std::in_place);
    ASSERT_FALSE(other->open(mbox.c_str()).failed());
    ASSERT_FALSE(other->begin().failed());
    const pipe_ends in = make_pipe();
    spawn_options opts;
    opts.stdin_handle = in.read;
    const child k = spawn({GULPIT_PATH, mbox}, opts);
    close_handle(in.read);
    write_all(in.write, "mail\n");
    close_handle(in.write);
    wait_until_blocked_on_lock(k);
    if (c.replacement != nullptr) {
      write_file(dir / "new", c.replacement);
      std::filesystem::rename(fs_path(dir / "new"), fs_path(mbox));
    } else {
      std::filesystem::remove(fs_path(mbox));
    }
    other.reset();
    EXPECT_EQ(wait_child(k), 0);
    EXPECT_EQ(read_file(mbox),
              std::string(c.replacement != nullptr ? c.replacement : "") + "mail\r\n" + separator);
    EXPECT_EQ(read_file(dir / "gone"), old);
  }
}

// A mailbox that its deliveries may write but not read (a 0222 mailbox, a
// group that may only append) takes mail as before, without a record: one
// cannot be read, and one left there by an earlier delivery is removed
// unread, so that it can never cut off this message later.
TEST(Gulpit, WriteOnlyMailboxTakesMailWithoutARecord) {
  if (!can_run_as_other_user())
    GTEST_SKIP() << "needs root, to run a delivery as a user whom permissions stop";
  for (const bool with_record : {false, true}) {
    SCOPED_TRACE(with_record ? "an earlier record on it" : "no record on it");
    temp_dir dir;
    set_mode(dir.path, 0777);
    const std::string mbox = dir / "mbox";
    write_file(mbox, "old mail\r\n\r\n");
    set_mode(mbox, 0222);
    if (with_record) set_undo_record(mbox, "gulpit-undo 1 0\n");  // would cut it all
    spawn_options opts;
    opts.as_other_user = true;
    const run_result r = gulpit(mbox, "mail\n", opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(mbox), "old mail\r\n\r\nmail\r\n" + separator);
    EXPECT_TRUE(no_record(mbox));
    // The owner's next delivery finds nothing to cut.
    EXPECT_EQ(gulpit(mbox, "next\n").status, 0);
    EXPECT_EQ(read_file(mbox), "old mail\r\n\r\nmail\r\n" + separator + "next\r\n" + separator);
  }
}

// A reader that may read the mailbox but not write it (a board in the
// mailbox's group, mode 0640): --read shows it without a killed delivery's
// part, another program's text after that part included, and changes
// nothing; the owner's settle then leaves the file as the reader saw it.
TEST(Gulpit, AReaderThatMayNotWriteSeesNoKilledPart) {
  for (const bool notice_after : {false, true}) {
    SCOPED_TRACE(notice_after ? "another program's text after the part" : "the part at the end");
    temp_dir dir;
    if (has_unix_modes()) set_mode(dir.path, 0755);
    const std::string mbox = dir / "mbox";
    const std::string old = "old mail\r\n\r\n";
    const std::string notice = notice_after ? "From board: a notice\r\n\r\n" : "";
    write_file(mbox, old);
    ASSERT_NO_FATAL_FAILURE(kill_a_delivery(mbox, old.size()));
    write_file(mbox, read_file(mbox) + notice);
    if (has_unix_modes()) set_mode(mbox, 0644);
    const std::string before = read_file(mbox);
    const std::string record = undo_record_of(mbox);
    ASSERT_NE(record, "");
    // What it writes, byte for byte (no text-mode reading of the output).
    spawn_options opts;
    opts.as_other_user = can_run_as_other_user();
    opts.stdout_path = dir / "shown";
    EXPECT_EQ(wait_child(spawn({GULPIT_PATH, "--read", mbox}, opts)), 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "shown"), old + notice));
    EXPECT_TRUE(same_bytes(read_file(mbox), before));
    EXPECT_EQ(undo_record_of(mbox), record);
    EXPECT_EQ(run({GULPIT_PATH, "--settle", mbox}).status, 0);
    EXPECT_TRUE(same_bytes(read_file(mbox), old + notice));
  }
  // A mailbox that is not there: one line, and nothing is created.
  temp_dir dir;
  const run_result r = run({GULPIT_PATH, "--read", dir / "none"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "gulpit: can not read " + (dir / "none") + ": " +
                       system_reason(error_not_found) + "\n");
  EXPECT_FALSE(exists(dir / "none"));
}

// --settle - settles every mailbox named on standard input, ended by line
// ends or NUL bytes, however many; a name that fails is said and the rest
// are settled all the same.
TEST(Gulpit, SettlingMailboxesNamedOnStandardInput) {
  temp_dir dir;
  const std::string old = "old mail\r\n\r\n";
  std::string names;
  for (const char *name : {"a.mbx", "b.mbx", "c.mbx"}) {
    write_file(dir / name, old);
    ASSERT_NO_FATAL_FAILURE(kill_a_delivery(dir / name, old.size()));
  }
  names = (dir / "a.mbx") + "\n" + (dir / "none.mbx") + std::string(1, '\0') + (dir / "b.mbx") +
          "\n\n" + (dir / "c.mbx");
  const run_result r = run({GULPIT_PATH, "--settle", "-"}, names);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "gulpit: Can not append to " + (dir / "none.mbx") + "\n");
  for (const char *name : {"a.mbx", "b.mbx", "c.mbx"}) {
    EXPECT_EQ(read_file(dir / name), old) << name;
    EXPECT_TRUE(no_record(dir / name));
  }
  EXPECT_FALSE(exists(dir / "none.mbx"));
  EXPECT_EQ(run({GULPIT_PATH, "--settle", "-"}, (dir / "a.mbx") + "\n").status, 0);
}

// A message whose first block is a single byte (a sender that writes one
// byte, then pauses): that block is written like any other.
TEST(Gulpit, AOneByteFirstBlockIsKept) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  const pipe_ends in = make_pipe();
  spawn_options opts;
  opts.stdin_handle = in.read;
  write_all(in.write, "a");
  const child k = spawn({GULPIT_PATH, mbox}, opts);
  close_handle(in.read);
  // Blocked on its input with "a" already sent: it has read "a" alone.
  wait_until_blocked_on_input(k);
  write_all(in.write, "b\n");
  close_handle(in.write);
  EXPECT_EQ(wait_child(k), 0);
  EXPECT_EQ(read_file(mbox), "ab\r\n" + separator);
}

TEST(Gulpit, ConcurrentDeliveriesNeverInterleave) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  constexpr int count = 16;
  std::vector<std::string> stored(count);
  std::vector<child> children;
  std::vector<sys_handle> inputs;
  for (int k = 0; k < count; ++k) {
    const std::string m = numbered_message(k, (1 << 20) + k * 1000);
    stored[k] = dos_text_model(m) + separator;
    write_file(dir / ("in" + std::to_string(k)), m);
    inputs.push_back(open_for_reading(dir / ("in" + std::to_string(k))));
  }
  for (int k = 0; k < count; ++k) {
    spawn_options opts;
    opts.stdin_handle = inputs[k];
    children.push_back(spawn({GULPIT_PATH, mbox}, opts));
  }
  for (int k = 0; k < count; ++k) {
    EXPECT_EQ(wait_child(children[k]), 0);
    close_handle(inputs[k]);
  }
  // The mailbox is the 16 whole deliveries, one after another, each once.
  const std::string box = read_file(mbox);
  std::vector<bool> seen(count);
  std::size_t at = 0;
  for (int n = 0; n < count; ++n) {
    ASSERT_EQ(box.compare(at, 8, "message "), 0) << "at byte " << at;
    const int k = std::stoi(box.substr(at + 8, 3));
    ASSERT_FALSE(seen[k]);
    seen[k] = true;
    ASSERT_TRUE(same_bytes(box.substr(at, stored[k].size()), stored[k])) << "delivery " << k;
    at += stored[k].size();
  }
  EXPECT_EQ(at, box.size());
}

// The complete record of `m` written from `start`, as a delivery leaves it.
std::string complete_record(std::size_t start, const std::string &m) {
  os::undo::fingerprint f;
  f.add(m.data(), m.size());
  return os::undo::text_of(
      {static_cast<std::int64_t>(start), static_cast<std::int64_t>(start + m.size()), f.value()});
}

// strace, for the cases that watch the real system calls: CI must have it;
// elsewhere they skip without it.
const char *const strace_path = "/usr/bin/strace";
bool have_strace() {
#ifdef _WIN32
  return false;
#else
  if (std::filesystem::exists(strace_path)) return true;
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << "CI needs strace for this case";
  return false;
#endif
}

// gulpit under strace, writing the calls named in `trace` to `log` (with
// the files behind the descriptors), and the further strace options.
std::vector<std::string> straced(const std::string &log, const std::string &trace,
                                 const std::vector<std::string> &more, const std::string &mbox) {
  // LeakSanitizer cannot work under ptrace (the sanitizer builds).
  std::vector<std::string> argv = {
      "/usr/bin/env",  "ASAN_OPTIONS=detect_leaks=0", strace_path, "-qq", "-y", "-o", log, "-e",
      "trace=" + trace};
  // Signals are not shown: the guardian's end comes as a SIGCHLD line.
  argv.insert(argv.end(), {"-e", "signal=none"});
  argv.insert(argv.end(), more.begin(), more.end());
  argv.insert(argv.end(), {GULPIT_PATH, mbox});
  return argv;
}

// The calls in a strace log on the file `path` (by its canonical name), as
// "call" each, in order.
std::vector<std::string> calls_on(const std::string &log, const std::string &path) {
  const std::string shown = "<" + std::filesystem::canonical(fs_path(path)).string() + ">";
  std::vector<std::string> calls;
  for (const auto &line : lines_of(read_file(log))) {
    const auto paren = line.find('(');
    const auto fd_end = line.find_first_of(",)", paren);
    if (paren == std::string::npos || fd_end == std::string::npos) continue;
    if (line.substr(paren + 1, fd_end - paren - 1).ends_with(shown))
      calls.push_back(line.substr(0, paren));
  }
  return calls;
}

// The lock is held from before the first byte to the commit, whatever the
// delivery reads meanwhile: also once it has read back the message of a
// complete record (a second descriptor, opened for that and closed again,
// would take a classic fcntl lock with it), and where the system knows only
// the classic lock (shown by strace failing the first lock call with EINVAL,
// as a kernel without open-file-description locks does).
TEST(Gulpit, TheLockIsHeldThroughTheWholeDelivery) {
  if (!can_see_file_locks()) GTEST_SKIP() << "a lock cannot be tested here without taking it";
  const std::string old = "old mail\r\n\r\n";
  const std::string earlier = dos_text_model(numbered_message(2, 20000)) + separator;
  for (const bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "the classic lock" : "the lock");
    if (classic && !have_strace()) continue;
    temp_dir dir, io;
    const std::string mbox = dir / "mbox";
    write_file(mbox, old + earlier);
    set_undo_record(mbox, complete_record(old.size(), earlier));
    const std::string log = io / "trace";
    const std::vector<std::string> argv =
        classic ? straced(log, "fcntl", {"-e", "inject=fcntl:error=EINVAL:when=1"}, mbox)
                : std::vector<std::string>{GULPIT_PATH, mbox};
    sys_handle feed;
    const child c = start_delivery(argv, mbox, feed);
    EXPECT_TRUE(write_lock_would_wait(mbox)) << "the lock went mid-message";
    close_handle(feed);
    EXPECT_EQ(wait_child(c), 0);
    EXPECT_FALSE(write_lock_would_wait(mbox));
    EXPECT_TRUE(same_bytes(read_file(mbox), old + earlier + started_message()));
    if (classic) {
      const std::vector<std::string> lines = lines_of(read_file(log));
      ASSERT_GE(lines.size(), 2U);
      EXPECT_TRUE(lines[0].find("F_OFD_SETLK,") != std::string::npos &&
                  lines[0].find("INJECTED") != std::string::npos)
          << lines[0];
      EXPECT_TRUE(lines[1].find("F_SETLK,") != std::string::npos && lines[1].ends_with("= 0"))
          << lines[1];
    }
  }
}

// A program that appends without the lock after the delivery took it and
// before its first write: the message lands after that text, where the
// file's size under the lock said it would not. Through FUSE that is taken
// for a stale size (another host's append not yet seen) and the delivery
// stops; on a local file system, whose sizes are never stale, it goes on.
TEST(Gulpit, TextAppendedWithoutTheLockBeforeTheFirstWrite) {
  if (!can_see_file_locks()) GTEST_SKIP() << "a lock cannot be tested here without taking it";
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  temp_dir dir, io;
  const std::string mbox = dir / "mbox";
  const std::string old = "old mail\r\n\r\n";
  const std::string foreign = "a line of a program that takes no lock\r\n";
  write_file(mbox, old);
  write_file(io / "in", "mail\n");
  spawn_options opts;
  opts.stdin_handle = open_for_reading(io / "in");
  opts.stdout_path = io / "out";
  const std::string trace = io / "trace";
  // The message is read before the lock, and the first write follows the
  // lock at once: the delivery is stopped at its first state, set just
  // before that write, with the lock held.
  const child c =
      spawn(straced(io / "trace", "fsetxattr", {"-e", "inject=fsetxattr:signal=STOP:when=1"}, mbox),
            opts);
  // Stopped (a traced program stops at each call too) once strace has
  // shown the first state set: the stop then is the injected one.
  const auto stopped = [&c, &trace] {
    if (!exists(trace) || read_file(trace).find("fsetxattr(") == std::string::npos) return 0;
    std::ifstream kids("/proc/" + std::to_string(c.id) + "/task/" + std::to_string(c.id) +
                       "/children");
    int pid = 0;
    if (!(kids >> pid)) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string number, comm, state;
    return stat >> number >> comm >> state && (state == "T" || state == "t") ? pid : 0;
  };
  int held = 0;
  for (int i = 0; i < 2000 && (held = stopped()) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(held, 0) << "the delivery never stopped at its first state";
  EXPECT_TRUE(write_lock_would_wait(mbox)) << "the delivery holds no lock";
  {
    std::ofstream out(mbox, std::ios::binary | std::ios::app);
    out << foreign;
  }
#ifndef _WIN32
  ASSERT_EQ(::kill(held, SIGCONT), 0);
#endif
  EXPECT_EQ(wait_child(c), 0);
  close_handle(opts.stdin_handle);
  EXPECT_EQ(read_file(io / "out"), "");
  EXPECT_EQ(read_file(mbox), old + foreign + "mail\r\n" + separator);
}

// The order of the syncs at the real system calls: a delivery interrupted
// by a signal and one rolled back after a failed write cut the mailbox
// back, sync it, and only then remove the record; a delivery that keeps the
// message of a first delivery into a new mailbox, killed at its sync,
// syncs the directory before the record goes.
TEST(Gulpit, TheOrderOfTheSyncsAtTheSystemCalls) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers check memory by writing it to a pipe of their own, so
  // the writes counted here are not the program's.
  GTEST_SKIP() << "the sanitizers' own writes take the write numbers counted here";
#endif
  const std::string old = "old mail\r\n\r\n";
  // The signal's handler cuts at once; a rollback first sets the state
  // that claims the bytes it cuts and cuts to the page's end, the cut
  // going to a size inside a page (should the file system refuse it
  // half-way).
  const struct {
    const char *what;
    const char *inject;
    int status;
    std::vector<std::string> cut;
  } cases[] = {
      {"SIGTERM at the second write",
       "inject=write:signal=TERM:when=2",
       255,
       {"ftruncate", "fsync", "fremovexattr"}},
      {"the second write failing",
       "inject=write:error=ENOSPC:when=2",
       255,
       {"fsync", "ftruncate", "fsync", "ftruncate", "fsync", "fremovexattr"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir, io;
    const std::string mbox = dir / "mbox";
    write_file(mbox, old);
    // Longer than is read before the lock: written in more than one write.
    write_file(io / "in", numbered_message(1, held_bytes));
    spawn_options opts;
    opts.stdin_handle = open_for_reading(io / "in");
    const std::string log = io / "trace";
    EXPECT_EQ(wait_child(spawn(straced(log, "write,fdatasync,ftruncate,fsync,fremovexattr",
                                       {"-e", c.inject}, mbox),
                               opts)),
              c.status);
    close_handle(opts.stdin_handle);
    EXPECT_EQ(read_file(mbox), old);
    // Each write appends, with no sync between them; then the cut, its
    // sync, the record's removal.
    std::vector<std::string> want = {"write", "write"};
    want.insert(want.end(), c.cut.begin(), c.cut.end());
    EXPECT_EQ(calls_on(log, mbox), want);
  }

  temp_dir dir, io;
  const std::string mbox = dir / "mbox";
  write_file(io / "first", "first\n");
  write_file(io / "second", "second\n");
  const std::string log = io / "trace";
  for (const char *input : {"first", "second"}) {
    spawn_options opts;
    opts.stdin_handle = open_for_reading(io / input);
    const bool first = input == std::string("first");
    const std::vector<std::string> more =
        first ? std::vector<std::string>{"-e", "inject=fsync:signal=KILL:when=1"}
              : std::vector<std::string>{};
    EXPECT_EQ(wait_child(spawn(straced(log, "fsync,fremovexattr", more, mbox), opts)),
              first ? killed_status : 0);
    close_handle(opts.stdin_handle);
  }
  EXPECT_EQ(read_file(mbox), "first\r\n" + separator + "second\r\n" + separator);
  // The killed message kept: the mailbox synced, its directory synced, the
  // record removed; then the new message's own sync and removal.
  std::vector<std::string> seen;
  const std::string in_dir = "<" + std::filesystem::canonical(fs_path(dir.path)).string() + ">";
  for (const auto &line : lines_of(read_file(log)))
    seen.push_back(line.substr(0, line.find('(')) +
                   (line.find(in_dir + ")") != std::string::npos ? " dir" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"fsync", "fsync dir", "fremovexattr", "fsync",
                                            "fremovexattr"}));
}

// A signal that comes before the lock is held, while the mailbox is being
// opened for the delivery (an open that waits for another program's lease
// can take a while), is answered like one during the lock's wait: one line
// and status 255, never the signal's own end without a word.
TEST(Gulpit, ASignalAtTheDeliverysOpenIsReported) {
  if (!have_strace()) GTEST_SKIP() << "needs strace";
  temp_dir dir, io;
  const std::string mbox = dir / "mbox";
  write_file(mbox, "old mail\r\n\r\n");
  write_file(io / "in", "mail\n");
  spawn_options opts;
  opts.stdin_handle = open_for_reading(io / "in");
  opts.stdout_path = io / "out";
  // The delivery's open, which is also the check that the mailbox takes
  // mail: the only open of the mailbox.
  std::vector<std::string> argv =
      straced(io / "trace", "openat", {"-P", mbox, "-e", "inject=openat:signal=TERM:when=1"}, mbox);
  EXPECT_EQ(wait_child(spawn(argv, opts)), 255);
  close_handle(opts.stdin_handle);
  EXPECT_EQ(read_file(io / "out"),
            "gulpit: gave up waiting for the lock on " + mbox + ", nothing written\n");
  EXPECT_EQ(read_file(mbox), "old mail\r\n\r\n");
}

// A FIFO as the mailbox. One that nobody reads is refused at once, like any
// file that does not open for appending, with its input unread: an open
// that waited for a reader would wait for ever, and before gulpit could
// answer a signal. One that is read gets the message, however long, as a
// pipe takes it.
TEST(Gulpit, AFifoAsTheMailbox) {
  if (!has_fifos_and_links()) GTEST_SKIP() << "no FIFOs a test can make here";
  temp_dir dir;
  const std::string fifo = dir / "fifo";
  make_fifo(fifo);
  write_file(dir / "message", "mail\n");
  spawn_options opts;
  opts.stdin_handle = open_for_reading(dir / "message");
  opts.stdout_path = dir / "out";
  const child c = spawn({GULPIT_PATH, fifo}, opts);
  for (int i = 0; i < 1000 && still_running(c); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (still_running(c)) {
    kill_child(c);
    (void)wait_child(c);
    FAIL() << "gulpit waits for a reader of the FIFO";
  }
  EXPECT_EQ(wait_child(c), 255);
  EXPECT_EQ(read_file(dir / "out"), "gulpit: Can not append to " + fifo + "\n");
  EXPECT_EQ(read_offset(opts.stdin_handle), 0) << "standard input was read";
  close_handle(opts.stdin_handle);

  const std::string m = numbered_message(1, 300000);  // more than a pipe holds
  const std::string stored = dos_text_model(m) + separator;
  const sys_handle reader = open_fifo_both_ends(fifo);
  std::string got;
  std::thread drain([&] {
    try {
      got = read_exactly(reader, stored.size());
    } catch (const std::exception &) {
      got = "(ended early)";
    }
  });
  const run_result r = gulpit(fifo, m);
  drain.join();
  close_handle(reader);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(same_bytes(got, stored));
}

// A spool its deliverers may write and search but not read (0333, or 1733
// with the sticky bit): the directory does not open for its sync, and a
// new mailbox, or one emptied since, still takes mail, its name put on the
// disk by a sync of the whole file system.
TEST(Gulpit, ASpoolThatMayNotBeReadTakesMail) {
  if (!can_run_as_other_user())
    GTEST_SKIP() << "needs root, to run a delivery as a user whom permissions stop";
  for (const unsigned mode : {0333U, 01733U}) {
    SCOPED_TRACE(mode);
    temp_dir dir;
    set_mode(dir.path, 0711);
    const std::string spool = dir / "spool";
    std::filesystem::create_directory(fs_path(spool));
    set_mode(spool, mode);
    const std::string mbox = spool + "/mbox";
    spawn_options opts;
    opts.as_other_user = true;
    run_result r = gulpit(mbox, "first\n", opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::filesystem::resize_file(fs_path(mbox), 0);  // read by the board
    r = gulpit(mbox, "second\n", opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(mbox), "second\r\n" + separator);
  }
}

// An append-only mailbox cannot be cut back. One whose record asks for a
// cut takes no mail until the attribute is cleared, with a line that says
// why: mail taken meanwhile would be cut off with the part the unfinished
// delivery left. One whose record keeps its message, or that has none,
// takes mail: such a record keeps its message whenever it is judged.
TEST(Gulpit, AnAppendOnlyMailboxWithARecord) {
  const std::string old = "old mail\r\n\r\n";
  const std::string earlier = "an earlier message\r\n" + separator;
  enum record_t { none, under_way, complete };
  const struct {
    const char *what;
    record_t record;
    bool delivered;
    std::string after;  // what the next message follows, the attribute cleared
  } cases[] = {
      {"no record", none, true, old + earlier + "mail\r\n" + separator},
      {"a record under way", under_way, false, old},
      {"a complete record, its message intact", complete, true,
       old + earlier + "mail\r\n" + separator},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    write_file(mbox, old + earlier);
    const auto start = static_cast<std::int64_t>(old.size());
    const std::string record =
        c.record == none ? "" : stage_of(mbox, c.record == complete, start, start, earlier);
    if (!record.empty()) set_undo_record(mbox, record);
    if (!set_append_only(mbox, true)) GTEST_SKIP() << "no append-only files on " << dir.path;
    struct cleared {
      std::string path;
      ~cleared() { set_append_only(path, false); }
    } clear_at_end{mbox};
    const run_result r = gulpit(mbox, "mail\n");
    EXPECT_EQ(r.status, c.delivered ? 0 : 255);
    if (c.delivered) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(read_file(mbox), old + earlier + "mail\r\n" + separator);
    } else {
      EXPECT_EQ(r.out, "gulpit: can not use the undo record of " + mbox +
                           ": the mailbox is append-only; clear that, and the next delivery "
                           "cuts off what an unfinished one left\n");
      EXPECT_EQ(read_file(mbox), old + earlier);
    }
    EXPECT_EQ(undo_record_of(mbox), record);
    ASSERT_TRUE(set_append_only(mbox, false));
    EXPECT_EQ(gulpit(mbox, "next\n").status, 0);
    EXPECT_TRUE(same_bytes(read_file(mbox), c.after + "next\r\n" + separator));
    EXPECT_TRUE(no_record(mbox));
  }
}

}  // namespace
