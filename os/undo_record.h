// The text of a mailbox's undo record, the same on every platform; each
// layer fills in what identifies a file there. Used by the layers only: the
// programs know the record by its name alone.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace os::undo {

// One line, "gulpit-undo FILESYSTEM FILE SIZE\n": the mailbox it belongs to,
// by the numbers that name its file system and the file on it (device and
// inode on POSIX, volume serial number and file index on Windows: the same
// for every name of the file), and the size to cut it back to.
struct point {
  std::uint64_t file_system = 0, file = 0;
  std::int64_t size = -1;
};

inline constexpr std::string_view tag = "gulpit-undo";

inline std::string line_of(const point &p) {
  return std::string(tag) + " " + std::to_string(p.file_system) + " " + std::to_string(p.file) +
         " " + std::to_string(p.size) + "\n";
}

// The point a record's text gives; size -1 when the text is not a record.
// A record cut short never ends in its line end, so it is never taken for
// one.
inline point parse(std::string_view text) {
  point p;
  if (!text.starts_with(tag) || !text.ends_with('\n')) return p;
  text.remove_prefix(tag.size());
  std::uint64_t field[3];
  for (std::uint64_t &f : field) {
    if (!text.starts_with(' ')) return p;
    text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
    if (ec != std::errc() || end == text.data()) return p;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  }
  if (text != "\n" || field[2] > static_cast<std::uint64_t>(INT64_MAX)) return p;
  p.file_system = field[0];
  p.file = field[1];
  p.size = static_cast<std::int64_t>(field[2]);
  return p;
}

}  // namespace os::undo
