// One delivery onto the end of a mailbox, as a small transaction over the
// platform's mailbox calls (mailbox/mailbox_file.h), and what a reader is
// shown of a mailbox. Only gulpit uses them: seqfix knows nothing of the
// record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mailbox/mailbox_file.h"
#include "mailbox/undo_record.h"
#include "os/os.h"

namespace os {

// Writes the mailbox `name` to standard output as a reader that may not
// write it is to see it: under a shared lock on the whole file (no
// delivery writes meanwhile), and without what its undo record says a
// killed delivery left (reading the record needs only read access). The
// mailbox is never changed. Fails with the system's error; standard
// output may then hold part of the mailbox.
error read_settled(const char *name);

// The platform's own mailboxes (open_mailbox_file), which a transaction
// opens unless it is handed others.
mailbox_opener &platform_mailboxes();

// One delivery onto the end of a mailbox, as a small transaction: open, lock,
// remember where the file ends, write, then either commit (record the end,
// sync, unlock) or roll back (cut the file back to where it ended, unlock).
// A delivery still open when the object goes away is rolled back.
//
// A process killed outright, or a machine that loses power, cannot roll
// back, so the point to roll back to is kept in an undo record on the
// mailbox itself (mailbox/undo_record.h; bound to the file, never to one of its
// names, and settable only by those who may write the mailbox). Before
// each write the record says where it begins, what it adds and what is
// there before it, with digests of each, and "all written" just before the
// sync that makes the message safe. The next delivery that finds a record
// under the lock checks every byte it claims, keeps a complete, intact
// message, cuts a killed delivery's part, and moves another program's text
// that follows such a part down over it: never a byte gulpit did not write
// is cut. The transaction is mailbox/transaction.cc's and the record's rules
// mailbox/undo_rules.cc's, the same on every platform, over the calls of
// mailbox/mailbox_file.h.
//
// What settling an earlier version's record left in place: from byte
// `from` on (`to` -1: to an end not known) the bytes may be a killed
// delivery's part, which nothing in such a record tells apart from what
// follows it. `from` is -1 when nothing was left.
struct left_part {
  std::int64_t from = -1;
  std::int64_t to = -1;
};

class appender {
 public:
  explicit appender(mailbox_opener &mailboxes = platform_mailboxes());
  appender(const appender &) = delete;
  appender &operator=(const appender &) = delete;
  ~appender();

  // Opens `name` for appending; created empty (owner only) when missing.
  // Like it, never waits for a reader of a FIFO.
  error open(const char *name);

  // Opens the mailbox `name` only to settle it: never created, also not by
  // begin() when the name goes while it waits (not_found then).
  error open_existing(const char *name);

  // Waits for an exclusive lock on the whole mailbox (other deliveries hold
  // the same lock, and any program that takes the system's usual write lock
  // on the whole file excludes them). Held without a gap until commit() or
  // rollback(), whatever the delivery reads meanwhile. Once it holds it,
  // checks that `name` still leads to the locked file; when the mailbox was
  // removed or replaced during the wait, starts over with the file now at
  // the name (created when missing). Then records the size as the point to
  // roll back to.
  error begin();

  // Under the lock, before the first byte: settles what an earlier delivery
  // left in the record (mailbox/undo_rules.h: keeps its message when the record
  // is complete and the bytes are intact, else cuts its part off or moves
  // another program's text down over it, never lengthening the file;
  // syncs, and for a message kept from the file's first byte its directory
  // entry too; removes the record), then takes the point begin() took as
  // this delivery's start. Where the file system keeps no
  // records, has no room for one, or the mailbox may be written but not
  // read, the delivery goes on without one. Fails when an earlier record
  // cannot be settled (with append_only when the record asks for a cut
  // that the file refuses). Devices and pipes get no record.
  error settle_and_prepare_record();

  // Under the lock: settles what an earlier delivery left, exactly as
  // settle_and_prepare_record() does, and sets no record. A mailbox without one is
  // left byte for byte. After it, rollback() only closes the mailbox.
  error settle();

