// The delivery of one message: the check that the mailbox takes mail, and
// the copy of standard input onto its end.
#include "gulpit/gulpit.h"

#include <cstdio>
#include <new>
#include <string>

#include "gulpit/dos_text.h"
#include "mailbox/transaction.h"
#include "os/os.h"

namespace {

// Large blocks keep the system calls few; a converted block is at most
// twice as long.
constexpr std::size_t block_size = std::size_t{128} * 1024;

// The blank line after each message: "\n\n" written as DOS text.
constexpr char separator[] = "\r\n\r\n";
constexpr std::size_t separator_length = sizeof separator - 1;

// A delivery that fails is undone: the mailbox goes back to the size it had
// before, so that the sender, told of the failure, can safely send again.
int give_up(os::appender &box, const char *what, const char *name, const os::error &e) {
  const os::error undo = box.rollback();
  if (undo.failed()) {
    // The undo record stays after a failed cut, and the next delivery cuts
    // the mailbox back; without one the part written stays.
    std::printf("gulpit: %s %s: %s; cutting it back failed: %s%s\n", what, name, os::reason(e),
                os::reason(undo), !box.has_record() ? "" : "; the next delivery finishes the job");
  } else {
    std::printf("gulpit: %s %s: %s\n", what, name, os::reason(e));
  }
  return -1;
}

// What an earlier delivery left could not be settled.
int cannot_settle(os::appender &box, const char *name, const os::error &e) {
  if (e.kind != os::error::append_only)
    return give_up(box, "can not use the undo record of", name, e);
  // Mail taken now would be cut off with the killed delivery's part once
  // the file can be cut again: nothing is taken until then.
  (void)box.rollback();
  std::printf(
      "gulpit: can not use the undo record of %s: the mailbox is append-only; clear "
      "that, and the next delivery cuts off what an unfinished one left\n",
      name);
  return -1;
}

// Settling an earlier delivery's record of an earlier version may have had
// to leave its part in place: nothing in such a record tells where the part
// ends. Said, never cut.
void tell_part_left(const os::appender &box, const char *name) {
  const os::left_part part = box.part_left();
  if (part.from < 0) return;
  if (part.to < 0) {
    std::printf(
        "gulpit: what a killed delivery of an earlier version left may stay in %s "
        "from byte %lld on\n",
        name, static_cast<long long>(part.from));
  } else {
    std::printf(
        "gulpit: what a killed delivery of an earlier version left may stay in %s "
        "from byte %lld to %lld\n",
        name, static_cast<long long>(part.from), static_cast<long long>(part.to));
  }
}

// The message's text, converted, in memory: read_ahead_bound bytes at
// most. The first fill is read before the lock; a longer message's text
// goes on in further fills under it, each written as one piece, in the same
// room (taken once, and touched only as far as the text goes: a short
// message costs no more memory than its own length). The block read last
// lies beyond the text in the same room, which the delivery's guardian,
// forked once the lock is held, does not share: the fills under the lock
// copy no page.
class message_text {
 public:
  message_text() : room_(os::input_room(room_size)) {
    if (room_ == nullptr) throw std::bad_alloc();
  }
  message_text(const message_text &) = delete;
  message_text &operator=(const message_text &) = delete;
  ~message_text() { os::free_input_room(room_, room_size); }

  [[nodiscard]] const char *text() const { return room_; }
  [[nodiscard]] std::size_t length() const { return length_; }
  // The input is over: the rest of the message is in text().
  [[nodiscard]] bool ended() const { return ended_; }

  // From the start of the room, reads until the input ends or the next
  // block might not fit.
  os::error fill() {
    char *block = room_ + read_ahead_bound + separator_length;
    length_ = 0;
    while (length_ + 2 * block_size <= read_ahead_bound) {
      std::size_t got = 0;
      if (const os::error e = os::read_input(block, block_size, got); e.failed()) return e;
      if (got == 0) {
        ended_ = true;
        return {};
      }
      // After a Ctrl-Z the rest of the input is read and dropped (it
      // converts to nothing): the sender sees its whole message taken.
      length_ += dos_text_convert(state_, block, got, room_ + length_);
    }
    return {};
  }

  void add_separator() {
    for (std::size_t i = 0; i < separator_length; ++i) room_[length_++] = separator[i];
  }

 private:
  static constexpr std::size_t room_size = read_ahead_bound + separator_length + block_size;
  char *room_;
  std::size_t length_ = 0;
  dos_text_state state_;
  bool ended_ = false;
};

}  // namespace

