// End-to-end runs of the built gulpit: deliveries, refusals, and real
// faults (a file-size limit, /dev/full, a signal, concurrent deliveries).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX kill
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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

run_result gulpit(const std::string &mbox, const std::string &input,
                  const spawn_options &opts = {}) {
  return run({GULPIT_PATH, mbox}, input, opts);
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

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
      chmod(mbox.c_str(), 0644);
    }
    const run_result r = gulpit(mbox, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(mbox), c.stored);
    // Mail is private: a new mailbox is its owner's alone; an old one keeps its mode.
    EXPECT_EQ(mode_of(mbox), c.existing ? 0644U : 0600U);
  }
}

TEST(Gulpit, RefusesWhatCannotBeAppendedToWithoutReadingInput) {
  temp_dir dir;
  std::filesystem::create_directory(dir / "folder");
  write_file(dir / "message", "mail\n");
  for (const std::string &name : {dir / "folder", dir / "missing/mbox"}) {
    SCOPED_TRACE(name);
    const int in = open((dir / "message").c_str(), O_RDONLY);
    spawn_options opts;
    opts.stdin_fd = in;
    const run_result r = gulpit(name, "", opts);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "gulpit: Can not append to " + name + "\n");
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 0) << "standard input was read";
    close(in);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(Gulpit, UnreadableInputLeavesTheMailboxAsItWas) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  write_file(mbox, "old\r\n");
  const int in = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);  // read() fails: EISDIR
  spawn_options opts;
  opts.stdin_fd = in;
  const run_result r = gulpit(mbox, "", opts);
  close(in);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "gulpit: can not read the message for " + mbox + ": " + std::strerror(EISDIR) + "\n");
  EXPECT_EQ(read_file(mbox), "old\r\n");
}

TEST(Gulpit, FileSizeLimitMidMessageCutsBackToTheOldSize) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  const std::string old = "old mail\r\n\r\n";
  write_file(mbox, old);
  spawn_options opts;
  opts.fsize_limit = old.size() + 300000;
  const run_result r = gulpit(mbox, message(1, 1 << 20), opts);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "gulpit: can not write to " + mbox + ": " + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(read_file(mbox), old);

  // The same with nobody left to read standard output: the report cannot
  // be written, but the delivery still fails cleanly instead of dying.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);
  opts.stdout_fd = out[1];
  EXPECT_EQ(gulpit(mbox, message(1, 1 << 20), opts).status, 255);
  close(out[1]);
  EXPECT_EQ(read_file(mbox), old);
}

TEST(Gulpit, FullDeviceIsAFailure) {
  const run_result r = gulpit("/dev/full", "mail\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "gulpit: can not write to /dev/full: " + std::string(std::strerror(ENOSPC)) + "\n");
}

TEST(Gulpit, ClosedStandardOutputDoesNotStopADelivery) {
  temp_dir dir;
  spawn_options opts;
  opts.close_stdout = true;
  EXPECT_EQ(gulpit(dir / "mbox", "mail\n", opts).status, 0);
  EXPECT_EQ(read_file(dir / "mbox"), "mail\r\n" + separator);
}

TEST(Gulpit, TerminatedMidDeliveryLeavesTheOldSize) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    const std::string old = "old mail\r\n\r\n";
    write_file(mbox, old);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    spawn_options opts;
    opts.stdin_fd = in[0];
    opts.stdout_path = dir / "out";
    const pid_t pid = spawn({GULPIT_PATH, mbox}, opts);
    close(in[0]);
    const std::string part = message(1, 100000);
    ASSERT_EQ(write(in[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
    // Wait until part of the message is in the mailbox, then interrupt.
    for (int i = 0; i < 500 && std::filesystem::file_size(mbox) == old.size(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(std::filesystem::file_size(mbox), old.size());
    kill(pid, sig);
    EXPECT_EQ(wait_child(pid), 255);
    close(in[1]);
    EXPECT_EQ(read_file(mbox), old);
    EXPECT_EQ(read_file(dir / "out"),
              "gulpit: delivery to " + mbox + " interrupted, mailbox left as it was\n");
  }
}

TEST(Gulpit, ConcurrentDeliveriesNeverInterleave) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  constexpr int count = 16;
  std::vector<std::string> stored(count);
  std::vector<pid_t> pids;
  std::vector<int> inputs;
  for (int k = 0; k < count; ++k) {
    const std::string m = message(k, (1 << 20) + k * 1000);
    stored[k] = dos_text_model(m) + separator;
    write_file(dir / ("in" + std::to_string(k)), m);
    inputs.push_back(open((dir / ("in" + std::to_string(k))).c_str(), O_RDONLY));
  }
  for (int k = 0; k < count; ++k) {
    spawn_options opts;
    opts.stdin_fd = inputs[k];
    pids.push_back(spawn({GULPIT_PATH, mbox}, opts));
  }
  for (int k = 0; k < count; ++k) {
    EXPECT_EQ(wait_child(pids[k]), 0);
    close(inputs[k]);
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
