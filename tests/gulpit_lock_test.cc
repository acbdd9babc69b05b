// The built gulpit's lock on the mailbox, as other processes see it: held
// without a gap from before the first byte of a message to its commit,
// whatever the delivery reads on the way, so that a delivery that comes
// meanwhile waits and cuts nothing of it. Linux only: the lock and its
// waiters are read from the kernel (fcntl F_GETLK, /proc/locks), and the
// earlier delivery is stopped at a system call by strace.
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): the POSIX header
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dos_text_model.h"
#include "gulpit/gulpit.h"
#include "helpers.h"
#include "mailbox/transaction.h"
#include "mailbox/undo_record.h"

namespace {

const std::string separator = "\r\n\r\n";
const char *const strace_path = "/usr/bin/strace";

// What a delivery of `m` adds to the mailbox.
std::string stored(const std::string &m) { return dos_text_model(m) + separator; }

std::uintmax_t size_of(const std::string &path) {
  return std::filesystem::file_size(fs_path(path));
}

ino_t inode_of(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return st.st_ino;
}

// Whether another process holds a lock on the file that keeps out a writer
// of the whole file: what a program that takes part in the locking asks.
// (This process holds no lock of its own that closing the descriptor here
// could drop.)
bool held_by_another(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  const int r = fcntl(fd, F_GETLK, &query);
  close(fd);
  if (r != 0) throw std::runtime_error("F_GETLK failed on " + path);
  return query.l_type != F_UNLCK;
}

// Whether /proc/locks shows a process waiting for a lock on inode `ino`:
// a line "N: -> KIND ADVISORY TYPE PID MAJ:MIN:INODE START END". The
// device is left out of the match, as an overlay file system names another
// one than stat does.
bool has_lock_waiter(ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string inode = ":";
  inode += std::to_string(ino);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, type, pid, device;
    if (!(fields >> number >> arrow >> kind >> advisory >> type >> pid >> device)) continue;
    if (arrow == "->" && device.ends_with(inode)) return true;
  }
  return false;
}