  // After settle_and_prepare_record() or settle(): the part of a killed delivery
  // that settling had to leave in place, if any.
  [[nodiscard]] left_part part_left() const { return left_; }
  // After settle_and_prepare_record() or settle(): the tag of a record of a
  // layout this version does not know ("gU4"), left in place, with no record
  // of this delivery's; empty when there was none.
  [[nodiscard]] const std::string &later_layout() const { return later_; }

  // Whether this delivery keeps an undo record (after
  // settle_and_prepare_record()).
  [[nodiscard]] bool has_record() const { return record_set_ || keeps_record_; }

  // From now until commit() or rollback(), every signal whose default action
  // ends the process (the hardware faults aside) cuts the mailbox back,
  // writes `notice` to standard output and ends the process with status 255.
  // On Windows the same goes for Ctrl-C, Ctrl-Break, a closed console,
  // logoff and shutdown. Once sync() has succeeded such a signal ends the
  // process with status 0 and no notice: the message is delivered.
  // Before begin() there is nothing to cut; called again after it (and after
  // settle_and_prepare_record()), it takes up the point to cut back to. When the cut
  // itself fails, `notice_if_not_cut` is written instead (`notice` when it
  // is empty). Armed before begin(), `notice` is said while the lock is
  // awaited and `notice_if_not_cut` once begin() holds it: nothing is cut
  // then, but the wait is over.
  void cancel_on_signal(const std::string &notice, const std::string &notice_if_not_cut = {});

  // Appends all `n` bytes at the end of the mailbox (with a record: the
  // bytes before them synced when they are not yet, the record's state for
  // this write set, then the bytes appended).
  error write(const char *data, std::size_t n);

  // Completes the undo record with the message's end and check (or, where
  // the file system has no room for it after all, removes it), then puts
  // everything on stable storage (for a mailbox that was empty under the
  // lock, as one this delivery created is, its directory entry too). When
  // that fails the delivery stays open for rollback(). Once it succeeds,
  // the message is delivered.
  error sync();

  // After sync(): removes the undo record (a record that stays is complete,
  // and the next delivery keeps the message), then closes the mailbox and so
  // releases the lock. Never fails: the message is delivered.
  error commit();

  // Undoes the delivery by the record's own rules (its bytes cut back to
  // the size begin() recorded, or text that a writer without the lock put
  // after them moved down over them), syncs, removes the undo record, then
  // closes the mailbox. Without a record its bytes are cut only when
  // nothing follows them. Files that cannot be cut (devices, pipes) are
  // only closed.
  error rollback();

 private:
  error write_piece(const char *data, std::size_t n);
  // rollback()'s undo by this delivery's own record.
  error rollback_by_record();
  void forget_record();
  // What a signal would undo now (mailbox/signal_rule.h).
  [[nodiscard]] armed_delivery armed() const;

  mailbox_opener &mailboxes_;
  std::unique_ptr<mailbox_file> file_;
  std::int64_t start_ = -1;    // size at begin(); -1 when nothing can be cut
  std::string name_;           // the mailbox as opened
  bool record_set_ = false;    // an undo record of ours is in place
  bool sync_name_ = false;     // empty under the lock (new): its directory is synced
  bool delivered_ = false;     // sync() succeeded
  bool keeps_record_ = false;  // this delivery keeps a record
  bool may_create_ = true;     // begin() may create the mailbox anew
  std::uint32_t file_id_ = 0;
  std::uint64_t before_ = 0;  // the digest of the bytes just before start_
  std::int64_t at_ = -1;      // where this delivery's bytes end
  std::int64_t reach_ = -1;   // where the write under way (or that failed) reaches
  undo::page_chain chain_;    // of the bytes start_..at_
  undo::record_v4 last_;      // the record's last state, as set
  left_part left_;
  std::string later_;  // see later_layout()
};

}  // namespace os
