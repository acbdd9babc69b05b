// End-to-end runs of the built gulpit: deliveries, refusals, and real
// faults (a file-size limit, /dev/full, a signal, concurrent deliveries).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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
  EXPECT_EQ(r.out, "usage: gulpit FILENAME\n"
                   "       will append incomming mail into file FILENAME\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

const std::string usage_text =
    "usage: gulpit FILENAME\n       will append incomming mail into file FILENAME\n";

TEST(Gulpit, ArgumentsFollowTheUtilityConventions) {
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string mailbox;  // the file that receives the message; empty: none
  } cases[] = {
      {{"--help"}, usage_text, 0, ""},
      {{"--version"}, "gulpit 0.1\n", 0, ""},
      {{"--help", "box"}, usage_text, 0, ""},
      {{"--version", "box"}, "gulpit 0.1\n", 0, ""},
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
      EXPECT_EQ(dir_contents(dir.path), (std::map<std::string, std::string>{
                                            {c.mailbox, "mail\r\n" + separator}}));
    }
  }
}

TEST(Gulpit, PrintingRequestsFailWhenTheTextIsLost) {
  for (const char *request : {"--help", "--version"}) {
    SCOPED_TRACE(request);
    spawn_options opts;
    opts.stdout_path = "/dev/full";
    EXPECT_EQ(wait_child(spawn({GULPIT_PATH, request}, opts)), 255);
  }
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
      chmod(mbox.c_str(), 0644);
    }
    const run_result r = gulpit(mbox, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(same_bytes(read_file(mbox), c.stored));
    // Mail is private: a new mailbox is its owner's alone; an old one keeps its mode.
    EXPECT_EQ(mode_of(mbox), c.existing ? 0644u : 0600u);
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
  EXPECT_EQ(r.out, "gulpit: can not read the message for " + mbox + ": " + std::strerror(EISDIR) + "\n");
  EXPECT_EQ(read_file(mbox), "old\r\n");
}

TEST(Gulpit, FileSizeLimitCutsBackToTheOldSize) {
  const std::string big = message(1, 1 << 20);  // several blocks
  const std::string small = message(2, 50000);  // one block: a single final write
  const struct {
    const char *what;
    const char *old;  // nullptr: no mailbox yet
    const std::string &input;
    std::size_t room;  // bytes the limit leaves after the old mailbox
  } cases[] = {
      {"several blocks into a mailbox with mail", "old mail\r\n\r\n", big, 300000},
      {"several blocks into an empty mailbox", "", big, 300000},
      {"several blocks into a new mailbox", nullptr, big, 300000},
      {"the final write only partly fits", "old mail\r\n\r\n", small, 20000},
      {"the final write only partly fits an empty mailbox", "", small, 20000},
      {"only the separator does not fit", "old mail\r\n\r\n", small,
       dos_text_model(small).size() + 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    const std::string old = c.old ? c.old : "";
    if (c.old) write_file(mbox, old);
    spawn_options opts;
    opts.fsize_limit = old.size() + c.room;
    const run_result r = gulpit(mbox, c.input, opts);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "gulpit: can not write to " + mbox + ": " + std::strerror(EFBIG) + "\n");
    EXPECT_TRUE(same_bytes(read_file(mbox), old));
    EXPECT_FALSE(std::filesystem::exists(mbox + ".gulpit-undo"));
  }

  // The same with nobody left to read standard output: the report cannot
  // be written, but the delivery still fails cleanly instead of dying.
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  const std::string old = "old mail\r\n\r\n";
  write_file(mbox, old);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);
  spawn_options opts;
  opts.fsize_limit = old.size() + 300000;
  opts.stdout_fd = out[1];
  EXPECT_EQ(gulpit(mbox, big, opts).status, 255);
  close(out[1]);
  EXPECT_TRUE(same_bytes(read_file(mbox), old));
}

TEST(Gulpit, ReadsTheWholeInputPastACtrlZ) {
  // A sender whose pipe is left unread past the Ctrl-Z would see its write
  // fail and might send the message again.
  temp_dir dir;
  const std::string input = "kept\n\x1a" + message(1, 1 << 20);
  write_file(dir / "in", input);
  const int in = open((dir / "in").c_str(), O_RDONLY);
  spawn_options opts;
  opts.stdin_fd = in;
  EXPECT_EQ(gulpit(dir / "mbox", "", opts).status, 0);
  EXPECT_EQ(lseek(in, 0, SEEK_CUR), static_cast<off_t>(input.size()));
  close(in);
  EXPECT_EQ(read_file(dir / "mbox"), "kept\r\n" + separator);
}

