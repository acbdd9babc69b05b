// The POSIX layer: the guardian of a delivery under way. A delivery killed
// outright (SIGKILL, a transport's time limit) cannot cut back its part
// itself, and once the kernel drops its lock another program may append
// right after that part, where nothing can tell the part from the text
// that follows by content alone. So once the delivery holds its lock and
// knows its point to cut back to, it forks one child that shares the
// mailbox's open file description, and with it the lock (an OFD lock
// belongs to the description, not to a process). The child waits on a
// socket whose other end only the delivery holds. When the delivery ends
// it sends one byte and the child just exits; when the child reads end of
// file without that byte, the delivery died, and the child undoes what
// the signal's handler would have undone with the same numbers (read from
// a page both share) before it exits, which is when the lock goes. A kill
// of both, or a power cut, is left to the undo record as before.
#include "mailbox/mailbox_file.h"
#include "mailbox/signal_rule.h"
#include "os/posix/posix.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): the POSIX header
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace os {

namespace {

// What the delivery has done so far, as the signal's handler keeps it: in
// a page shared with the guardian, made before the first fork and kept for
// the process's life (a later delivery in the same process reuses it).
struct guarded_delivery {
  std::atomic<std::int64_t> start{-1};
  std::atomic<std::int64_t> least{-1};
  std::atomic<std::int64_t> most{-1};
  std::atomic<int> recorded{0};
  std::atomic<int> held{0};  // the sync is under way: its outcome decides
  std::atomic<int> delivered{0};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free,
              "shared between two processes, the numbers must not need a lock");

guarded_delivery *shared = nullptr;
// The guardian's pid while one runs (-1: none), and the delivery's end of
// the socket. Taken with an exchange, so that the handler and the
// delivery never both stop the same guardian.
std::atomic<int> guardian{-1};
int guardian_socket = -1;
int guarded_fd = -1;
int told_to_go = -1;  // the last guardian told to go, not yet reaped
// The stacks of the guardian that runs and of the one told to go: each
// freed only once its guardian is reaped.
void *guardian_stack = nullptr;
void *told_to_go_stack = nullptr;

void close_others(int keep_a, int keep_b) {
  const int low = keep_a < keep_b ? keep_a : keep_b;
  const int high = keep_a < keep_b ? keep_b : keep_a;
  const unsigned ranges[3][2] = {
      {3U, static_cast<unsigned>(low) - 1},
      {static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1},
      {static_cast<unsigned>(high) + 1, ~0U},
  };
  bool by_range = true;
  for (const auto &r : ranges) {
    if (r[0] > r[1] || r[0] < 3) continue;
    if (close_range(r[0], r[1], 0) != 0) by_range = false;
  }
  if (by_range) return;
  // A kernel without close_range (before 5.9): one by one, up to the limit.
  struct rlimit files {};
  rlim_t top = 1024;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    top = files.rlim_cur;
  if (top > (rlim_t{1} << 20)) top = rlim_t{1} << 20;
  for (rlim_t fd = 3; fd < top; ++fd) {
    if (static_cast<int>(fd) != keep_a && static_cast<int>(fd) != keep_b)
      (void)::close(static_cast<int>(fd));
  }
}

// The guardian itself, in the child: only system calls. Never
// returns.
[[noreturn]] void guard(int fd, int sock, const char *name, const char *harmless,
                        std::size_t harmless_length) {
  // First the standard streams: a transport reads gulpit's output until
  // end of file, and must not wait for the guardian's copy of it.
  const int null = ::open("/dev/null", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (null >= 0) {
    for (int s = 0; s < 3; ++s) (void)dup2(null, s);
    if (null > 2) (void)::close(null);
  } else {
    for (int s = 0; s < 3; ++s) (void)::close(s);
  }
  // A session of its own: a transport that kills the delivery's process
  // group on a time limit kills the delivery, not its guardian. Its own
  // name too, so that ps, pgrep and the like tell it from a delivery.
  (void)setsid();
  (void)prctl(PR_SET_NAME, "gulpit-guard", 0, 0, 0);
  close_others(fd, sock);
  // No signal is ever taken here: the mask, full since the fork, stays so
  // (a blocked signal is never acted on, and goes with the process), so
  // the handler copied from the delivery never runs, and only SIGKILL and
  // SIGSTOP reach the guardian. Cheaper than an action for each of them.
  char byte = 0;
  ssize_t got = -1;
  do {
    got = ::read(sock, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got == 1) _exit(0);  // the delivery ended and said so
  // The delivery died (or the socket failed, which only its end closing
  // does). During the sync nothing is cut: the record decides, as after a
  // kill of both. After the delivery, nothing either.
  if (shared->held.load() != 0 || shared->delivered.load() != 0) _exit(0);
  const armed_delivery d{shared->start.load(), shared->least.load(), shared->most.load(),
                         shared->recorded.load() != 0, true};
  (void)undo_interrupted(fd, name, d, harmless, harmless_length);
  _exit(0);
}

// What the child is started with: the clone's one argument. Set before
// each clone, while no guardian runs.
struct guard_arguments {
  int fd;
  int sock;
  int delivery_end;
  const char *name;
  const char *harmless;
  std::size_t harmless_length;
};
guard_arguments guard_call{};
constexpr std::size_t guard_stack_size = std::size_t{256} * 1024;

// Valgrind runs no child that shares its parent's memory but a thread (it
// ends the whole program at such a clone): under it, recognised by its
// preloaded library, the guardian is forked.
[[maybe_unused]] bool under_valgrind() {
  const char *preload = std::getenv("LD_PRELOAD");  // NOLINT(concurrency-mt-unsafe): one thread
  return preload != nullptr && std::strstr(preload, "/vgpreload_") != nullptr;
}

int guard_entry(void *p) {
  const guard_arguments a = *static_cast<const guard_arguments *>(p);
  (void)::close(a.delivery_end);
  guard(a.fd, a.sock, a.name, a.harmless, a.harmless_length);
}

// Starts the guardian on guard_call; `stack` is the one it runs on
// (nullptr for a fork). -1 when none could be made.
pid_t make_guardian(void *&stack) {
  pid_t pid = -1;
  stack = nullptr;
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizers a fork: their leak check at the end of the
  // process cannot stop a child that shares its memory.
  const bool own_memory = true;
#else
  const bool own_memory = under_valgrind();
#endif
  if (own_memory) {
    pid = fork();
    if (pid == 0) (void)guard_entry(&guard_call);
  } else {
    stack = mmap(nullptr, guard_stack_size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack != MAP_FAILED) {
      pid = clone(guard_entry, static_cast<char *>(stack) + guard_stack_size, CLONE_VM | SIGCHLD,
                  &guard_call);
      if (pid < 0) (void)munmap(stack, guard_stack_size);
    }
    if (pid < 0) stack = nullptr;
  }
  return pid;
}

}  // namespace

void start_guardian(int fd, const char *name, const armed_delivery &d, const char *harmless,
                    std::size_t harmless_length) {
  if (fd < 0 || d.start < 0) return;
  if (told_to_go > 0 && waitpid(told_to_go, nullptr, WNOHANG) != 0) {
    told_to_go = -1;
    if (told_to_go_stack != nullptr) (void)munmap(told_to_go_stack, guard_stack_size);
    told_to_go_stack = nullptr;
  }
  if (guardian.load() > 0) {
    // Armed again (the same delivery): only the numbers change.
    if (fd == guarded_fd) note_guardian(d.start, d.least, d.most, d.recorded);
    return;
  }
  if (shared == nullptr) {
    void *page = mmap(nullptr, sizeof(guarded_delivery), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;  // no guardian: the record still protects
    shared = new (page) guarded_delivery;
  }
  shared->start.store(d.start);
  shared->least.store(d.least);
  shared->most.store(d.most);
  shared->recorded.store(d.recorded ? 1 : 0);
  shared->held.store(0);
  shared->delivered.store(0);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  // No signal is taken between the fork and the guardian's own actions:
  // the delivery's handler must never run in the child.
  sigset_t all{}, before{};
  sigfillset(&all);
  (void)pthread_sigmask(SIG_BLOCK, &all, &before);  // fails only for a bad `how`
  // A child that shares the delivery's memory (clone with CLONE_VM, as
  // posix_spawn makes its child): a fork's copy of the address space, its
  // copy-on-write faults and its teardown cost a small delivery a quarter
  // of its time. The child has a stack of its own and a copy of the
  // descriptors, blocks every signal, and until the delivery is gone does
  // nothing but the few calls below and wait; it touches no memory of the
  // delivery's but the shared page and the texts armed for the handler.
  guard_call = {fd, ends[1], ends[0], name, harmless, harmless_length};
  void *stack = nullptr;
  const pid_t pid = make_guardian(stack);
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
  (void)::close(ends[1]);
  if (pid < 0) {
    // EAGAIN, a process limit: the delivery goes on without a guardian.
    (void)::close(ends[0]);
    return;
  }
  guardian_socket = ends[0];
  guarded_fd = fd;
  guardian_stack = stack;
  guardian.store(pid);
}

void note_guardian(std::int64_t start, std::int64_t least, std::int64_t most, bool recorded) {
  if (shared == nullptr) return;
  if (start >= 0) shared->start.store(start);
  shared->least.store(least);
  shared->most.store(most);
  shared->recorded.store(recorded ? 1 : 0);
}

void hold_guardian(bool held) {
  if (shared != nullptr) shared->held.store(held ? 1 : 0);
}

void stop_guardian(bool delivered) {
  const int pid = guardian.exchange(-1);
  if (pid <= 0) return;
  const int saved = errno;
  if (delivered) shared->delivered.store(1);
  const int sock = guardian_socket;
  guardian_socket = -1;
  guarded_fd = -1;
  // A guardian already gone must not end the delivery with SIGPIPE. Once
  // the byte is there it only exits, and is not waited for: its exit costs
  // as much as a small delivery, and meanwhile it holds nothing but the
  // lock, for the microseconds after this process's own close. A guardian
  // not yet gone is reaped by the next one's start, or by whoever
  // inherits it when this process ends.
  const char bye = 'd';
  while (send(sock, &bye, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  (void)::close(sock);
  // Its stack stays until it is reaped (never freed here: this may be the
  // signal's handler).
  if (waitpid(pid, nullptr, WNOHANG) == 0) told_to_go = pid;
  if (told_to_go_stack == nullptr) told_to_go_stack = guardian_stack;
  guardian_stack = nullptr;
  errno = saved;
}

}  // namespace os
