// The renaming pass.
#include <charconv>

#include "os/os.h"
#include "seqfix/seqfix.h"

namespace {

// The decimal text of a place in the new sequence.
struct place_text {
  char buf[24];
  std::string_view text;
  explicit place_text(std::size_t place) {
    auto *const end = std::to_chars(buf, buf + sizeof buf, place).ptr;
    text = std::string_view(buf, static_cast<std::size_t>(end - buf));
  }
};

}  // namespace

int renumber_files(std::string_view base) {
  const std::string_view dir_part = directory_part(base);
  std::string old_name;
  std::string new_name;
  int status = 0;

  // The names for the file at `place` (1-based) of the order: it goes from
  // old_name to base.place.
  auto name_place = [&](std::size_t place, std::string_view place_digits) {
    const mail_file &f = mail_numbers[mail_order[place - 1]];
    old_name.assign(dir_part).append(f.name);
    new_name.assign(base).append(".").append(place_digits);
    return compare_mail_numbers(mail_number(f), place_digits);
  };
  // Returns whether the pass may go on.
  auto move = [&]() {
    std::printf("seqfix: renaming %s to %s\n", old_name.c_str(), new_name.c_str());
    if (old_name == new_name) return true;  // already in its place
    mail_names_changed = true;
    const os::error e = os::rename_new(old_name.c_str(), new_name.c_str());
    if (!e.failed()) return true;
    status = -1;
    if (e.kind == os::error::not_found) {
      // Gone: it holds no name and stands nowhere in the order, so the
      // others may still take their places around the gap it leaves.
      std::printf("seqfix: file %s not found\n", old_name.c_str());
      return true;
    }
    if (e.kind == os::error::exists) {
      std::printf("seqfix: file %s already exists\n", new_name.c_str());
    } else {
      std::printf("seqfix: can not rename %s to %s: %s\n", old_name.c_str(), new_name.c_str(),
                  os::reason(e));
    }
    return false;
  };

  // The only file that can hold a new name base.p is one whose name is
  // already exactly base.p (its number written without leading zeros). So:
  // 1. Files moving down (number above their place), smallest first: the
  //    holder of base.p has a smaller number, so it sits earlier in the
  //    order, moves down too, and has already gone. Files already in their
  //    place are announced here, in order; with distinct numbers from 1 up
  //    this step is the whole run.
  // 2. All the others (number at or below their place: after a mail 0, or
  //    beside an equal number or a zero-padded name), largest place first:
  //    the holder of base.p, unless it left in step 1, sits later in the
  //    order, moves up, and has already gone too.
  // Every step is one no-replace rename, and the pass stops at the first
  // one that cannot be made (a squatter on base.p, a refusal), so an
  // interrupted or stopped pass leaves each file under one name (killed
  // inside a link-and-unlink rename, under two, which the next scan takes
  // back to one) with the order by number unchanged, and running again
  // finishes the job. With
  // n_i the number of the file at place i, each file moved in
  // 1. stands at its place i, below every file still waiting: one of step 1
  //    at a place k above i has n_k > k > i; one of step 2 at a place j has
  //    n_j <= j < i when j is below i, and n_j >= n_i > i when above;
  // 2. stands at its place j, above every file still waiting at a place k
  //    below j, whose number n_k is at most k; and a file of step 1 at a
  //    place i below such a k has i <= n_i <= n_k, equal only when the two
  //    numbers were equal from the start, whose order is free anyway.
  // Going on past a failed rename would break this: a later file would
  // take a place below the one that stayed behind.
  const std::size_t n = mail_count();
  for (std::size_t place = 1; place <= n; ++place) {
    const place_text p(place);
    if ((name_place(place, p.text) > 0 || old_name == new_name) && !move()) return status;
  }
  for (std::size_t place = n; place >= 1; --place) {
    const place_text p(place);
    if (name_place(place, p.text) <= 0 && old_name != new_name && !move()) return status;
  }
  return status;
}
