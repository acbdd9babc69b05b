// An in-memory mailbox behind the layer's narrow interface
// (mailbox/mailbox_file.h), as ninja's tests fake its disk: every call can be
// made to fail, and the process can be made to die after any number of
// calls (from then on nothing it does reaches the "disk"). What a kill
// leaves is then judged by the next delivery over the same disk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mailbox/mailbox_file.h"

namespace fake {

// One change made since the last sync, as a power cut may or may not
// find it on the disk (see power_cuts).
struct change {
  enum kind_t { append, write_at, truncate, set_record, remove_record };
  kind_t kind = append;
  std::int64_t at = 0;  // append, write_at: where; truncate: the new size
  std::string bytes;    // append, write_at: the bytes; set_record: the value
};

// What survives the process: the file's bytes and its record as the
// process left them (the system's cache: a kill keeps all of it), and
// what a power cut would find, with what came since the last sync.
struct disk {
  explicit disk(std::string text = {}) : bytes(text), synced_bytes(std::move(text)) {}
  std::string bytes;
  std::optional<std::string> record;
  std::uint64_t id = 4242;
  bool keeps_records = true;
  bool append_only = false;
  // An in-place write lands at the end, as on GlusterFS (its bricks keep
  // the O_APPEND the file was opened with), and is said to be done.
  bool in_place_appends = false;
  // The size under the lock is this many bytes short of the file's end (a
  // host that sees another's append late: GlusterFS with its default
  // client settings). The first append lands at the real end and is found
  // there, as the POSIX layer finds it: cut off again, error::stale_size.
  std::size_t stale_by = 0;
  // The next this many cuts to a size inside a page fill the rest of that
  // page with NUL bytes and then fail for want of room (btrfs over its
  // quota).
  int cuts_refused_half_way = 0;
  std::string synced_bytes;
  std::optional<std::string> synced_record;
  std::vector<change> pending;
  void synced() {
    synced_bytes = bytes;
    synced_record = record;
    pending.clear();
  }
};

// The calls a process makes on the disk, and how they go.
struct process {
  explicit process(disk *d, long calls = -1) : on(d), calls_left(calls) {}
  disk *on = nullptr;
  // Calls still allowed before the process dies (negative: never dies).
  long calls_left = -1;
  // Or a kill point named by its call: the process dies at the
  // die_nth-th call named die_at (1 is the first), which does not happen.
  std::string die_at;
  long die_nth = 0;
  bool dead = false;
  // A call that fails: its name and its number among calls of that name
  // (1 is the first); the error it fails with.
  std::string fail_call;
  int fail_nth = 0;
  os::error fail_with{os::error::other, 5};
  // A failing append first writes this many of its bytes (a full disk cuts
  // a write short anywhere).
  std::size_t fail_after_bytes = 0;
  // A kill that comes inside an append (the process's calls run out at
  // it) stops it where the kernel stops a buffered write: after this many
  // of the file's page boundaries past where it began (negative: before
  // its first byte).
  int killed_after_pages = -1;
  std::vector<std::string> log;
  // Called under the lock before each call, with its name: another program
  // that appends without the lock, say.
  std::function<void(const std::string &)> meanwhile;
};

class mailbox final : public os::mailbox_file {
 public:
  explicit mailbox(process &p) : p_(p) {}

