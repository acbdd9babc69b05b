// What a signal that ends a delivery undoes (on Windows, a console event),
// decided once for every platform: the POSIX signal handler, the Windows
// console handler and appender::rollback all ask this rule. Pure and
// async-signal-safe: plain data in, plain data out, no call, no memory.
#pragma once

#include <cstdint>

namespace os {

// What the transaction arms a signal with, as it goes (plain data that the
// platform's handler copies where a signal can read it).
struct armed_delivery {
  std::int64_t start = -1;  // where the delivery's bytes begin; -1: nothing to cut
  // Where they end: between least and most while a write is under way
  // (most is where it reaches), else both at the end.
  std::int64_t least = -1;
  std::int64_t most = -1;
  bool recorded = false;  // an undo record of ours is on the mailbox
  bool locked = false;    // the lock is held: the wait is over
};

// Whether a file of `size` bytes ends within the delivery's own bytes:
// then everything from `start` is ours, and a cut back takes nobody else's
// (a writer that takes no lock appends after them).
constexpr bool ends_within_ours(const armed_delivery &d, std::int64_t size) {
  return size >= d.least && size <= d.most;
}

// What the handler does, in order: cut the file back to `start` (and put
// the cut on the disk), then, only when the cut succeeded, remove the
// record (where that fails, set the record that claims nothing), then say
// the notice when `undone` and no step failed, else the notice for a cut
// that failed (or, with nothing to cut, for a wait that is over).
struct signal_undo {
  bool cut = false;
  bool remove_record = false;
  bool undone = true;
};

// For a file of `size` bytes now (-1 when its size cannot be read, or when
// no file is armed). Bytes after ours are another program's: they stay, and
// so does the record, from which the next run moves them down over ours.
constexpr signal_undo undo_for_signal(const armed_delivery &d, std::int64_t size) {
  if (d.start < 0) return {false, false, !d.locked};
  if (!ends_within_ours(d, size)) return {false, false, false};
  return {size > d.start, d.recorded, true};
}

}  // namespace os
