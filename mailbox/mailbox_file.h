// The few calls a delivery makes on its mailbox, which each platform's layer
// implements (os/posix/, os/windows/) and the tests fake in memory. The
// transaction over them (mailbox/transaction.cc) and the undo record's rules
// (mailbox/undo_rules.cc) are written once, for every platform. A port to
// another system writes this interface and nothing of the rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mailbox/signal_rule.h"
#include "os/os.h"

namespace os {

// The most of a record's value the platforms read: twice the longest value
// that is a record, so that a longer one (another program's) is told apart.
inline constexpr std::size_t record_value_room = 2152;

// What appender::cancel_on_signal arms the platform's handling of signals
// (on Windows, console events) with: plain data the transaction keeps.
struct signal_arming {
  armed_delivery delivery;
  std::string name;               // the mailbox, for the fault hooks
  std::string notice;             // said when the signal undid the delivery
  std::string notice_if_not_cut;  // said when the cut failed, or after the wait
  std::string harmless;           // the record that claims nothing (empty: none)
};

// Arms the handler with `a` and no file to undo (before the mailbox is
// open, or a file of no platform's: the tests' fake).
void arm_signals(const signal_arming &a);

// What the file is, read through the open handle.
struct file_facts {
  bool regular = false;   // a regular file (not a device, pipe, FIFO)
  std::int64_t size = 0;  // its size now
  std::uint64_t id = 0;   // its number on its volume (the inode)
};

// One open mailbox. Every call fails with the system's error; the record
// calls also with the kinds below, which the rules act on. Closing (the
// destructor) lets the lock go.
class mailbox_file {
 public:
  mailbox_file() = default;
  mailbox_file(const mailbox_file &) = delete;
  mailbox_file &operator=(const mailbox_file &) = delete;
  virtual ~mailbox_file() = default;

  // Waits for the exclusive lock on the whole file (shared: for a reader),
  // however long it grows; held until the file is closed.
  virtual error lock(bool shared) = 0;
  // What the file is now.
  virtual error facts(file_facts &f) = 0;
  // Whether the name the file was opened by still leads to this very file
  // (false when nothing has the name).
  virtual error still_named(bool &same) = 0;
  // Both at once, under the lock just taken: whether the name still leads
  // to this file, and what it is. A platform that tells both by one look at
  // the name does so (each call is a round trip on a shared file system),
  // and may then check the first append against the size it found (an
  // append fails with error::stale_size when its bytes did not land at the
  // end it told, and its copy at the end is cut off again).
  virtual error facts_under_lock(file_facts &f, bool &same) {
    if (const error e = facts(f); e.failed()) return e;
    return still_named(same);
  }

  // Reads up to `n` bytes at `at`; `got` is less than `n` only at the end
  // of the file.
  virtual error read_at(char *buf, std::size_t n, std::int64_t at, std::size_t &got) = 0;
  // Appends all `n` bytes at the end of the file as it is at that moment,
  // whoever else appends: never over a byte that is there.
  virtual error append(const char *data, std::size_t n) = 0;
  // Writes all `n` bytes at `at`, over what is there (only below the end).
  virtual error write_at(const char *data, std::size_t n, std::int64_t at) = 0;
  // Cuts the file to `size`; append_only when the file takes bytes only at
  // its end.
  virtual error truncate(std::int64_t size) = 0;
  // Puts the file's bytes (sync_data) or its bytes and size (sync) on the
  // disk.
  virtual error sync_data() = 0;
  virtual error sync() = 0;
  // Puts the file's name on the disk (its directory; where the directory
  // does not open, the whole file system).
  virtual error sync_name() = 0;

  // The undo record, kept with the file itself (all of its names reach
  // the same one) and settable only by those who may write the file.
  // read_record sets `found` false when there is none. Besides the
  // system's error they fail with the kinds error::no_record (this file
  // keeps none: the file system has no place for one, or the file refuses
  // it; mail goes without one), error::unreadable (one may be there that
  // this user may not read) and error::no_room (no room for the value:
  // another program's attributes, a quota), each with the system's code.
  virtual error read_record(std::string &value, bool &found) = 0;
  virtual error set_record(std::string_view value) = 0;
  virtual error remove_record() = 0;

  // Arms the handler with `a`, this being the file a signal undoes.
  virtual void arm_signals(const signal_arming &a) { os::arm_signals(a); }
};

// Opens `name` for a delivery (created when missing and `create`), for a
// settle (`create` false), or read-only for a reader (`read_only`); never
// waits for a reader of a FIFO. The platform's layer.
error open_mailbox_file(const char *name, bool create, bool read_only,
                        std::unique_ptr<mailbox_file> &out);

// Opens mailboxes for the transaction: the platform's files (the default),
// or the tests' in-memory ones, passed in where the transaction is made.
class mailbox_opener {
 public:
  mailbox_opener() = default;
  mailbox_opener(const mailbox_opener &) = delete;
  mailbox_opener &operator=(const mailbox_opener &) = delete;
  virtual error open(const char *name, bool create, bool read_only,
                     std::unique_ptr<mailbox_file> &out) = 0;

 protected:
  // Never deleted through this class: the platform's lives as long as the
  // process, with no destructor to register at every start.
  ~mailbox_opener() = default;
};

// What the platform's handling of signals (on Windows, console events)
// learns of the delivery as it goes, so that a signal that ends it can undo
// it (appender::cancel_on_signal arms it):
// - the lock is held: the wait is over, nothing is written yet;
void note_locked();
// - the delivery's bytes now end between `least` and `most` (a write
//   under way reaches `most`), and the record's last state is `state`
//   (empty: no record): a signal that cuts back first sees that nobody
//   appended after them, and never cuts another program's bytes;
void note_written_end(std::int64_t least, std::int64_t most, std::string_view state);
// - from now until release, a cancelling signal waits (the sync's outcome
//   decides what it does);
void hold_signals();
void release_signals();
// - the delivery is over: delivered (a signal changes nothing now), or
//   undone (signals take their default action again).
void disarm_signals(bool delivered);

}  // namespace os