  os::error lock(bool) override { return step("lock"); }
  os::error facts(os::file_facts &f) override {
    if (const os::error e = step("facts"); e.failed()) return e;
    f.regular = true;
    f.size = static_cast<std::int64_t>(d().bytes.size());
    f.id = d().id;
    return {};
  }
  os::error still_named(bool &same) override {
    same = true;
    return step("still_named");
  }
  os::error facts_under_lock(os::file_facts &f, bool &same) override {
    if (const os::error e = facts(f); e.failed()) return e;
    if (const os::error e = still_named(same); e.failed()) return e;
    stale_ = std::min(d().stale_by, d().bytes.size());
    f.size -= static_cast<std::int64_t>(stale_);
    return {};
  }
  os::error read_at(char *buf, std::size_t n, std::int64_t at, std::size_t &got) override {
    got = 0;
    if (const os::error e = step("read_at"); e.failed()) return e;
    const auto from = static_cast<std::size_t>(at);
    if (from < d().bytes.size()) got = d().bytes.copy(buf, n, from);
    return {};
  }
  os::error append(const char *data, std::size_t n) override {
    const bool alive = !p_.dead;
    if (const os::error e = step("append"); e.failed()) {
      if (p_.dead && alive && p_.killed_after_pages >= 0) {
        constexpr std::size_t page = 4096;
        const std::size_t at = d().bytes.size();
        const std::size_t to = (at / page + static_cast<std::size_t>(p_.killed_after_pages)) * page;
        const std::size_t part = std::min(n, to > at ? to - at : 0);
        d().pending.push_back({change::append, static_cast<std::int64_t>(at), {data, part}});
        d().bytes.append(data, part);
      }
      if (p_.dead) return e;
      const std::size_t part = std::min(n, p_.fail_after_bytes);
      d().pending.push_back(
          {change::append, static_cast<std::int64_t>(d().bytes.size()), {data, part}});
      d().bytes.append(data, part);
      return e;
    }
    d().pending.push_back({change::append, static_cast<std::int64_t>(d().bytes.size()), {data, n}});
    d().bytes.append(data, n);
    if (std::exchange(stale_, 0) > 0) {
      d().bytes.resize(d().bytes.size() - n);
      d().pending.push_back({change::truncate, static_cast<std::int64_t>(d().bytes.size()), {}});
      return {os::error::stale_size, 5};
    }
    return {};
  }
  os::error write_at(const char *data, std::size_t n, std::int64_t at) override {
    if (const os::error e = step("write_at"); e.failed()) return e;
    if (d().append_only) return {os::error::append_only, 1};
    if (d().in_place_appends) at = static_cast<std::int64_t>(d().bytes.size());
    const auto from = static_cast<std::size_t>(at);
    if (from + n > d().bytes.size()) d().bytes.resize(from + n, '\0');
    d().pending.push_back({change::write_at, at, {data, n}});
    d().bytes.replace(from, n, data, n);
    return {};
  }
  os::error truncate(std::int64_t size) override {
    if (const os::error e = step("truncate"); e.failed()) return e;
    if (d().append_only) return {os::error::append_only, 1};
    if (d().cuts_refused_half_way > 0 && size % 4096 != 0 &&
        static_cast<std::size_t>(size) < d().bytes.size()) {
      --d().cuts_refused_half_way;
      const auto from = static_cast<std::size_t>(size);
      const std::size_t to = std::min(d().bytes.size(), (from / 4096 + 1) * 4096);
      const std::string zeros(to - from, '\0');
      d().pending.push_back({change::write_at, size, zeros});
      d().bytes.replace(from, to - from, zeros);
      return {os::error::no_room, 122};
    }
    d().pending.push_back({change::truncate, size, {}});
    d().bytes.resize(static_cast<std::size_t>(size), '\0');
    return {};
  }
  // Either sync commits the journal, which holds the record's changes too
  // (a conservative model: a record set before an fdatasync may as well
  // be on the disk after it, or not, which the cuts before it cover).
  os::error sync_data() override { return synced(step("sync_data")); }
  os::error sync() override { return synced(step("sync")); }
  os::error sync_name() override { return step("sync_name"); }
  os::error read_record(std::string &value, bool &found) override {
    found = false;
    if (const os::error e = step("read_record"); e.failed()) return e;
    if (!d().keeps_records) return {os::error::no_record, 95};
    if (d().record) {
      value = *d().record;
      found = true;
    }
    return {};
  }
  os::error set_record(std::string_view value) override {
    if (const os::error e = step("set_record"); e.failed()) return e;
    if (!d().keeps_records) return {os::error::no_record, 95};
    d().record = std::string(value);
    d().pending.push_back({change::set_record, 0, std::string(value)});
    return {};
  }
  os::error remove_record() override {
    if (const os::error e = step("remove_record"); e.failed()) return e;
    if (!d().keeps_records) return {os::error::no_record, 95};
    d().record.reset();
    d().pending.push_back({change::remove_record, 0, {}});
    return {};
  }