// Polls `ready` every 5 ms for at most 20 s; false when the time is up or
// `gone` (the process that should have got there has ended) comes first.
template <typename Ready>
bool wait_for(Ready ready, const child *gone = nullptr) {
  for (int look = 0; look < 4000; ++look) {
    if (ready()) return true;
    if (gone != nullptr && !still_running(*gone)) return ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The exit status of a child given at most 20 s to end (then killed: -1).
int wait_bounded(const child &c) {
  if (wait_for([&c] { return !still_running(c); })) return wait_child(c);
  kill_child(c);
  wait_child(c);
  return -1;
}

// A delivery of `m` under strace with the given options, which make one of
// its system calls fail or kill it there.
int delivery_under_strace(const std::string &mbox, const std::string &m,
                          const std::vector<std::string> &inject) {
  // LeakSanitizer cannot work under ptrace (the sanitizer builds).
  std::vector<std::string> argv = {
      "/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", strace_path, "-qq", "-o", "/dev/null"};
  argv.insert(argv.end(), inject.begin(), inject.end());
  argv.emplace_back(GULPIT_PATH);
  argv.push_back(mbox);
  return run(argv, m).status;
}

// A delivery that left a complete record behind, and then two more: the
// second of them settles that record (it keeps the message, which is
// whole), and must hold its lock from there to its commit; the third comes
// while the second is halfway through its message, waits, and cuts nothing
// of it.
TEST(GulpitLock, ADeliveryAfterACompleteRecordKeepsItsLockToItsCommit) {
  if (!std::filesystem::exists(strace_path)) {
    if (std::getenv("CI") != nullptr) FAIL() << "CI needs strace for this case";
    GTEST_SKIP() << "strace is not installed";
  }
  const struct {
    const char *what;
    std::vector<std::string> inject;
    int status;  // the earlier delivery's
  } cases[] = {
      {"killed at its fsync",
       {"-e", "trace=fsync", "-e", "inject=fsync:signal=KILL"},
       killed_status},
      {"its record's removal failing",
       {"-e", "trace=fremovexattr", "-e", "inject=fremovexattr:error=EIO"},
       0},
  };
  const std::string a = numbered_message(1, 3000);
  const std::string k = numbered_message(2, 20000);  // its check reads a head and a tail apart
  const std::string b = numbered_message(3, read_ahead_bound + 260000);
  const std::string c_text = numbered_message(4, 5000);
  // B's first part: more than gulpit reads before the lock, so that B has
  // taken the lock and written what it read first once it waits for more.
  const std::size_t first_part = read_ahead_bound + 200000;
  const std::uintmax_t written = read_ahead_bound / 2;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    ASSERT_EQ(run({GULPIT_PATH, mbox}, a).status, 0);
    ASSERT_EQ(delivery_under_strace(mbox, k, c.inject), c.status);
    ASSERT_EQ(os::undo::parse_delivery_state(undo_record_of(mbox)).kind,
              os::undo::record_v4::complete)
        << "no complete record left: " << undo_record_of(mbox);
    const std::uintmax_t before = size_of(mbox);

    // B, fed through a pipe and held halfway: it has settled K's record.
    const pipe_ends b_in = make_pipe();
    spawn_options b_opts;
    b_opts.stdin_handle = b_in.read;
    b_opts.stdout_path = dir / "b.out";
    const child b_child = spawn({GULPIT_PATH, mbox}, b_opts);
    close_handle(b_in.read);
    write_all(b_in.write, b.substr(0, first_part));
    EXPECT_TRUE(wait_for([&] { return size_of(mbox) >= before + written; }, &b_child))
        << "B wrote " << size_of(mbox) - before << " bytes";
    EXPECT_TRUE(held_by_another(mbox)) << "B, halfway through its message, holds no lock";

    // C waits for B's lock.
    write_file(dir / "c.in", c_text);
    const sys_handle c_in = open_for_reading(dir / "c.in");
    spawn_options c_opts;
    c_opts.stdin_handle = c_in;
    c_opts.stdout_path = dir / "c.out";
    const child c_child = spawn({GULPIT_PATH, mbox}, c_opts);
    const ino_t ino = inode_of(mbox);
    EXPECT_TRUE(wait_for([ino] { return has_lock_waiter(ino); }, &c_child))
        << "C did not wait for B's lock (still running: " << still_running(c_child) << ")";
    EXPECT_TRUE(still_running(c_child)) << "C ended while B held the mailbox";

    write_all(b_in.write, b.substr(first_part));
    close_handle(b_in.write);
    EXPECT_EQ(wait_bounded(b_child), 0) << read_file(dir / "b.out");
    EXPECT_EQ(wait_bounded(c_child), 0) << read_file(dir / "c.out");
    close_handle(c_in);
    EXPECT_TRUE(same_bytes(read_file(mbox), stored(a) + stored(k) + stored(b) + stored(c_text)));
    EXPECT_FALSE(has_undo_record(mbox));
  }
}

// Another program takes part in the locking with a classic lock: a board
// reading the mailbox (a read lock on the whole file) or changing it (a
// write lock), or one that locks the bytes 0..size with lockf(3) (a write
// lock on the file as it stands: the delivery's lock starts at byte 0, not
// at the file's end), keeps every delivery out until it lets go.
TEST(GulpitLock, AClassicLockOfAnotherProgramKeepsDeliveriesOut) {
  enum class how { read_lock, write_lock, lockf_to_size };
  for (const how h : {how::read_lock, how::write_lock, how::lockf_to_size}) {
    SCOPED_TRACE(h == how::read_lock    ? "a read lock"
                 : h == how::write_lock ? "a write lock"
                                        : "lockf on 0..size");
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    const std::string old = "old mail\r\n\r\n";
    write_file(mbox, old);
    const int fd = open(mbox.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (h == how::lockf_to_size) {
      ASSERT_EQ(lockf(fd, F_TLOCK, static_cast<off_t>(old.size())), 0);
    } else {
      struct flock lock {};
      lock.l_type = static_cast<short>(h == how::read_lock ? F_RDLCK : F_WRLCK);
      lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
      ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    }
    write_file(dir / "in", "mail\n");
    const sys_handle in = open_for_reading(dir / "in");
    spawn_options opts;
    opts.stdin_handle = in;
    const child c = spawn({GULPIT_PATH, mbox}, opts);
    const ino_t ino = inode_of(mbox);
    EXPECT_TRUE(wait_for([ino] { return has_lock_waiter(ino); }, &c))
        << "the delivery did not wait for the lock";
    // Through the locked descriptor: closing any other one of this
    // process would let the lock go.
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(old.size())) << "written under the lock";
    close(fd);  // lets the lock go
    EXPECT_EQ(wait_bounded(c), 0);
    close_handle(in);
    EXPECT_EQ(read_file(mbox), old + "mail\r\n" + separator);
  }
}

// --- The reader's lock ----------------------------------------------------

// gulpit --read waits for a program that holds the write lock (a board
// rewriting the mailbox), and shows the mailbox as that program left it.
TEST(GulpitLock, ReadingWaitsForAWriter) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  const std::string old = "old mail\r\n\r\n";
  write_file(mbox, old);
  const int fd = open(mbox.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0);
  spawn_options opts;
  opts.stdout_path = dir / "out";
  const child c = spawn({GULPIT_PATH, "--read", mbox}, opts);
  const ino_t ino = inode_of(mbox);
  EXPECT_TRUE(wait_for([ino] { return has_lock_waiter(ino); }, &c))
      << "the reader did not wait for the lock";
  const std::string rewritten = "rewritten\r\n\r\n";
  ASSERT_EQ(ftruncate(fd, 0), 0);
  ASSERT_EQ(pwrite(fd, rewritten.data(), rewritten.size(), 0),
            static_cast<ssize_t>(rewritten.size()));
  close(fd);  // lets the lock go
  EXPECT_EQ(wait_bounded(c), 0);
  EXPECT_EQ(read_file(dir / "out"), rewritten);
}

