// The test helpers that are the same on every platform.
#include "helpers.h"
#include "mailbox/undo_record.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Reads and writes whole files, runs programs to their end and builds undo records from a
// mailbox's current bytes. Names enter std::filesystem as UTF-8 through fs_path and come back
// through utf8_name, so the rest handles plain strings. delivery_state_of and stage_of read the
// mailbox when called, so it must already hold the bytes before start that the record is bound to.
std::filesystem::path fs_path(const std::string &utf8) {
  // A char8_t string is taken as UTF-8 on every platform; a plain char string would be read in the
  // native narrow encoding, which on Windows need not be UTF-8.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

namespace {

std::string utf8_name(const std::filesystem::path &p) {
  const std::u8string s = p.filename().u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

void write_file(const std::string &path, const std::string &content) {
  std::ofstream f(fs_path(path), std::ios::binary | std::ios::trunc);
  f << content;
  // The flush brings out errors of bytes still buffered, which the destructor would swallow.
  if (!f.flush()) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path) {
  std::ifstream f(fs_path(path), std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // For an empty file this sets the failbit of s, but str() still gives the empty string.
  s << f.rdbuf();
  return s.str();
}

std::map<std::string, std::string> dir_contents(const std::string &dir) {
  std::map<std::string, std::string> result;
  for (const auto &e : std::filesystem::directory_iterator(fs_path(dir))) {
    const std::string name = utf8_name(e.path());
    // Must come first: is_regular_file and is_directory follow links, so a link to a file would
    // otherwise show the target's content.
    if (e.is_symlink()) result[name] = "<link>";
    else if (e.is_regular_file()) result[name] = read_file(dir + "/" + name);
    else if (e.is_directory()) result[name] = "<dir>";
    else result[name] = "<other>";
  }
  return result;
}

std::vector<std::string> readdir_order(const std::string &dir) {
  // directory_iterator lists in the system's own order (readdir,
  // FindNextFile) and leaves out . and ..
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(fs_path(dir)))
    names.push_back(utf8_name(e.path()));
  return names;
}

run_result run(const std::vector<std::string> &argv, const std::string &input, spawn_options opts) {
  temp_dir io;
  const std::string in_path = io / "stdin";
  write_file(in_path, input);
  const sys_handle in = open_for_reading(in_path);
  // A handle from the caller wins, and input then goes unused.
  if (opts.stdin_handle == no_handle) opts.stdin_handle = in;
  const bool capture = opts.stdout_handle == no_handle && !opts.close_stdout;
  // Replaces any stdout_path the caller set. The output is read back before io goes out of scope
  // and removes its directory.
  if (capture) opts.stdout_path = io / "stdout";
  const int status = wait_child(spawn(argv, opts));
  close_handle(in);
  return {status, capture ? text_output(read_file(opts.stdout_path)) : ""};
}

testing::AssertionResult same_bytes(const std::string &got, const std::string &want) {
  if (got == want) return testing::AssertionSuccess();
  // Ends as the length of the common prefix, so when one string begins the other it is the shorter
  // one's size.
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  auto around = [at](const std::string &s) {
    const std::size_t from = at < 16 ? 0 : at - 16;
    // Up to 16 bytes before the difference and 32 from it on: a difference at 100 shows bytes 84
    // to 131.
    return testing::PrintToString(s.substr(std::min(from, s.size()), 48));
  };
  return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                     << "; first difference at offset " << at
                                     << "\n  got:  " << around(got) << "\n  want: " << around(want);
}

std::string regex_literal(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.[](){}*+?|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream s(text);
  // A final newline adds no empty line, but blank lines inside the text are kept.
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

int status_with_output_lost(const std::vector<std::string> &argv) {
  spawn_options opts;
  int code = 0;
  opts.stdout_path = full_device(code);
  const pipe_ends out = make_pipe();
  // With no reader left, the child's writes fail instead of filling the pipe's buffer.
  close_handle(out.read);
  if (opts.stdout_path.empty()) opts.stdout_handle = out.write;
  const int status = wait_child(spawn(argv, opts));
  close_handle(out.write);
  return status;
}

std::string numbered_message(int id, std::size_t bytes) {
  std::string m;
  // Adds whole lines until the size is reached, so the result can run past bytes by part of a
  // line; 0 gives an empty message.
  for (int line = 0; m.size() < bytes; ++line) {
    m += "message " + std::to_string(id) + " line " + std::to_string(line) +
         " the quick brown fox jumps over the lazy dog\n";
  }
  return m;
}

std::string delivery_state_of(const std::string &mailbox, bool complete, std::int64_t start,
                              std::int64_t begun, const std::string &meant) {
  const std::string text = read_file(mailbox);
  const std::size_t to = std::min(static_cast<std::size_t>(start), text.size());
  // The comparison keeps the unsigned subtraction from wrapping near the start of the file.
  const std::size_t from = to < os::undo::before_span ? 0 : to - os::undo::before_span;
  os::undo::digest before;
  before.add(text.data() + from, to - from);
  // Needs begun >= start. With start 100, begun 150 and 80 bytes meant, 50 count as written and
  // length becomes 30.
  const auto written = std::min(static_cast<std::size_t>(begun - start), meant.size());
  os::undo::page_chain chain(start);
  chain.add(meant.data(), written);
  os::undo::record_v4 s;
  s.kind = complete ? os::undo::record_v4::complete : os::undo::record_v4::writing;
  s.file = file_number_of(mailbox);
  s.start = start;
  s.begun = begun;
  s.length = static_cast<std::uint32_t>(meant.size() - written);
  s.before = static_cast<std::uint32_t>(before.value());
  // first and done must be taken here, while the chain holds just the bytes before begun; the loop
  // below feeds the same chain on to give whole.
  s.first = static_cast<std::uint32_t>(chain.first_piece());
  s.done = chain.value();
  // Each piece of the last write between the file's page boundaries; one
  // that begins inside a page after the start by its own bytes.
  std::size_t page = 0;
  // If page_size were 4096, a write from 5000 to 9000 with start 100 would give two pieces: 3192
  // bytes up to 8192, named by their own digest, then 808 bytes named by the chain's value.
  for (std::size_t i = written; i < meant.size(); ++page) {
    const auto k = std::min(meant.size() - i, static_cast<std::size_t>(chain.room_in_page()));
    // Worked out before the chain takes the piece, since it depends on where the piece begins.
    const bool own = chain.at() % os::undo::page_size != 0 && chain.at() > start;
    // The chain takes the piece even when v is replaced below, because whole must cover every
    // byte.
    std::uint64_t v = chain.add_within_page(meant.data() + i, k);
    if (own) {
      os::undo::digest d;
      d.add(meant.data() + i, k);
      v = d.value();
    }
    s.pages[page] = static_cast<std::uint32_t>(v);
    i += k;
  }
  s.whole = chain.value();
  return os::undo::bytes_of(s);
}

std::string stage_of(const std::string &mailbox, bool complete, std::int64_t start,
                     std::int64_t begun, const std::string &meant) {
  const std::string text = read_file(mailbox);
  // (A start past the end binds to nothing there.)
  const std::size_t to = std::min(static_cast<std::size_t>(start), text.size());
  const std::size_t from = to < os::undo::before_span ? 0 : to - os::undo::before_span;
  // Unlike the running chain of delivery_state_of, these are separate digests, each fed its own
  // range of bytes.
  os::undo::digest before, done, check, head;
  before.add(text.data() + from, to - from);
  const auto written = static_cast<std::size_t>(begun - start);
  done.add(meant.data(), std::min(written, meant.size()));
  check.add(meant.data(), meant.size());
  // The clamp matters because substr throws when the position is past the end; with everything
  // written, last is empty.
  const std::string_view last = std::string_view(meant).substr(std::min(written, meant.size()));
  // head_from works in file offsets, so begun is taken off to get an index into last.
  const auto skip = static_cast<std::size_t>(
      os::undo::head_from(begun, static_cast<std::int64_t>(last.size())) - begun);
  head.add(last.data() + skip, std::min(last.size() - skip, os::undo::head_span));
  os::undo::record_v3 s;
  s.kind = complete ? os::undo::record_v3::complete : os::undo::record_v3::writing;
  s.file = file_number_of(mailbox);
  s.start = start;
  s.begun = begun;
  s.length = static_cast<std::uint32_t>(last.size());
  s.before = static_cast<std::uint32_t>(before.value());
  os::undo::digest first;
  first.add(last.data(), std::min(last.size(), os::undo::first_span));
  s.first = static_cast<std::uint32_t>(first.value());
  s.done = done.value();
  s.whole = check.value();
  s.head = head.value();
  return os::undo::bytes_of(s);
}