int append_mail(const char *name) {
  os::appender box;
  // Armed before anything can wait (the open, the lock, which can take
  // long): a transport that gives up then still reads why in its log.
  // Once the lock is held the wait is over, but nothing of the message is
  // written until the point to cut back to is armed below.
  const std::string waited =
      std::string("gulpit: gave up waiting for the lock on ") + name + ", nothing written\n";
  const std::string before_message = std::string("gulpit: delivery to ") + name +
                                     " interrupted before the message, nothing written\n";
  box.cancel_on_signal(waited, before_message);
  // The open is the check that the mailbox takes mail (created empty when
  // missing): one open, where each is a round trip on a shared spool.
  if (box.open(name).failed()) {
    std::printf("gulpit: Can not append to %s\n", name);
    return -1;
  }

  // The message is read before the lock, as far as it fits in memory: a
  // sender that pauses then keeps no other delivery out of the mailbox.
  box.cancel_on_signal(std::string("gulpit: delivery to ") + name +
                       " interrupted while reading the message, nothing written\n");
  message_text text;
  os::error e = text.fill();
  if (e.failed()) return give_up(box, "can not read the message for", name, e);

  box.cancel_on_signal(waited, before_message);
  e = box.begin();
  if (e.failed()) return give_up(box, "can not lock", name, e);
  e = box.settle_and_prepare_record();
  if (e.failed()) return cannot_settle(box, name, e);
  tell_part_left(box, name);
  // Now with the point to cut back to. A cut that fails in the signal's
  // handler leaves the record, when there is one, for the next delivery.
  const std::string interrupted = std::string("gulpit: delivery to ") + name + " interrupted, ";
  box.cancel_on_signal(interrupted + "mailbox left as it was\n",
                       interrupted + "cutting it back failed; " +
                           (!box.has_record() ? "part of the message stays in it\n"
                                              : "the next delivery finishes the job\n"));

  // Each fill is handed over in one call, the last with the separator: a
  // message that ended within the first fill goes in one, and a longer one
  // in as many as it fills, read under the lock in the same room.
  for (;;) {
    if (text.ended()) text.add_separator();
    e = box.write(text.text(), text.length());
    if (e.failed()) return give_up(box, "can not write to", name, e);
    if (text.ended()) break;
    e = text.fill();
    if (e.failed()) return give_up(box, "can not read the message for", name, e);
  }
  // Synced: the message is delivered, and the commit that tidies up after
  // it never fails.
  e = box.sync();
  if (e.failed()) return give_up(box, "can not sync", name, e);
  (void)box.commit();
  return 0;
}

int settle_mailbox(const char *name) {
  os::appender box;
  if (box.open_existing(name).failed()) {
    std::printf("gulpit: Can not append to %s\n", name);
    return -1;
  }
  os::error e = box.begin();
  if (e.failed()) return give_up(box, "can not lock", name, e);
  e = box.settle();
  if (e.failed()) return cannot_settle(box, name, e);
  tell_part_left(box, name);
  if (!box.later_layout().empty()) {
    std::printf(
        "gulpit: %s holds an undo record of a later version's layout (%s), left for that "
        "version to settle\n",
        name, box.later_layout().c_str());
  }
  // Nothing was written: closing only lets the lock go.
  (void)box.rollback();
  return 0;
}

int settle_named_mailboxes() {
  // Names are gathered across reads; a name longer than any path the
  // system takes is refused as such.
  static char in[64 * 1024];
  std::string name;
  int failures = 0;
  for (;;) {
    std::size_t got = 0;
    const os::error e = os::read_input(in, sizeof in, got);
    if (e.failed()) {
      std::printf("gulpit: can not read the mailboxes' names: %s\n", os::reason(e));
      return -1;
    }
    for (std::size_t i = 0; i < got; ++i) {
      if (in[i] != '\n' && in[i] != '\0') {
        name += in[i];
        continue;
      }
      if (!name.empty() && settle_mailbox(name.c_str()) != 0) ++failures;
      name.clear();
    }
    if (got == 0) break;
  }
  if (!name.empty() && settle_mailbox(name.c_str()) != 0) ++failures;
  return failures == 0 ? 0 : -1;
}

int read_mailbox(const char *name) {
  std::fflush(stdout);
  const os::error e = os::read_settled(name);
  if (!e.failed()) return 0;
  std::printf("gulpit: can not read %s: %s\n", name, os::reason(e));
  return -1;
}
