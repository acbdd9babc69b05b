// The POSIX layer: the signals that end a delivery, and what their handler
// undoes (only async-signal-safe calls).
#include "mailbox/mailbox_file.h"
#include "os/os.h"
#include "os/posix/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): the POSIX header
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace os {

// --- Signals: what a delivery under way undoes when one ends it ------------

namespace {

// The delivery that a terminating signal must undo. Everything else is
// stored before the descriptor, and the handler reads the descriptor first.
volatile sig_atomic_t armed_fd = -1;
off_t armed_start = -1;
// Where the delivery's bytes end (between the two while a write is under
// way): a cut back to armed_start is made only while the file ends there,
// so that it never takes another program's bytes with it (a writer that
// takes no lock, appending meanwhile). Read in the handler, set around
// each write.
std::atomic<std::int64_t> armed_least{-1};
std::atomic<std::int64_t> armed_most{-1};
const char *armed_name = "";  // the mailbox, for the fault hooks
bool armed_recorded = false;  // an undo record of ours is on the mailbox
// The lock is held, and no point to cut back to is armed yet: the wait is
// over, though nothing of the message is written.
volatile sig_atomic_t armed_locked = 0;
const char *armed_notice = nullptr;
std::size_t armed_notice_length = 0;
const char *armed_failed_notice = nullptr;  // when the cut fails
std::size_t armed_failed_notice_length = 0;
// The texts behind armed_name, armed_notice and armed_failed_notice. Made
// by the first delivery and never destroyed: strings of static storage
// would have their destructors registered at every start, a delivery or
// not, and the handler may use them up to the process's last instruction.
struct armed_texts {
  std::string name;
  std::string notice;
  std::string failed_notice;
};
armed_texts *armed_text = nullptr;

// The message is on the disk: from here a terminating signal is ignored. A
// flag rather than new actions for every signal, which would cost the
// delivery as much again as arming them did.
volatile sig_atomic_t armed_delivered = 0;
bool handlers_set = false;  // cancel_delivery is the action of every one

// The record a signal's handler sets when it cannot remove the record
// after its cut: "nothing of ours from START", which cuts nothing.
char armed_harmless[record_value_room];
std::size_t armed_harmless_length = 0;
volatile sig_atomic_t armed_harmless_ready = 0;

extern "C" void cancel_delivery(int) {
  if (armed_delivered != 0) return;
  // Only async-signal-safe calls (cut_back and remove_record are plain
  // system calls): cut back, sync, remove the record, say so, end. What to
  // undo is the rule's (mailbox/signal_rule.h).
  const int fd = armed_fd;
  const bool file = fd >= 0 && armed_start >= 0;
  const armed_delivery d{file ? armed_start : -1, armed_least.load(), armed_most.load(),
                         armed_recorded, armed_locked != 0};
  const bool undone = undo_interrupted(fd, armed_name, d, armed_harmless,
                                       armed_harmless_ready != 0 ? armed_harmless_length : 0);
  // Undone here: the guardian only goes (the lock with it, at our exit).
  stop_guardian(false);
  const char *text = undone ? armed_notice : armed_failed_notice;
  const std::size_t length = undone ? armed_notice_length : armed_failed_notice_length;
  if (text != nullptr) {
    ssize_t ignored = ::write(STDOUT_FILENO, text, length);
    (void)ignored;
  }
  _exit(255);
}

// Every signal whose default action ends the process, but those that tell of
// a fault in the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGSYS), and SIGPIPE and SIGXFSZ, which stay ignored: their failures come
// back from the calls. SIGKILL cannot be caught; the undo record covers it.
template <typename F>
void for_each_cancelling_signal(F f) {
  for (int sig : {
           SIGHUP,
           SIGINT,
           SIGQUIT,
           SIGTERM,
           SIGABRT,
           SIGALRM,
           SIGUSR1,
           SIGUSR2,
           SIGXCPU,
           SIGVTALRM,
           SIGPROF,
#ifdef SIGIO
           SIGIO,
#endif
#ifdef SIGPWR
           SIGPWR,
#endif
#ifdef SIGSTKFLT
           SIGSTKFLT,
#endif
#ifdef SIGLOST
           SIGLOST,
#endif
#ifdef SIGEMT
           SIGEMT,
#endif
       })
    f(sig);
#ifdef SIGRTMIN
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
#endif
}

void set_cancelling_signals(void (*action)(int)) {
  struct sigaction sa {};
  sa.sa_handler = action;
  sigfillset(&sa.sa_mask);
  // A signal the system will not let us catch keeps its action; there is
  // nothing better to do about it.
  for_each_cancelling_signal([&](int sig) { sigaction(sig, &sa, nullptr); });
}

// After this, a terminating signal no longer undoes anything. `after` is
// what such a signal does from now on: ignored (the message is delivered),
// or the default action.
void disarm(void (*after)(int)) {
  if (after == SIG_IGN) {
    armed_delivered = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    armed_fd = -1;
    stop_guardian(true);
    return;
  }
  armed_fd = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  stop_guardian(false);
  // Where no handler was set (settling a mailbox, a delivery that failed
  // before it armed any) every signal still has the action it came with.
  if (handlers_set) set_cancelling_signals(after);
  handlers_set = false;
}

}  // namespace

bool undo_interrupted(int fd, const char *name, const armed_delivery &d, const char *harmless,
                      std::size_t harmless_length) {
  struct stat now;
  const std::int64_t size = d.start >= 0 && fstat(fd, &now) == 0 ? now.st_size : -1;
  const signal_undo u = undo_for_signal(d, size);
  bool undone = u.undone;
  if (u.cut) undone = !cut_back(fd, name, static_cast<off_t>(d.start)).failed();
  if (undone && u.remove_record && remove_record(fd, name).failed() && harmless_length > 0)
    (void)fsetxattr(fd, record_attribute, harmless, harmless_length, 0);
  return undone;
}

// --- What a signal must undo ---------------------------------------------------

namespace {
sigset_t held_before;
}  // namespace

void note_locked() { armed_locked = 1; }

void note_written_end(std::int64_t least, std::int64_t most, std::string_view state) {
  armed_least.store(least);
  armed_most.store(most);
  armed_recorded = !state.empty();
  note_guardian(-1, least, most, armed_recorded);
}

// The full set, as cancel_on_signal holds it: the others are ignored or
// stop the process by default and may as well wait, a fault that cannot
// wait ends the process as it would anyway, and the set is made without
// two more calls of the C library to bind at every start.
void hold_signals() {
  sigset_t held;
  sigfillset(&held);
  (void)pthread_sigmask(SIG_BLOCK, &held, &held_before);  // fails only for a bad `how`
  hold_guardian(true);
}

void release_signals() {
  hold_guardian(false);
  (void)pthread_sigmask(SIG_SETMASK, &held_before, nullptr);
}

void disarm_signals(bool delivered) { disarm(delivered ? SIG_IGN : SIG_DFL); }

void arm_signals(int fd, const signal_arming &a) {
  // Called again once the undo point is known: the handler must never see
  // the strings half replaced, so no signal is taken while they change.
  // Before the handlers are set none can run (everything is in place before
  // the first is set), and nothing needs holding back: two calls fewer in
  // every delivery.
  sigset_t all{}, before{};
  const bool hold = handlers_set;
  if (hold) {
    sigfillset(&all);
    (void)pthread_sigmask(SIG_BLOCK, &all, &before);  // fails only for a bad `how`
  }
  if (armed_text == nullptr) armed_text = new armed_texts;
  armed_text->notice = a.notice;
  armed_text->failed_notice = a.notice_if_not_cut;
  armed_text->name = a.name;
  armed_name = armed_text->name.c_str();
  armed_locked = a.delivery.locked ? 1 : 0;
  armed_notice = armed_text->notice.c_str();
  armed_notice_length = armed_text->notice.size();
  armed_failed_notice = armed_text->failed_notice.c_str();
  armed_failed_notice_length = armed_text->failed_notice.size();
  // A delivery that keeps a record may have set its first state by the
  // time a signal comes, before it says so: until the first write is
  // under way a record on the mailbox is ours or the harmless one, and
  // goes with the cut.
  armed_recorded = a.delivery.recorded || !a.harmless.empty();
  armed_start = a.delivery.start;
  armed_least.store(a.delivery.least);
  armed_most.store(a.delivery.most);
  if (!a.harmless.empty() && a.harmless.size() <= sizeof armed_harmless) {
    armed_harmless_ready = 0;
    armed_harmless_length = a.harmless.copy(armed_harmless, sizeof armed_harmless);
    armed_harmless_ready = 1;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed_fd = fd;
  armed_delivered = 0;
  // Once the lock is held and the point to cut back to known: the
  // guardian, which shares the lock (forked with every signal held).
  if (fd >= 0 && a.delivery.start >= 0) {
    const armed_delivery now{armed_start, a.delivery.least, a.delivery.most, armed_recorded, true};
    start_guardian(fd, armed_name, now, armed_harmless,
                   armed_harmless_ready != 0 ? armed_harmless_length : 0);
  }
  // Set once per delivery: called again, only the strings and the point
  // to cut back to change.
  if (!hold) {
    set_cancelling_signals(cancel_delivery);
    handlers_set = true;
    return;
  }
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void arm_signals(const signal_arming &a) { arm_signals(-1, a); }

}  // namespace os
