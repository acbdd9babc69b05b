// gulpit: delivers one mail message from standard input onto the end of a
// mailbox file, followed by a blank line.
#pragma once

#include <cstddef>

#include "mailtools_version.h"

// The version is the project's (CMakeLists.txt), in a header the build
// configures (mailtools_version.h).
#define GULPIT_VERSION MAILTOOLS_VERSION

// The exit status of a refused or failed run: the DOS return code that
// exit(-1) gave. Given as 255 itself, so that every platform's parent sees
// the same code (a Windows parent would see -1 as 4294967295).
constexpr int FAILED_STATUS = 255;

// How much of a message, as the DOS text stored, append_mail reads into
// memory before it takes the mailbox's lock. A message whose text ends
// within it is written under the lock at once, so that a sender that
// pauses keeps no other delivery waiting; the rest of a longer one is
// read while the lock is held. Under 16 MiB of memory whatever the size.
constexpr std::size_t read_ahead_bound = std::size_t{8} << 20;

// Copies standard input, as DOS text, onto the end of mailbox `name` (a
// missing one is created empty) and adds the separating blank line.
// Returns 0 once the whole message is on stable storage; on any failure
// prints one line, leaves the mailbox as it was before, and returns -1.
// When the mailbox does not open for appending that line is "Can not
// append to", and nothing of standard input is read.
int append_mail(const char *name);

// Settles mailbox `name` under its lock as the next delivery would before
// its message (what a killed delivery left is kept or cut back, its undo
// record removed), and writes nothing else; a mailbox without a record is
// left as it was, and a missing one is not created. Returns 0, or prints
// one line and returns -1.
int settle_mailbox(const char *name);

// Settles every mailbox named on standard input, each name ended by a line
// end or a NUL byte (any number of them, so no argument list runs out),
// also after one that fails. Returns 0 when all were settled, else -1.
int settle_named_mailboxes();

// Writes mailbox `name` to standard output without what a killed delivery
// left in it, under a shared lock, changing nothing: for a reader that may
// read the mailbox but not write it. Returns 0, or prints one line and
// returns -1.
int read_mailbox(const char *name);

// Looks at mailbox `name` as a delivery would, under its lock, changing
// nothing: prints one line when a delivery could not take mail there (the
// system's reason) or when it holds what a killed delivery left (where,
// and what the next run does with it), and returns -1 then; else prints
// nothing and returns 0.
int check_mailbox(const char *name);
