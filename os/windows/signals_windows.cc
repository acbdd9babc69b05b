// The Windows layer: console events (Ctrl-C, Ctrl-Break, a closed console
// window, logoff, shutdown), which end a run, and what their handler
// undoes of a delivery under way (the rule is mailbox/signal_rule.h's).
#include "mailbox/mailbox_file.h"
#include "mailbox/signal_rule.h"
#include "os/os.h"
#include "os/windows/layer.h"

#include <windows.h>

#include <atomic>
#include <string>

namespace os {

namespace {

// What a console event must undo.
//
// On Windows the console handler does not interrupt the delivering thread:
// it runs beside it. So every call that changes the mailbox (an append, a
// write, a cut, a flush, the record's value) runs under `guard`, and so
// does the handler: it never cuts back while a write is still landing.
// From hold_signals() to release_signals() (the sync, whose outcome
// decides what an event does) it waits for `hold` as well. Once the handler
// has asked, the delivering thread takes no further step outside a hold,
// so that the event is not starved by a loop of writes.
enum class armed_state { idle, armed, delivered };
SRWLOCK guard = SRWLOCK_INIT;
SRWLOCK hold = SRWLOCK_INIT;
std::atomic<bool> holding{false};
std::atomic<bool> cancel_asked{false};
// Changed under guard; atomic because the handler also peeks at it first.
std::atomic<armed_state> state{armed_state::idle};
console_event_target *armed_box = nullptr;
std::int64_t armed_start = -1;
// Where the delivery's bytes end: between these two while a write is under
// way (on Windows the handler runs beside it, under the guard, so it sees
// the write either not begun or done).
std::int64_t armed_least = -1;
std::int64_t armed_most = -1;
bool armed_recorded = false;  // an undo record of ours is in place
std::string armed_harmless;   // the record that claims nothing from the start
std::string notice_text;      // the caller's notice, as console text
std::string cut_failed_text;  // the notice when the cut-back failed
// The lock is held and no point to cut back to is armed yet: the wait is
// over, though nothing of the message is written (the second notice).
bool armed_locked = false;

// One line of console text: CR LF, as the C runtime writes the programs'
// other messages.
std::string console_text(const std::string &line) {
  std::string text;
  for (const char c : line) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
}

BOOL WINAPI on_console_event(DWORD) {
  // Ctrl-C, Ctrl-Break, a closed console window, logoff and shutdown alike.
  if (state == armed_state::armed) cancel_asked.store(true);
  // A sync under way decides: delivered, the event is ignored; failed, it
  // cuts back like any other.
  AcquireSRWLockExclusive(&hold);
  AcquireSRWLockExclusive(&guard);
  const armed_state now = state;
  if (now == armed_state::armed) {
    // After a failed cut the record stays, and the next run finishes it.
    const bool file = armed_box != nullptr && armed_start >= 0;
    const armed_delivery d{file ? armed_start : -1, armed_least, armed_most, armed_recorded,
                           armed_locked};
    const signal_undo u = undo_for_signal(d, file ? armed_box->size_for_event() : -1);
    bool cut = u.undone;
    if (u.cut) cut = armed_box->cut_back_for_event(armed_start);
    if (cut && u.remove_record) armed_box->remove_record_for_event(armed_harmless);
    const std::string &text = cut ? notice_text : cut_failed_text;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
    // As _exit: no C runtime clean-up on the way out, which could wait for
    // a lock the delivering thread holds.
    TerminateProcess(GetCurrentProcess(), 255);
  }
  ReleaseSRWLockExclusive(&guard);
  ReleaseSRWLockExclusive(&hold);
  // A delivered mail stays delivered: the event is ignored, and the run
  // ends as it would have, with status 0 and no notice.
  if (now == armed_state::delivered) return TRUE;
  // Outside a delivery the run ends at once with 255, as a failed run
  // does: the default action would end it with status 0 under wine.
  TerminateProcess(GetCurrentProcess(), 255);
  return TRUE;
}

}  // namespace

void enter_guard() {
  while (cancel_asked.load() && !holding.load()) Sleep(INFINITE);
  AcquireSRWLockExclusive(&guard);
}
void leave_guard() { ReleaseSRWLockExclusive(&guard); }

void arm_console_events(console_event_target *box, const signal_arming &a) {
  const guarded g;
  notice_text = console_text(a.notice);
  cut_failed_text = console_text(a.notice_if_not_cut);
  armed_locked = a.delivery.locked;
  armed_recorded = a.delivery.recorded;
  armed_start = a.delivery.start;
  armed_least = a.delivery.least;
  armed_most = a.delivery.most;
  armed_harmless = a.harmless;
  armed_box = box;
  state = armed_state::armed;
}

void forget_armed(const console_event_target *box) {
  const guarded g;
  if (armed_box == box) armed_box = nullptr;
}

void keep_running_on_pipe_and_size_signals() {
  // Windows has neither signal: a write to a pipe nobody reads fails with
  // ERROR_NO_DATA, and there is no per-process file-size limit. What can end
  // a run from outside is a console event, and its handler is installed
  // here, once, before any code of the program runs (the entry point's TLS
  // callback, os/windows/entry_windows.cc): the handler runs on a thread of
  // its own, and adding and removing it around each delivery would race
  // with a handler already running. Called before the C runtime is set
  // up: no guarded static here, only an atomic that needs no constructor.
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  (void)SetConsoleCtrlHandler(on_console_event, TRUE);
  // No "insert a disk" or "file not found" dialog box on a drive without a
  // medium: a transport runs these programs with nobody at the screen.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

// --- What the delivery tells the handler as it goes ------------------------

void note_locked() {
  const guarded g;
  armed_locked = true;
}

void note_written_end(std::int64_t least, std::int64_t most, std::string_view state_now) {
  const guarded g;
  armed_least = least;
  armed_most = most;
  armed_recorded = !state_now.empty();
}

void hold_signals() {
  AcquireSRWLockExclusive(&hold);
  holding.store(true);
}

void release_signals() {
  holding.store(false);
  ReleaseSRWLockExclusive(&hold);
}

void disarm_signals(bool delivered) {
  const guarded g;
  state = delivered ? armed_state::delivered : armed_state::idle;
  armed_box = nullptr;
}

void arm_signals(const signal_arming &a) { arm_console_events(nullptr, a); }

}  // namespace os
