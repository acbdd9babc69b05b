// What `gulpit --check` finds out about a mailbox, changing nothing: whether
// a delivery could take mail there, and what a killed delivery left in it.
// The same on every platform, over the mailbox's calls
// (mailbox/mailbox_file.h) and the undo record's rules (mailbox/undo_rules.h).
#pragma once

#include <cstdint>
#include <string>

#include "mailbox/transaction.h"
#include "os/os.h"

namespace os {

struct mailbox_health {
  // Failed when a delivery could not take mail: the open a delivery makes
  // (never creating the file), its lock, the read of its record, or for a
  // missing mailbox what stops one being created in its directory. Then
  // nothing below is known.
  error cannot_take;
  bool missing = false;  // no file at the name (a delivery would create it)

  // What the record says a killed delivery or settle left.
  enum left_t {
    nothing,  // no record, or one that claims nothing or keeps its message
    part,     // a killed delivery's part, from..to; the next delivery cuts
              // it, or moves the text after it (to `size`) down over it
    moving,   // a settle killed while moving another program's text (its
              // bytes from..to) down over a killed part from `start`
    earlier,  // a part an earlier version's record cannot tell from the
              // text after it, from..to (to -1: not known); it stays
    later,    // a record of a layout this version does not know (`tag`)
  };
  left_t left = nothing;
  std::int64_t start = -1;
  std::int64_t from = -1;
  std::int64_t to = -1;
  std::int64_t size = 0;  // the file's size under the lock
  std::string tag;
};

// Looks at the mailbox `name` as a delivery would, under the same lock
// (so it waits while one is under way), and judges its record as the next
// delivery would, without carrying anything out: no byte, attribute, time
// or name changes. The mailbox is opened through `mailboxes` (the tests'
// in-memory mailbox, say).
mailbox_health check_mailbox(const char *name, mailbox_opener &mailboxes = platform_mailboxes());

}  // namespace os
