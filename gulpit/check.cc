// gulpit --check: one line for each mailbox that could not take mail, or
// that holds what a killed delivery left, and nothing for a healthy one.
#include <cstdio>

#include "gulpit/gulpit.h"
#include "mailbox/check.h"
#include "os/os.h"

namespace {

// The %lld conversions below need exactly long long, while std::int64_t is plain long on 64-bit
// Linux.
long long ll(std::int64_t v) { return static_cast<long long>(v); }

// The one line for mailbox `name`, or none; false when there was one.
bool tell(const char *name, const os::mailbox_health &h) {
  // Tested before h.left, and returns: a mailbox that fails here gets this one line, whatever else
  // it holds.
  if (h.cannot_take.failed()) {
    // The delivery's own words, then the system's reason.
    if (h.missing) {
      // A missing mailbox without a failure in cannot_take never gets here, so its absence alone
      // prints nothing.
      std::printf("gulpit: Can not append to %s: it does not exist, and can not be created: %s\n",
                  name, os::reason(h.cannot_take));
    } else {
      std::printf("gulpit: Can not append to %s: %s\n", name, os::reason(h.cannot_take));
    }
    return false;
  }
  // There is no default, so that a compiler warning about unhandled enumerators can point here
  // when a kind is added.
  switch (h.left) {
    case os::mailbox_health::nothing:
      return true;
    case os::mailbox_health::part:
      // With from 1000, to 1500 and size 1800, the 300 bytes after the part are another program's;
      // with size 1500 the part is the tail, and cutting is enough.
      if (h.to < h.size) {
        std::printf(
            "gulpit: %s holds a killed delivery's part from byte %lld to %lld, then another "
            "program's text to byte %lld: the next delivery or gulpit --settle moves that text "
            "down over the part\n",
            name, ll(h.from), ll(h.to), ll(h.size));
      } else {
        std::printf(
            "gulpit: %s holds a killed delivery's part from byte %lld to %lld: the next delivery "
            "or gulpit --settle cuts it off\n",
            name, ll(h.from), ll(h.to));
      }
      return false;
    // Here from and to bound the text being moved, not the part; start is where that text goes.
    case os::mailbox_health::moving:
      std::printf(
          "gulpit: %s holds a move that a killed run left under way: another program's text, "
          "from byte %lld to %lld, goes down to byte %lld over a killed delivery's part: the "
          "next delivery or gulpit --settle finishes it\n",
          name, ll(h.from), ll(h.to), ll(h.start));
      return false;
    case os::mailbox_health::earlier:
      // A negative end means unknown; 0 would still count as an offset.
      if (h.to < 0) {
        std::printf(
            "gulpit: %s holds what a killed delivery of an earlier version left, from byte %lld "
            "on, with no end its record tells: no run cuts it; look at it by hand\n",
            name, ll(h.from));
      } else {
        std::printf(
            "gulpit: %s holds what a killed delivery of an earlier version left, from byte %lld "
            "to %lld, before text its record cannot tell from it: no run cuts it; look at it by "
            "hand\n",
            name, ll(h.from), ll(h.to));
      }
      return false;
    case os::mailbox_health::later:
      std::printf(
          "gulpit: %s holds an undo record of a later version's layout (%s): left for that "
          "version's gulpit --settle\n",
          name, h.tag.c_str());
      return false;
  }
  // Reached only by a value outside the cases above, which passes as healthy.
  return true;
}

}  // namespace

// The result is -1 for any line printed, even for leftovers that the next delivery settles by
// itself.
int check_mailbox(const char *name) { return tell(name, os::check_mailbox(name)) ? 0 : -1; }
