// What the files of the POSIX layer share, and nothing the programs see.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "os/faults.h"
#include "os/os.h"

namespace os {

// A system error number as the layer's error, sorted into its kinds.
error from_errno(int code);
error last_error();  // errno's

// Writes all `n` bytes to `fd` (at its end, when it appends), as many
// calls as it takes.
error write_all(int fd, const char *data, std::size_t n);

// The undo record is an extended attribute of the mailbox in the user
// namespace: only someone who may write the file may set it (xattr(7)), it
// belongs to the file whatever name the file is reached by, and it goes
// when the file goes, so a new file that happens to get the same inode
// number starts without one.
inline constexpr const char *record_attribute = "user.gulpit-undo";

// Cuts the mailbox `name`, open as `fd`, back to `size` and syncs it; and
// removes its undo record. Both async-signal-safe: a signal's handler
// undoes a delivery with them.
error cut_back(int fd, const char *name, off_t size);
error remove_record(int fd, const char *name);

// Whether `fd` is a file of a file system in user space (FUSE): a question
// that is itself a round trip there.
bool on_fuse(int fd);

// Waits for an fcntl lock of `type` (F_RDLCK, F_WRLCK) on the whole of
// `fd`: the descriptor's own (OFD; `own` set) where the system has it, else
// the classic one. `busy`, when given, is called once if another holder has
// it. Returns 0 or the error number.
int lock_whole(int fd, short type, bool &own, const std::function<void()> &busy);

struct signal_arming;
// Arms the signals' handler with `a`, the mailbox open as `fd` (-1: none)
// being the one a signal undoes.
void arm_signals(int fd, const signal_arming &a);

struct armed_delivery;
// What a terminating signal undoes of the delivery `d` into the mailbox
// `name`, open as `fd` (mailbox/signal_rule.h): the cut back, the record
// removed after it, or `harmless` (the record that claims nothing, of
// `harmless_length` bytes; none when 0) set where the removal fails.
// Whether it was undone. Async-signal-safe: the handler and the guardian
// undo with it.
bool undo_interrupted(int fd, const char *name, const armed_delivery &d, const char *harmless,
                      std::size_t harmless_length);

// The guardian of a delivery (guard_posix.cc): a child forked once the
// delivery holds its lock and has a point to cut back to (`d.start`), that
// shares the mailbox's description and so its lock, and undoes as the
// handler would when the delivery is killed outright, before it lets the
// lock go. A fork that fails leaves the delivery without one. The `note`
// and `hold` calls keep the guardian's copy of the numbers as the
// handler's; `stop` (async-signal-safe, errno kept) tells it the delivery
// ended, after which it only exits.
void start_guardian(int fd, const char *name, const armed_delivery &d, const char *harmless,
                    std::size_t harmless_length);
void note_guardian(std::int64_t start, std::int64_t least, std::int64_t most, bool recorded);
void hold_guardian(bool held);
void stop_guardian(bool delivered);

}  // namespace os
