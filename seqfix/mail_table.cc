// The mail number table: the scan of the directory and the ordering.
#include <algorithm>
#include <numeric>

#include "os/os.h"
#include "seqfix/seqfix.h"

std::vector<mail_file> mail_numbers;
std::vector<std::uint32_t> mail_order;

std::optional<std::string_view> mail_number_of(std::string_view name,
                                               std::size_t base_length) {
  // The bare base itself, or anything that is not base-dot-something.
  if (name.size() <= base_length || name[base_length] != '.') return std::nullopt;
  std::string_view digits = name.substr(base_length + 1);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Leading zeros carry no value: vorn.007 is mail 7, and "vorn." is mail 0.
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? digits.substr(digits.size())
                                         : digits.substr(first);
}

int compare_mail_numbers(std::string_view a, std::string_view b) {
  // Without leading zeros, a longer digit string is a larger number; of two
  // equally long ones the text order is the numeric order. No digit string
  // is ever converted, so no length overflows.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

void scan_mail_numbers(std::string_view base) {
  mail_numbers.clear();
  // The number follows the name part of the base.
  const std::string_view dir_part = directory_part(base);
  const std::string dir = dir_part.empty() ? "." : std::string(dir_part);
  const std::string_view file = base.substr(dir_part.size());
  const std::string pattern = std::string(file) + ".";

  bool matched = false;
  const os::error e = os::find_files(dir.c_str(), pattern, [&](std::string_view name) {
    matched = true;
    if (const auto digits = mail_number_of(name, file.size())) {
      mail_numbers.push_back(
          {std::string(name), static_cast<std::uint32_t>(digits->data() - name.data())});
    }
  });
  if (e.kind == os::error::not_found) fatal("seqfix: file not found\n");
  if (e.failed()) {
    // A scan that stopped halfway would renumber only part of the mail and
    // so put the rest out of order: nothing is renamed.
    std::printf("seqfix: can not read directory %s: %s\n", dir.c_str(), os::reason(e));
    std::exit(FAILED_STATUS);
  }
  if (!matched) fatal("seqfix: file not found\n");
}

void order_by_number() {
  mail_order.resize(mail_count());
  std::iota(mail_order.begin(), mail_order.end(), 0u);
  std::stable_sort(mail_order.begin(), mail_order.end(), [](std::uint32_t a, std::uint32_t b) {
    return compare_mail_numbers(mail_number(mail_numbers[a]), mail_number(mail_numbers[b])) < 0;
  });
}
