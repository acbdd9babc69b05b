// The undo record's rules, the same on every platform: what a record found
// under the lock claims, how that claim is checked against the bytes of
// the mailbox, and what is kept, cut or moved. The record's byte layout is
// in mailbox/undo_record.h; the calls on the mailbox are mailbox/mailbox_file.h's.
#pragma once

#include <cstdint>
#include <string_view>

#include "mailbox/mailbox_file.h"
#include "mailbox/undo_record.h"

namespace os::undo {

// What a record found under the lock asks for, once every byte it claims
// has been checked against its digests.
struct judgement {
  enum action_t {
    forget,  // it claims nothing (not ours, or its bytes are not as it says)
    keep,    // a complete, intact message: it stays
    cut,     // a killed delivery's part at the end of the file: cut to start
    move,    // such a part, then another program's text: the text moves
             // down over the part, then the file is cut
    resume,  // a move that was under way: it goes on from where it stood
    leave,   // a part of an earlier version's delivery, start..ours_end
             // (-1: to an end not known), that its record cannot tell from
             // the text after it: it stays, said
  };
  action_t action = forget;
  std::int64_t start = 0;     // where the claimed delivery began
  std::int64_t ours_end = 0;  // its part is start..ours_end (cut, move)
  std::int64_t size = 0;      // the file's size when judged
  record_v3 moving;           // resume: the state found
};

// Judges the record value `value` found on the file `f` (whose facts under
// the lock are `now`). Reads the bytes the record claims; fails only when
// a read fails (nothing is judged then).
error judge(mailbox_file &f, std::string_view value, const file_facts &now, judgement &j);

// Carries out `j` under the exclusive lock, each step synced before the
// next depends on it, and removes the record. `size` is set to the file's
// size after. A step that fails leaves the record as the last step left
// it, so the next run finishes the job; a cut the file refuses fails with
// append_only. `settled` is set once the file is as the judgement wants it,
// whether or not the record's removal then fails.
error carry_out(mailbox_file &f, const judgement &j, std::int64_t &size, bool &settled);

// What a reader that may not write is shown of a file judged `j`: the
// bytes 0..first_end, then second_from..size. The whole file when the
// record claims nothing.
struct view {
  std::int64_t first_end = 0;
  std::int64_t second_from = 0;
};
view reader_view(const judgement &j);

// The digest of the up to before_span bytes just before `start`: what
// binds a record to the text it was written after.
error digest_before(mailbox_file &f, std::int64_t start, std::uint64_t &value);

// The record that claims nothing from `start` on: set where a record can
// not be removed after its delivery was undone.
record_v3 harmless(std::uint32_t file, std::int64_t start, std::uint64_t before);

}  // namespace os::undo