 private:
  disk &d() { return *p_.on; }
  os::error synced(os::error e) {
    if (!e.failed()) d().synced();
    return e;
  }
  os::error step(const std::string &call) {
    if (p_.dead) return {os::error::other, 4};
    if (p_.calls_left == 0) {
      p_.dead = true;
      return {os::error::other, 4};
    }
    if (call == p_.die_at && --p_.die_nth == 0) {
      p_.dead = true;
      return {os::error::other, 4};
    }
    if (p_.calls_left > 0) --p_.calls_left;
    if (p_.meanwhile) p_.meanwhile(call);
    p_.log.push_back(call);
    if (call == p_.fail_call && --p_.fail_nth == 0) return p_.fail_with;
    return {};
  }
  process &p_;
  std::size_t stale_ = 0;  // the first append meets a stale size
};

// What a power cut can leave of a disk, as SQLite's crash VFS has it: the
// changes since the last sync each on the disk or not. The record's
// changes and cuts are the journal's: what reached the disk of them is
// the changes up to some point, in the order they were made. An append's
// bytes come back, or each of its pages (of the file's 4 KiB pages) as NUL
// bytes where the file system had sized the file but not yet written
// them; an in-place write comes back or not.
struct cut_model {
  // Every page of an append on its own (else all or none of them), at
  // most 2^10 ways per append.
  bool pages = false;
  // An append's new size reaches the disk with the journal's changes up to
  // it (ext4 without delayed allocation); else it may also come later than
  // them, or never (delayed allocation sizes the file when its blocks are
  // written, in a later transaction), a gap before a later append read as
  // NUL bytes.
  bool sizes_journaled = true;
};

namespace cuts {

constexpr std::int64_t page = 4096;

// A change with a choice of how it comes back, and how many ways it has.
struct choice {
  std::size_t change = 0;
  std::size_t ways = 0;
};

// The choices when the journal kept its first `kept` changes. For an
// append, way 0 keeps every page; where sizes can lag, the last way drops
// it.
inline std::vector<choice> choices_of(const disk &d, cut_model model, std::size_t kept) {
  std::vector<choice> out;
  std::size_t in_journal = 0;
  for (std::size_t i = 0; i < d.pending.size(); ++i) {
    const change &c = d.pending[i];
    if (c.kind == change::write_at) {
      out.push_back({i, 2});
      continue;
    }
    if (in_journal++ >= kept || c.kind != change::append || c.bytes.empty()) continue;
    const std::int64_t first = c.at / page;
    const std::int64_t last = (c.at + static_cast<std::int64_t>(c.bytes.size()) - 1) / page;
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(last - first + 1, 10));
    const std::size_t ways = model.pages ? std::size_t{1} << n : 2;
    out.push_back({i, ways + (model.sizes_journaled ? 0 : 1)});
  }
  return out;
}

// Fills with NUL bytes each page of the append `c` (already in `bytes`)
// whose bit is set in `holes`, counted from the append's first page.
inline void hole_pages(std::string &bytes, const change &c, std::size_t holes) {
  const std::int64_t end = c.at + static_cast<std::int64_t>(c.bytes.size());
  for (std::size_t k = 0; k < 64 && (holes >> k) != 0; ++k) {
    if (((holes >> k) & 1) == 0) continue;
    const std::int64_t at_page = c.at / page + static_cast<std::int64_t>(k);
    const std::int64_t from = std::max<std::int64_t>(c.at, at_page * page);
    const std::int64_t to = std::min<std::int64_t>(end, (at_page + 1) * page);
    if (from < to) std::fill(bytes.begin() + from, bytes.begin() + to, '\0');
  }
}

// The change `c` as it comes back in way `w` of `ways`.
inline void apply(disk &cut, const change &c, std::size_t w, std::size_t ways, cut_model model) {
  const auto at = static_cast<std::size_t>(c.at);
  switch (c.kind) {
    case change::write_at:
      if (w != 1) break;
      if (at + c.bytes.size() > cut.bytes.size()) cut.bytes.resize(at + c.bytes.size(), '\0');
      cut.bytes.replace(at, c.bytes.size(), c.bytes);
      break;
    case change::append:
      if (!model.sizes_journaled && w + 1 == ways) break;  // its size never reached the disk
      if (cut.bytes.size() < at) cut.bytes.resize(at, '\0');
      cut.bytes.replace(at, std::string::npos, c.bytes);
      // Bit k of the way holes the append's k-th page (pages: each on its
      // own; else way 1 holes all of them).
      hole_pages(cut.bytes, c, model.pages ? w : (w == 1 ? ~std::size_t{0} : 0));
      break;
    case change::truncate:
      cut.bytes.resize(at, '\0');
      break;
    case change::set_record:
      cut.record = c.bytes;
      break;
    case change::remove_record:
      cut.record.reset();
      break;
  }
}

// The disk after a cut that kept the journal's first `kept` changes, each
// change with a choice coming back as `way` says.
inline disk one_cut(const disk &d, cut_model model, std::size_t kept,
                    const std::vector<choice> &choices, const std::vector<std::size_t> &way) {
  disk cut = d;
  cut.bytes = d.synced_bytes;
  cut.record = d.synced_record;
  std::size_t in_journal = 0;
  for (std::size_t i = 0; i < d.pending.size(); ++i) {
    const change &c = d.pending[i];
    if (c.kind != change::write_at && in_journal++ >= kept) continue;
    std::size_t w = 0, ways = 0;
    for (std::size_t k = 0; k < choices.size(); ++k) {
      if (choices[k].change == i) {
        w = way[k];
        ways = choices[k].ways;
      }
    }
    apply(cut, c, w, ways, model);
  }
  cut.synced();
  return cut;
}

}  // namespace cuts

inline std::vector<disk> power_cuts(const disk &d, cut_model model) {
  std::vector<disk> out;
  std::size_t in_journal = 0;
  for (const change &c : d.pending) in_journal += c.kind != change::write_at ? 1 : 0;
  for (std::size_t kept = 0; kept <= in_journal; ++kept) {
    // Every way, counted up like a number with a digit per choice.
    const std::vector<cuts::choice> choices = cuts::choices_of(d, model, kept);
    std::vector<std::size_t> way(choices.size(), 0);
    for (;;) {
      out.push_back(cuts::one_cut(d, model, kept, choices, way));
      std::size_t k = 0;
      while (k < way.size() && ++way[k] == choices[k].ways) way[k++] = 0;
      if (k == way.size()) break;
    }
  }
  return out;
}

// Opens the fake mailbox of `p` whatever the name, as the platform opens
// files: handed to the transaction where it is made.
class opener final : public os::mailbox_opener {
 public:
  explicit opener(process &p) : p_(p) {}
  os::error open(const char *, bool, bool, std::unique_ptr<os::mailbox_file> &out) override {
    if (p_.dead) return {os::error::other, 4};
    out = std::make_unique<mailbox>(p_);
    return {};
  }

 private:
  process &p_;
};

}  // namespace fake
