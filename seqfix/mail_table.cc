// The mail number table: the scan of the directory and the ordering.
#include <algorithm>
#include <numeric>

#include "os/os.h"
#include "seqfix/seqfix.h"

std::vector<mail_file> mail_numbers;
std::vector<std::uint32_t> mail_order;
bool mail_names_changed = false;

std::optional<std::string_view> mail_number_of(std::string_view name, std::size_t base_length) {
  // The bare base itself, or anything that is not base-dot-something.
  if (name.size() <= base_length || name[base_length] != '.') return std::nullopt;
  std::string_view digits = name.substr(base_length + 1);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Leading zeros carry no value: vorn.007 is mail 7, and "vorn." is mail 0.
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? digits.substr(digits.size()) : digits.substr(first);
}

int compare_mail_numbers(std::string_view a, std::string_view b) {
  // Without leading zeros, a longer digit string is a larger number; of two
  // equally long ones the text order is the numeric order. No digit string
  // is ever converted, so no length overflows.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

namespace {

// The directory the mail files of `base` are in.
std::string directory_of(std::string_view base) {
  const std::string_view dir_part = directory_part(base);
  return dir_part.empty() ? "." : std::string(dir_part);
}

// A run killed between the link and the unlink of a rename (on file systems
// without a no-replace rename) leaves one file under two numbered names;
// counted twice, the mail would come twice in the sequence. Names of one
// file share the identity the listing gives, so only those are compared and
// no file is looked up otherwise. The file stays under the name that comes
// first by number: either name is a state an interrupted run can leave
// (before or after that rename), and both keep the order.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one group's steps share its state
void keep_each_file_once(std::string_view dir_part) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_id;  // id, entry
  by_id.reserve(mail_count());
  for (std::uint32_t k = 0; k < mail_count(); ++k) {
    if (mail_numbers[k].id != 0) by_id.emplace_back(mail_numbers[k].id, k);
  }
  std::sort(by_id.begin(), by_id.end());
  auto first_by_number = [](std::uint32_t a, std::uint32_t b) {
    const int c = compare_mail_numbers(mail_number(mail_numbers[a]), mail_number(mail_numbers[b]));
    return c < 0 || (c == 0 && a < b);
  };
  std::vector<bool> dropped;
  std::string keep_name, extra_name;
  for (std::size_t i = 0; i < by_id.size();) {
    std::size_t end = i + 1;
    while (end < by_id.size() && by_id[end].first == by_id[i].first) ++end;
    if (end - i > 1) {
      std::uint32_t keep = by_id[i].second;
      for (std::size_t j = i + 1; j < end; ++j) {
        if (first_by_number(by_id[j].second, keep)) keep = by_id[j].second;
      }
      keep_name.assign(dir_part).append(mail_numbers[keep].name);
      for (std::size_t j = i; j < end; ++j) {
        const std::uint32_t extra = by_id[j].second;
        if (extra == keep) continue;
        extra_name.assign(dir_part).append(mail_numbers[extra].name);
        // Listed identities can repeat for different files (some network
        // and user-space file systems give every entry the same one), so
        // the layer removes a name only when the lookup confirms it.
        bool removed = false;
        const os::error e = os::remove_second_name(keep_name.c_str(), extra_name.c_str(), removed);
        if (e.failed()) {
          // Nothing is renamed yet; renumbered now, the mail would be
          // there twice.
          std::printf("seqfix: can not remove %s, a second name of %s: %s\n", extra_name.c_str(),
                      keep_name.c_str(), os::reason(e));
          std::exit(FAILED_STATUS);
        }
        if (!removed) continue;
        mail_names_changed = true;
        std::printf("seqfix: removed %s, a second name of %s\n", extra_name.c_str(),
                    keep_name.c_str());
        dropped.resize(mail_count());
        dropped[extra] = true;
      }
    }
    i = end;
  }
  if (dropped.empty()) return;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < mail_count(); ++k) {
    if (dropped[k]) continue;
    if (kept != k) mail_numbers[kept] = std::move(mail_numbers[k]);
    ++kept;
  }
  mail_numbers.resize(kept);
}

}  // namespace

void lock_mail_directory(std::string_view base, os::directory_lock &lock) {
  const std::string dir = directory_of(base);
  // Said at once: a run held up by a long one (or one stopped at a
  // terminal) must not look hung in the log.
  const os::error e = lock.lock(dir.c_str(), [&] {
    std::printf("seqfix: waiting for another seqfix run in %s to finish\n", dir.c_str());
    std::fflush(stdout);
  });
  if (e.kind == os::error::not_found) fatal("seqfix: file not found\n");
  if (e.failed()) {
    std::printf("seqfix: can not lock directory %s: %s\n", dir.c_str(), os::reason(e));
    std::exit(FAILED_STATUS);
  }
}