TEST(Gulpit, FullDeviceIsAFailure) {
  const run_result r = gulpit("/dev/full", "mail\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "gulpit: can not write to /dev/full: " + std::string(std::strerror(ENOSPC)) + "\n");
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

// Starts a delivery into `mbox` fed through a pipe and waits until part of
// the message has reached the mailbox. Returns the pid; `feed` is the
// pipe's write end, left open.
pid_t start_delivery(const std::string &mbox, int &feed, spawn_options opts = {}) {
  const std::size_t before = std::filesystem::exists(mbox) ? std::filesystem::file_size(mbox) : 0;
  int in[2];
  EXPECT_EQ(pipe(in), 0);
  opts.stdin_fd = in[0];
  const pid_t pid = spawn({GULPIT_PATH, mbox}, opts);
  close(in[0]);
  feed = in[1];
  const std::string part = message(1, 300000);
  EXPECT_EQ(write(feed, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(mbox) && std::filesystem::file_size(mbox) > before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(std::filesystem::file_size(mbox), before) << "nothing was written";
  return pid;
}

TEST(Gulpit, TerminatingSignalsMidDeliveryLeaveTheOldSize) {
  const int signals[] = {SIGTERM, SIGINT,    SIGHUP,  SIGQUIT,  SIGALRM,   SIGUSR1,  SIGUSR2,
                         SIGXCPU, SIGPROF,   SIGVTALRM, SIGIO,  SIGPWR,    SIGSTKFLT, SIGABRT,
                         SIGRTMIN, SIGRTMAX};
  int round = 0;
  for (int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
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
    int feed;
    const pid_t pid = start_delivery(mbox, feed, opts);
    kill(pid, sig);
    EXPECT_EQ(wait_child(pid), 255);
    close(feed);
    EXPECT_TRUE(same_bytes(read_file(mbox), old));
    EXPECT_FALSE(std::filesystem::exists(mbox + ".gulpit-undo"));
    if (!closed_out) {
      EXPECT_EQ(read_file(dir / "out"),
                "gulpit: delivery to " + mbox + " interrupted, mailbox left as it was\n");
    }
  }
}

TEST(Gulpit, SignalWhileWaitingForTheLockIsReported) {
  // A transport's time limit often strikes here, behind a delivery that
  // holds the lock; its log must still say what became of the message.
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  write_file(mbox, "old mail\r\n\r\n");
  const int held = open(mbox.c_str(), O_WRONLY);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(held, F_SETLK, &lock), 0);
  spawn_options opts;
  opts.stdout_path = dir / "out";
  const pid_t pid = spawn({GULPIT_PATH, mbox}, opts);
  // Until the kernel shows it inside fcntl, waiting for the lock.
  const std::string syscall_file = "/proc/" + std::to_string(pid) + "/syscall";
  const std::string in_fcntl = std::to_string(SYS_fcntl) + " ";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream f(syscall_file);
    std::string line;
    if (std::getline(f, line) && line.starts_with(in_fcntl)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_child(pid), 255);
  close(held);
  EXPECT_EQ(read_file(mbox), "old mail\r\n\r\n");
  EXPECT_EQ(read_file(dir / "out"),
            "gulpit: delivery to " + mbox + " interrupted, mailbox left as it was\n");
}

TEST(Gulpit, NextDeliveryUndoesAKilledOne) {
  const std::string old = "old mail\r\n\r\n";
  const std::string next = "next message\n";
  const struct {
    const char *what;
    void (*meanwhile)(const std::string &mbox);  // done to the mailbox after the kill
    std::string before_next;                      // the mailbox the next message follows
  } cases[] = {
      {"the fragment is cut off", [](const std::string &) {}, old},
      {"a mailbox emptied since is left alone",
       [](const std::string &mbox) { ASSERT_EQ(truncate(mbox.c_str(), 0), 0); }, ""},
      {"a mailbox replaced by another file is left alone",
       [](const std::string &mbox) {
         write_file(mbox + ".new", std::string(100000, 'x'));
         ASSERT_EQ(rename((mbox + ".new").c_str(), mbox.c_str()), 0);
       },
       std::string(100000, 'x')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    write_file(mbox, old);
    int feed;
    const pid_t pid = start_delivery(mbox, feed);
    kill(pid, SIGKILL);
    EXPECT_EQ(wait_child(pid), 128 + SIGKILL);
    close(feed);
    ASSERT_GT(std::filesystem::file_size(mbox), old.size());
    ASSERT_TRUE(std::filesystem::exists(mbox + ".gulpit-undo"));
    c.meanwhile(mbox);
    EXPECT_EQ(gulpit(mbox, next).status, 0);
    EXPECT_TRUE(same_bytes(read_file(mbox), c.before_next + "next message\r\n" + separator));
    EXPECT_FALSE(std::filesystem::exists(mbox + ".gulpit-undo"));
  }
}

TEST(Gulpit, UnusableUndoRecordNamesDoNotStopADelivery) {
  const struct {
    const char *what;
    void (*make)(const std::string &record);
    bool record_stays;
  } cases[] = {
      {"a directory in the way", [](const std::string &r) { std::filesystem::create_directory(r); },
       true},
      {"a link in the way", [](const std::string &r) { std::filesystem::create_symlink("elsewhere", r); },
       true},
      {"a record of something else", [](const std::string &r) { write_file(r, "not a record\n"); },
       false},
      {"a record cut short", [](const std::string &r) { write_file(r, "gulpit-undo 1 2 3"); }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    write_file(mbox, "old\r\n");
    c.make(mbox + ".gulpit-undo");
    const run_result r = gulpit(mbox, "mail\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(mbox), "old\r\nmail\r\n" + separator);
    EXPECT_EQ(std::filesystem::symlink_status(mbox + ".gulpit-undo").type() !=
                  std::filesystem::file_type::not_found,
              c.record_stays);
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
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
    ASSERT_TRUE(same_bytes(box.substr(at, stored[k].size()), stored[k])) << "delivery " << k;
    at += stored[k].size();
  }
  EXPECT_EQ(at, box.size());
}

}  // namespace
