// End-to-end runs of the built gulpit: deliveries, refusals, and real
// faults (a file-size limit, /dev/full, a full disk, an interrupt,
// concurrent deliveries).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace std::string_literals;

#include "dos_text_model.h"
#include "helpers.h"

namespace {

const std::string separator = "\r\n\r\n";

// A message of about `bytes` bytes in lines of about 70 characters, LF ended,
// every line naming the message.
std::string message(int id, std::size_t bytes) {
  std::string m;
  for (int line = 0; m.size() < bytes; ++line) {
    m += "message " + std::to_string(id) + " line " + std::to_string(line) +
         " the quick brown fox jumps over the lazy dog\n";
  }
  return m;
}

run_result gulpit(const std::string &mbox, const std::string &input, spawn_options opts = {}) {
  return run({GULPIT_PATH, mbox}, input, opts);
}

TEST(Gulpit, WithoutArgumentPrintsUsage) {
  temp_dir dir;
  spawn_options opts;
  opts.cwd = dir.path;
  const run_result r = run({GULPIT_PATH}, "mail", opts);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "usage: gulpit FILENAME\n"
                   "       will append incomming mail into file FILENAME\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(Gulpit, HelpAndVersionTouchNothing) {
  const std::string usage_text =
      "usage: gulpit FILENAME\n       will append incomming mail into file FILENAME\n";
  for (const auto &[arg, out] : {std::pair{"--help", usage_text}, {"--version", "gulpit 0.1\n"}}) {
    temp_dir dir;
    spawn_options opts;
    opts.cwd = dir.path;
    const run_result r = run({GULPIT_PATH, arg}, "mail\n", opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
  }
  // A mailbox named --help is reached as ./--help.
  temp_dir dir;
  spawn_options opts;
  opts.cwd = dir.path;
  EXPECT_EQ(run({GULPIT_PATH, "./--help"}, "mail\n", opts).status, 0);
  EXPECT_EQ(read_file(dir / "--help"), "mail\r\n" + separator);
}

TEST(Gulpit, Deliveries) {
  const std::string big = message(1, 3 << 20) + "CR\rCR CR LF\r\r\nNUL\0done"s;
  const struct {
    const char *what;
    const char *existing;  // nullptr: no mailbox yet
    std::string input, stored;
  } cases[] = {
      {"new mailbox", nullptr, "Subject: hi\n\nbody\n", "Subject: hi\r\n\r\nbody\r\n" + separator},
      {"empty message", nullptr, "", separator},
      {"no final line end", nullptr, "last", "last" + separator},
      {"Ctrl-Z already at the end stays", "old\r\n\x1a", "hi\r\n", "old\r\n\x1ahi\r\n" + separator},
      {"Ctrl-Z in the message ends it", "old\r\n", "kept\n\x1agone\n", "old\r\nkept\r\n" + separator},
      {"several megabytes", "old\r\n", big, "old\r\n" + dos_text_model(big) + separator},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    if (c.existing) {
      write_file(mbox, c.existing);
      if (has_unix_modes()) set_mode(mbox, 0644);
    }
    const run_result r = gulpit(mbox, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(mbox), c.stored);
    // Mail is private: a new mailbox is its owner's alone; an old one keeps
    // its mode. (On Windows a DACL does this, which wine cannot show.)
    if (has_unix_modes()) {
      EXPECT_EQ(mode_of(mbox), c.existing ? 0644u : 0600u);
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
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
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
  EXPECT_EQ(r.out, "gulpit: can not read the message for " + mbox + ": " + system_reason(code) + "\n");
  EXPECT_EQ(read_file(mbox), "old\r\n");
}

TEST(Gulpit, FileSizeLimitMidMessageCutsBackToTheOldSize) {
  if (!can_limit_file_size())
    GTEST_SKIP() << "no per-process file-size limit here; FullDiskMidMessageCutsBack stands in";
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  const std::string old = "old mail\r\n\r\n";
  write_file(mbox, old);
  spawn_options opts;
  opts.fsize_limit = old.size() + 300000;
  const run_result r = gulpit(mbox, message(1, 1 << 20), opts);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "gulpit: can not write to " + mbox + ": " + system_reason(EFBIG) + "\n");
  EXPECT_EQ(read_file(mbox), old);

  // The same with nobody left to read standard output: the report cannot
  // be written, but the delivery still fails cleanly instead of dying.
  const pipe_ends out = make_pipe();
  close_handle(out.read);
  opts.stdout_handle = out.write;
  EXPECT_EQ(gulpit(mbox, message(1, 1 << 20), opts).status, 255);
  close_handle(out.write);
  EXPECT_EQ(read_file(mbox), old);
}

TEST(Gulpit, FullDeviceIsAFailure) {
  int code = 0;
  const std::string device = full_device(code);
  if (device.empty()) GTEST_SKIP() << "no always-full device here; FullDiskMidMessageCutsBack stands in";
  const run_result r = gulpit(device, "mail\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "gulpit: can not write to " + device + ": " + system_reason(code) + "\n");
}

// A mailbox on a small file system that the message overflows: the write
// fails midway and the mailbox is cut back. Also with nobody reading
// standard output.
TEST(Gulpit, FullDiskMidMessageCutsBack) {
  const std::string disk = small_disk_dir();
  if (disk.empty()) GTEST_SKIP() << "no small file system mounted for this test (MAILTOOLS_SMALL_DISK)";
  temp_dir scratch;
  const std::string mbox = disk + "/mbox-" + std::filesystem::path(scratch.path).filename().string();
  const std::string old = "old mail\r\n\r\n";
  write_file(mbox, old);
  const int code = error_disk_full;
  const std::uintmax_t room = std::filesystem::space(fs_path(disk)).available;
  const run_result r = gulpit(mbox, message(1, 2 * room + (1 << 20)));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "gulpit: can not write to " + mbox + ": " + system_reason(code) + "\n");
  EXPECT_EQ(read_file(mbox), old);

  const pipe_ends out = make_pipe();
  close_handle(out.read);
  spawn_options opts;
  opts.stdout_handle = out.write;
  EXPECT_EQ(gulpit(mbox, message(1, 2 * room + (1 << 20)), opts).status, 255);
  close_handle(out.write);
  EXPECT_EQ(read_file(mbox), old);
  std::filesystem::remove(fs_path(mbox));
}

TEST(Gulpit, ClosedStandardOutputDoesNotStopADelivery) {
  temp_dir dir;
  spawn_options opts;
  opts.close_stdout = true;
  EXPECT_EQ(gulpit(dir / "mbox", "mail\n", opts).status, 0);
  EXPECT_EQ(read_file(dir / "mbox"), "mail\r\n" + separator);
}

TEST(Gulpit, TerminatedMidDeliveryLeavesTheOldSize) {
  for (const interruption &how : interruptions()) {
    SCOPED_TRACE(how.name);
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
    write_all(in.write, message(1, 100000));
    // Wait until part of the message is in the mailbox, then interrupt.
    for (int i = 0; i < 500 && std::filesystem::file_size(fs_path(mbox)) == old.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(std::filesystem::file_size(fs_path(mbox)), old.size());
    interrupt(c, how);
    EXPECT_EQ(wait_child(c), 255);
    close_handle(in.write);
    EXPECT_EQ(read_file(mbox), old);
    EXPECT_EQ(text_output(read_file(dir / "out")),
              "gulpit: delivery to " + mbox + " interrupted, mailbox left as it was\n");
  }
}

TEST(Gulpit, ConcurrentDeliveriesNeverInterleave) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  constexpr int count = 16;
  std::vector<std::string> stored(count);
  std::vector<child> children;
  std::vector<sys_handle> inputs;
  for (int k = 0; k < count; ++k) {
    const std::string m = message(k, (1 << 20) + k * 1000);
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
    ASSERT_EQ(box.compare(at, stored[k].size(), stored[k]), 0) << "delivery " << k;
    at += stored[k].size();
  }
  EXPECT_EQ(at, box.size());
}

}  // namespace