namespace {

// Lists the directory `dir` into the table, the mail of the name `file`;
// returns whether anything there is named like it. The notes of stopped
// renames go into `notes` instead, when it is given. Ends the run when
// the directory cannot be read to its end.
bool list_mail_files(const std::string &dir, std::string_view file,
                     std::vector<std::string> *notes) {
  mail_numbers.clear();
  const std::string pattern = std::string(file) + ".";
  // Only a name that qualifies is looked up: a lookup of every name would
  // cost a call per entry and let one stray link (a loop, a target too long
  // to resolve, a directory that cannot be searched) end the whole scan.
  // The others count as a match, being named like the base, unless the
  // listing itself shows they are no files. All that this decides is
  // whether a run with nothing to renumber ends with "file not found",
  // which is not worth a lookup per name, and it never hides a mail file.
  bool matched = false;
  const os::error e = os::list_directory(dir.c_str(), pattern, [&](const os::dir_entry &entry) {
    const auto digits = mail_number_of(entry.name, file.size());
    if (!digits) {
      if (notes != nullptr && os::is_rename_note(entry.name)) {
        notes->emplace_back(entry.name);
      } else if (entry.listed != os::dir_entry::not_file) {
        matched = true;
      }
      return;
    }
    if (!entry.is_file()) return;
    matched = true;
    mail_numbers.push_back({std::string(entry.name),
                            static_cast<std::uint32_t>(digits->data() - entry.name.data()),
                            entry.id});
  });
  if (e.kind == os::error::not_found) fatal("seqfix: file not found\n");
  if (e.failed()) {
    // A scan that stopped halfway would renumber only part of the mail and
    // so put the rest out of order: nothing is renamed.
    std::printf("seqfix: can not read directory %s: %s\n", dir.c_str(), os::reason(e));
    std::exit(FAILED_STATUS);
  }
  return matched;
}

// A run killed inside a rename on a file system with neither a no-replace
// rename nor hard links leaves a note beside the new name, and maybe an
// empty file that held that name while the mail still had its old one.
// Counted, that file would be a mail that never came, so it goes before
// the mail is counted (the listing is made again after).
void finish_stopped_renames(std::string_view dir_part, const std::vector<std::string> &notes) {
  std::string note, removed;
  for (const auto &name : notes) {
    note.assign(dir_part).append(name);
    const os::error e = os::settle_rename(note.c_str(), removed);
    if (e.failed()) {
      std::printf("seqfix: can not finish the stopped rename noted in %s: %s\n", note.c_str(),
                  os::reason(e));
      std::exit(FAILED_STATUS);
    }
    mail_names_changed = true;
    if (!removed.empty()) {
      std::printf("seqfix: removed %s, left empty by a stopped rename\n", removed.c_str());
    }
  }
}

}  // namespace

void scan_mail_numbers(std::string_view base) {
  // The number follows the name part of the base.
  const std::string_view dir_part = directory_part(base);
  const std::string dir = directory_of(base);
  const std::string_view file = base.substr(dir_part.size());
  std::vector<std::string> notes;
  bool matched = list_mail_files(dir, file, &notes);
  if (!notes.empty()) {
    finish_stopped_renames(dir_part, notes);
    // Whatever is named like a note now is no note of a run's: a name.
    matched = list_mail_files(dir, file, nullptr);
  }
  if (!matched) fatal("seqfix: file not found\n");
  keep_each_file_once(dir_part);
}

void order_by_number() {
  mail_order.resize(mail_count());
  std::iota(mail_order.begin(), mail_order.end(), 0U);
  std::stable_sort(mail_order.begin(), mail_order.end(), [](std::uint32_t a, std::uint32_t b) {
    return compare_mail_numbers(mail_number(mail_numbers[a]), mail_number(mail_numbers[b])) < 0;
  });
}

void sync_mail_directory(std::string_view base) {
  if (!mail_names_changed) return;
  // One sync for the whole run: every rename and removal was in this one
  // directory, and until it is synced a power cut may bring back any mix of
  // old and new names.
  const std::string dir = directory_of(base);
  const os::error e = os::sync_directory(dir.c_str());
  if (e.failed()) {
    std::printf("seqfix: can not sync directory %s: %s\n", dir.c_str(), os::reason(e));
    std::exit(FAILED_STATUS);
  }
  mail_names_changed = false;
}
