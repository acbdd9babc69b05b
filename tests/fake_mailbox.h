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

// What survives the process: the file's bytes and its record.
struct disk {
  explicit disk(std::string text = {}) : bytes(std::move(text)) {}
  std::string bytes;
  std::optional<std::string> record;
  std::uint64_t id = 4242;
  bool keeps_records = true;
  bool append_only = false;
  // An in-place write lands at the end, as on GlusterFS (its bricks keep
  // the O_APPEND the file was opened with).
  bool in_place_appends = false;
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
  os::error read_at(char *buf, std::size_t n, std::int64_t at, std::size_t &got) override {
    got = 0;
    if (const os::error e = step("read_at"); e.failed()) return e;
    const auto from = static_cast<std::size_t>(at);
    if (from < d().bytes.size()) got = d().bytes.copy(buf, n, from);
    return {};
  }
  os::error append(const char *data, std::size_t n) override {
    if (const os::error e = step("append"); e.failed()) {
      if (!p_.dead) d().bytes.append(data, std::min(n, p_.fail_after_bytes));
      return e;
    }
    d().bytes.append(data, n);
    return {};
  }
  os::error write_at(const char *data, std::size_t n, std::int64_t at) override {
    if (const os::error e = step("write_at"); e.failed()) return e;
    if (d().append_only) return {os::error::append_only, 1};
    if (d().in_place_appends) {
      d().bytes.append(data, n);
      return {};
    }
    const auto from = static_cast<std::size_t>(at);
    if (from + n > d().bytes.size()) d().bytes.resize(from + n, '\0');
    d().bytes.replace(from, n, data, n);
    return {};
  }
  os::error truncate(std::int64_t size) override {
    if (const os::error e = step("truncate"); e.failed()) return e;
    if (d().append_only) return {os::error::append_only, 1};
    d().bytes.resize(static_cast<std::size_t>(size), '\0');
    return {};
  }
  os::error sync_data() override { return step("sync_data"); }
  os::error sync() override { return step("sync"); }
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
    return {};
  }
  os::error remove_record() override {
    if (const os::error e = step("remove_record"); e.failed()) return e;
    if (!d().keeps_records) return {os::error::no_record, 95};
    d().record.reset();
    return {};
  }

 private:
  disk &d() { return *p_.on; }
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
};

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