// SIGTERM while a delivery waits for more of its message, after a program
// that takes no lock appended to the mailbox: the handler cuts nothing
// (the file no longer ends at the delivery's bytes), and the next settle
// moves that program's text down over the delivery's part, byte for byte.
TEST(GulpitLock, ASignalAfterALocklessWriterCutsNothingOfIt) {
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
  // More than gulpit reads before the lock: part of the message is
  // written, under the lock, once it waits for the rest.
  write_all(in.write, numbered_message(1, read_ahead_bound + 200000));
  EXPECT_TRUE(wait_for([&] { return size_of(mbox) >= old.size() + read_ahead_bound / 2; }, &c));
  const std::string theirs = "THEIRS, appended without the lock\r\n\r\n";
  {
    const int fd = open(mbox.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
    close(fd);
  }
  ASSERT_EQ(kill(static_cast<pid_t>(c.id), SIGTERM), 0);
  EXPECT_EQ(wait_bounded(c), 255);
  close_handle(in.write);
  EXPECT_NE(read_file(mbox).find(theirs), std::string::npos);
  EXPECT_EQ(run({GULPIT_PATH, "--settle", mbox}).status, 0);
  EXPECT_TRUE(same_bytes(read_file(mbox), old + theirs));
}

// A delivery killed outright (SIGKILL) while it waits for more of its
// message: its guardian, which shares the lock, cuts the part back before
// the lock goes, so that a writer waiting for the classic lock on the
// whole file finds the mailbox as it was, and its text (here the killed
// message's own first bytes, which nothing could tell from the part by
// content) follows the old mail byte for byte. After a writer that takes
// no lock appended meanwhile, the guardian cuts nothing (the file no
// longer ends within the delivery's bytes) and the record moves that text
// down. Without a guardian (its fork refused) the delivery is made all the
// same.
TEST(GulpitLock, AKilledDeliverysPartIsGoneBeforeAnotherWriterGetsTheLock) {
  const std::string m = numbered_message(1, read_ahead_bound + 200000);
  const std::string theirs = stored(m).substr(0, 1000);
  const std::string lockless = "THEIRS, appended without the lock\r\n\r\n";
  const std::string next = "the next message\n";
  for (const bool without_lock : {false, true}) {
    SCOPED_TRACE(without_lock ? "a writer without the lock first" : "killed alone");
    temp_dir dir;
    const std::string mbox = dir / "mbox";
    const std::string old = "old mail\r\n\r\n";
    write_file(mbox, old);
    const pipe_ends in = make_pipe();
    spawn_options opts;
    opts.stdin_handle = in.read;
    const child c = spawn({GULPIT_PATH, mbox}, opts);
    close_handle(in.read);
    // More than gulpit reads before the lock: part of the message is
    // written, under the lock, once it waits for the rest.
    write_all(in.write, m);
    EXPECT_TRUE(wait_for([&] { return size_of(mbox) >= old.size() + read_ahead_bound / 2; }, &c));
    if (without_lock) {
      const int fd = open(mbox.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, lockless.data(), lockless.size()), static_cast<ssize_t>(lockless.size()));
      close(fd);
    }
    kill_child(c);
    EXPECT_EQ(wait_child(c), killed_status);
    close_handle(in.write);
    if (without_lock) {
      EXPECT_NE(read_file(mbox).find(lockless), std::string::npos) << "the guardian cut it";
      EXPECT_EQ(run({GULPIT_PATH, "--settle", mbox}).status, 0);
      EXPECT_TRUE(same_bytes(read_file(mbox), old + lockless));
      continue;
    }
    const int fd = open(mbox.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLKW, &whole), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), old.size()) << "the lock came before the cut";
    ASSERT_EQ(write(fd, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
    close(fd);
    EXPECT_TRUE(undo_record_of(mbox).empty());
    EXPECT_EQ(run({GULPIT_PATH, mbox}, next).status, 0);
    EXPECT_TRUE(same_bytes(read_file(mbox), old + theirs + stored(next)));
  }

  temp_dir dir;
  const std::string mbox = dir / "mbox";
  spawn_options no_fork;
  no_fork.no_guardian = true;
  const run_result r = run({GULPIT_PATH, mbox}, next, no_fork);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(mbox), stored(next));
}

// The guardian of a delivery under way keeps none of its standard streams
// (a transport reading gulpit's output to its end never waits for it) and
// is in a session of its own (a kill of the delivery's process group
// misses it). Killed before its delivery ends, it changes nothing of it:
// the delivery's word to it finds nobody (no SIGPIPE), and the message is
// delivered.
TEST(GulpitLock, AGuardianKilledFirstLeavesItsDeliveryAlone) {
  temp_dir dir;
  const std::string mbox = dir / "mbox";
  // Its first part longer than gulpit reads before the lock: the
  // guardian is there once part of the message is written.
  const std::size_t first = read_ahead_bound + 150000;
  const std::string m = numbered_message(1, first + 50000);
  const pipe_ends in = make_pipe();
  spawn_options opts;
  opts.stdin_handle = in.read;
  opts.stdout_path = dir / "out";
  const child c = spawn({GULPIT_PATH, mbox}, opts);
  close_handle(in.read);
  write_all(in.write, m.substr(0, first));
  EXPECT_TRUE(wait_for([&] { return size_of(mbox) >= read_ahead_bound / 2; }, &c));
  std::ifstream kids("/proc/" + std::to_string(c.id) + "/task/" + std::to_string(c.id) +
                     "/children");
  pid_t guardian = 0;
  ASSERT_TRUE(kids >> guardian) << "the delivery has no guardian";
  // The delivery goes on from the fork at once (its message's first part
  // was read before the lock): the guardian is looked at once it waits on
  // its socket, the last of its steps (read(2), call 0, on a descriptor
  // above 2).
  EXPECT_TRUE(wait_for([guardian] {
    std::ifstream syscall("/proc/" + std::to_string(guardian) + "/syscall");
    std::string call, fd;
    return syscall >> call >> fd && call == "0" && std::stoul(fd, nullptr, 16) > 2;
  })) << "the guardian never waited on its socket";
  for (int s = 0; s < 3; ++s) {
    const std::string fd = "/proc/" + std::to_string(guardian) + "/fd/" + std::to_string(s);
    EXPECT_EQ(std::filesystem::read_symlink(fd), "/dev/null") << fd;
  }
  EXPECT_EQ(getsid(guardian), guardian);
  ASSERT_EQ(kill(guardian, SIGKILL), 0);
  write_all(in.write, m.substr(first));
  close_handle(in.write);
  EXPECT_EQ(wait_bounded(c), 0);
  EXPECT_EQ(read_file(dir / "out"), "");
  EXPECT_TRUE(same_bytes(read_file(mbox), stored(m)));
}

}  // namespace
