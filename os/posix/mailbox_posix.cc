// The POSIX layer: the mailbox's calls (mailbox/mailbox_file.h) over a file
// descriptor. What a delivery does with them, and the undo record's rules,
// are mailbox/transaction.cc's and mailbox/undo_rules.cc's.
#include "mailbox/mailbox_file.h"
#include "os/os.h"
#include "os/posix/posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): the POSIX header
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace os {

// --- Appending to a mailbox -----------------------------------------------

namespace {

// Mail is private: a mailbox created here is for its owner alone. With
// O_NONBLOCK an open never waits: a FIFO that nobody reads fails (ENXIO)
// instead of waiting for a reader for ever, before any signal that
// cancels a delivery could be answered.
constexpr int mailbox_flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr mode_t new_mailbox_mode = 0600;

// --- The mailbox's calls ------------------------------------------------------
//
// What a delivery does with them, and the undo record's rules, are
// mailbox/transaction.cc's and mailbox/undo_rules.cc's; here only the system calls.

// The attribute cannot be used on this file: the file system keeps no user
// attributes (vfat, NFS before 4.2: ENOTSUP), or the file takes none
// (EPERM: append-only or immutable).
bool attribute_refused(int code) { return code == ENOTSUP || code == EOPNOTSUPP || code == EPERM; }

// No room for the attribute: the inode's and the attribute block's space
// taken by other attributes (ENOSPC; E2BIG where one value is too long for
// the file system), or the owner's quota used up (EDQUOT). The record's
// room must never decide whether mail is taken: such a mailbox takes it as
// one on a file system without attributes does.
bool no_room_for_record(int code) { return code == ENOSPC || code == E2BIG || code == EDQUOT; }

// A failed attribute call, sorted into the kinds the record's rules act on.
error record_error(int code) {
  if (attribute_refused(code)) return {error::no_record, code};
  if (no_room_for_record(code)) return {error::no_room, code};
  return from_errno(code);
}

}  // namespace

error remove_record(int fd, const char *name) {
  if (const int code = OS_HOOK(remove_record, name)) return record_error(code);
  if (fremovexattr(fd, record_attribute) != 0 && errno != ENODATA) return record_error(errno);
  return {};
}

// Cuts the mailbox back to `size` and syncs it: only a cut that is on the
// disk may lose its record. A file open for writing refuses a cut only when
// it is append-only (EPERM). Async-signal-safe: the handler cuts with it.
error cut_back(int fd, const char *name, off_t size) {
  int code = OS_HOOK(cut_back, name);
  if (code == 0 && ftruncate(fd, size) != 0) code = errno;
  if (code == EPERM) return {error::append_only, code};
  if (code != 0) return from_errno(code);
  if (OS_CALL(fsync)(fd) != 0) return last_error();
  return {};
}

namespace {

// Whether `name` leads to the file `held` describes (false when nothing has
// the name), and when it does, that file's type and size as the same look
// finds them: on a shared file system every call on the file is a round
// trip, and one look-up tells both. Only the type, the inode and the size
// are asked for (the device always comes): on ext4 with a journal, a
// look-up that reads the file's times makes the fsync that follows it
// slower.
error names_file(const std::string &name, const struct stat &held, bool &same, file_facts &f) {
  same = false;
#ifdef STATX_INO
  struct statx named {};
  if (statx(AT_FDCWD, name.c_str(), 0, STATX_TYPE | STATX_INO | STATX_SIZE, &named) == 0) {
    same = makedev(named.stx_dev_major, named.stx_dev_minor) == held.st_dev &&
           named.stx_ino == held.st_ino;
    f.regular = S_ISREG(named.stx_mode);
    f.size = static_cast<std::int64_t>(named.stx_size);
    f.id = static_cast<std::uint64_t>(named.stx_ino);
    return {};
  }
#else
  struct stat named {};
  if (stat(name.c_str(), &named) == 0) {
    same = named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    f.regular = S_ISREG(named.st_mode);
    f.size = static_cast<std::int64_t>(named.st_size);
    f.id = static_cast<std::uint64_t>(named.st_ino);
    return {};
  }
#endif
  if (errno == ENOENT || errno == ENOTDIR) return {};
  return last_error();
}

// Puts the name of the mailbox `name`, open as `fd`, on the disk: POSIX
// promises a new name only after a sync of its directory, and a file
// system without a journal does not write it with the file. The directory
// is the one that holds the file itself (past every symbolic link on the
// way).
error sync_directory_of(const std::string &name, int fd) {
  error failed;
  const std::unique_ptr<char, void (*)(void *)> real(realpath(name.c_str(), nullptr), std::free);
  if (real) {
    std::string dir(real.get(), directory_length(real.get()));
    if (dir.size() > 1) dir.pop_back();  // "/var/spool/waffle", "/"
    failed = sync_directory(dir.c_str());
  } else {
    failed = last_error();
  }
  if (failed.code != EACCES && failed.code != EPERM) return failed;
  // A spool its deliverers may write and search but not read (0333, 1733):
  // the directory does not open for its sync. A sync of the whole file
  // system that holds the mailbox writes the name as well, and only once
  // it has succeeded is the message delivered.
  if (const int code = OS_HOOK(sync_file_system, name.c_str())) return from_errno(code);
  if (syncfs(fd) != 0) return last_error();
  return {};
}

// The mailbox opened for a delivery. Read-write where the permissions
// allow: what an earlier delivery left is read back through this very
// descriptor, since closing a second one would release the process's
// classic fcntl locks on the file with it. Write-only otherwise (a mailbox
// one may only append to, whose record cannot be read either). A FIFO is
// write-only whatever the permissions: open read-write, it would have a
// reader in us and never fail for want of one. The open waits only for a
// lease that another program holds on a regular file (an NFS server's
// delegation, Samba), which the system asks it to give up within a bound;
// writes to a FIFO or a device wait as usual, without O_NONBLOCK. Every
// write appends (O_APPEND): after whatever is in the file at that moment,
// whoever else writes.
int open_for_delivery(const char *name, bool create, bool read_only, struct stat &st) {
  const int creating = read_only ? (O_CLOEXEC | O_NOCTTY | O_NONBLOCK)
                       : create  ? mailbox_flags
                                 : mailbox_flags & ~O_CREAT;
  int flags = creating;
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(name, (read_only ? O_RDONLY : O_RDWR) | flags, new_mailbox_mode);
    if (fd < 0 && !read_only && (errno == EACCES || errno == EPERM))
      fd = ::open(name, O_WRONLY | flags, new_mailbox_mode);
    if (fd < 0 && errno != EWOULDBLOCK) return -1;
    flags &= ~O_NONBLOCK;
  }
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  if (S_ISREG(st.st_mode)) return fd;
  if (read_only) {
    ::close(fd);
    errno = EINVAL;  // only a regular file is read as a mailbox
    return -1;
  }
  if (S_ISFIFO(st.st_mode) && (fcntl(fd, F_GETFL) & O_ACCMODE) != O_WRONLY) {
    ::close(fd);
    fd = ::open(name, O_WRONLY | creating, new_mailbox_mode);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) {
      const int code = errno;
      ::close(fd);
      errno = code;
      return -1;
    }
  }
  const int now = fcntl(fd, F_GETFL);
  if (now < 0 || fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

// Waits for a lock on the whole file, however long it grows. An
// open-file-description lock belongs to this descriptor alone: a classic
// fcntl lock goes with the first close of any descriptor the process has
// of the file. The two kinds exclude each other, so a program that takes
// the classic lock excludes a delivery and is excluded by it. Where the
// system knows only the classic lock (EINVAL: Linux before 3.15), it holds
// as well, since a delivery opens no second descriptor of its mailbox.
error lock_whole_file(int fd, bool shared, bool &own) {
  if (const int code = lock_whole(fd, shared ? F_RDLCK : F_WRLCK, own, {})) return from_errno(code);
  return {};
}

// Writes all `n` bytes at `at` through `fd`, its O_APPEND taken off for
// the call; `size` is the file's size afterwards.
error write_in_place(int fd, const char *data, std::size_t n, std::int64_t at, std::int64_t &size) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return last_error();
  if ((flags & O_APPEND) != 0 && fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0)
    return errno == EPERM ? error{error::append_only, EPERM} : last_error();
  error failed;
  while (n > 0 && !failed.failed()) {
    const ssize_t done = pwrite(fd, data, n, static_cast<off_t>(at));
    if (done < 0) {
      if (errno != EINTR) failed = last_error();
      continue;
    }
    if (done == 0) failed = from_errno(EIO);
    data += done;
    n -= static_cast<std::size_t>(done);
    at += done;
  }
  if ((flags & O_APPEND) != 0 && fcntl(fd, F_SETFL, flags) != 0 && !failed.failed())
    failed = last_error();
  if (failed.failed()) return failed;
  struct stat after {};
  if (fstat(fd, &after) != 0) return last_error();
  size = static_cast<std::int64_t>(after.st_size);
  return {};
}

class posix_mailbox final : public mailbox_file {
 public:
  posix_mailbox(int fd, std::string name, const struct stat &opened)
      : fd_(fd), name_(std::move(name)), dev_(opened.st_dev), ino_(opened.st_ino) {}
  ~posix_mailbox() override {
    // A failed close loses nothing; the lock goes with the descriptor.
    (void)OS_CALL(close)(fd_);
  }

  error lock(bool shared) override { return lock_whole_file(fd_, shared, own_lock_); }

  error facts(file_facts &f) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return last_error();
    f.regular = S_ISREG(st.st_mode);
    f.size = static_cast<std::int64_t>(st.st_size);
    f.id = static_cast<std::uint64_t>(st.st_ino);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return {};
  }

  error still_named(bool &same) override {
    file_facts named;
    return names_file(name_, held(), same, named);
  }

  // The look-up of the name alone: it leads to the file the descriptor
  // holds (the device and inode the open found), so its size is that
  // file's. The first append checks it against where its bytes landed.
  error facts_under_lock(file_facts &f, bool &same) override {
    if (const error e = names_file(name_, held(), same, f); e.failed()) return e;
    if (!same) return facts(f);
    end_under_lock_ = f.regular ? f.size : -1;
    return {};
  }

  error read_at(char *buf, std::size_t n, std::int64_t at, std::size_t &got) override {
    got = 0;
    if (const int code = OS_HOOK(read_back, name_.c_str())) return from_errno(code);
    while (got < n) {
      const ssize_t r =
          pread(fd_, buf + got, n - got, static_cast<off_t>(at) + static_cast<off_t>(got));
      if (r < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return {};
  }

  // The first append of a delivery also shows whether the size under the
  // lock was the file's end: its bytes end at that size and their length
  // when it was. A local file system's word is final: whatever else the
  // file holds now came from a program that appends without the lock,
  // before or after them. Through FUSE a longer file means either such a
  // program appended after them (then they stand at that size) or the size
  // was stale: a file system shared by several hosts that showed this one
  // an old size (GlusterFS with its default client settings) put them at
  // the real end, after another host's text, where the undo record does
  // not look for them, and whose bytes it could take for this delivery's.
  // (The descriptor's offset tells nothing there: it is the kernel's own
  // view of the size, refreshed or not.) A copy found at the end is cut
  // off again, and the delivery stops; so it does where the bytes cannot
  // be read back to tell.
  error append(const char *data, std::size_t n) override {
    const std::int64_t from = end_under_lock_;
    end_under_lock_ = -1;
    if (const error e = write_all(fd_, data, n); e.failed()) return e;
    if (from < 0 || n == 0) return {};
    const auto length = static_cast<std::int64_t>(n);
    struct stat st {};
    if (fstat(fd_, &st) != 0) return last_error();
    const auto end = static_cast<std::int64_t>(st.st_size);
    if (end == from + length || !on_fuse(fd_)) return {};
    bool ours = false;
    if (end > from + length && !holds_at(data, n, from, ours).failed() && ours) return {};
    if (end > from + length && !holds_at(data, n, end - length, ours).failed() && ours) {
      if (const error e = cut_back(fd_, name_.c_str(), st.st_size - static_cast<off_t>(n));
          e.failed())
        return e;
    }
    return {error::stale_size, EIO};
  }

  // The descriptor appends (O_APPEND), and Linux's pwrite on such a
  // descriptor appends too, whatever its offset. Taking the flag off for
  // the call is not enough everywhere (GlusterFS's bricks keep the flag the
  // file was opened with and append anyway), so the write goes through a
  // descriptor opened without it, which leaves the lock alone, being the
  // first one's own (open-file-description) lock. Under a classic lock,
  // which would go with that descriptor's close, the flag is taken off
  // instead. Either way the write is checked by the size it leaves: a file
  // grown by at least the write's length took it at its end, which is cut
  // off again (when nothing else came with it), and the write is misplaced:
  // a move that went on would copy the text after itself for ever. (A file
  // grown by less took another program's append, without the lock.)
  error write_at(const char *data, std::size_t n, std::int64_t at) override {
    struct stat before {};
    if (fstat(fd_, &before) != 0) return last_error();
    const auto end = static_cast<std::int64_t>(before.st_size);
    const auto appended = end + static_cast<std::int64_t>(n);
    int fd = fd_;
    if (own_lock_) {
      fd = ::open(name_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) return last_error();
    }
    struct stat st {};
    error failed;
    std::int64_t size = 0;
    if (fd != fd_ && fstat(fd, &st) != 0) failed = last_error();
    else if (fd != fd_ && (st.st_dev != before.st_dev || st.st_ino != before.st_ino))
      failed = {error::misplaced, EIO};  // the name leads to another file now
    else failed = write_in_place(fd, data, n, at, size);
    if (fd != fd_ && ::close(fd) != 0 && !failed.failed()) failed = last_error();
    if (failed.failed()) return failed;
    if (size < appended || at >= end) return {};
    if (size == appended) (void)truncate(end);
    return {error::misplaced, EIO};
  }

  error truncate(std::int64_t size) override {
    int code = OS_HOOK(cut_back, name_.c_str());
    if (code == 0 && ftruncate(fd_, static_cast<off_t>(size)) != 0) code = errno;
    if (code == EPERM) return {error::append_only, code};
    if (code != 0) return from_errno(code);
    if (end_under_lock_ >= 0) end_under_lock_ = size;
    return {};
  }

  error sync_data() override {
    if (fdatasync(fd_) != 0) return last_error();
    return {};
  }

  error sync() override {
    if (OS_CALL(fsync)(fd_) != 0) return last_error();
    return {};
  }

  error sync_name() override { return sync_directory_of(name_, fd_); }

  error read_record(std::string &value, bool &found) override {
    found = false;
    char buf[record_value_room];
    ssize_t n = -1;
    if (const int code = OS_HOOK(read_record, name_.c_str())) errno = code;
    else n = fgetxattr(fd_, record_attribute, buf, sizeof buf);
    if (n >= 0) {
      value.assign(buf, static_cast<std::size_t>(n));
      found = true;
      return {};
    }
    if (errno == ENODATA) return {};
    if (errno == ERANGE) {  // longer than any record: another program's value
      value.clear();
      found = true;
      return {};
    }
    // EACCES: a mailbox we may write but not read.
    if (errno == EACCES) return {error::unreadable, errno};
    return record_error(errno);
  }

  error set_record(std::string_view value) override {
    if (const int code = OS_HOOK(set_record, name_.c_str())) return record_error(code);
    if (fsetxattr(fd_, record_attribute, value.data(), value.size(), 0) != 0)
      return record_error(errno);
    return {};
  }

  error remove_record() override { return os::remove_record(fd_, name_.c_str()); }

  void arm_signals(const signal_arming &a) override { os::arm_signals(fd_, a); }

 private:
  // Whether the file holds the `n` bytes of `data` at `at`, compared a
  // piece at a time.
  error holds_at(const char *data, std::size_t n, std::int64_t at, bool &same) {
    same = false;
    if (at < 0) return {};
    char piece[16384];
    for (std::size_t done = 0; done < n;) {
      std::size_t got = 0;
      const std::size_t want = std::min(n - done, sizeof piece);
      if (const error e = read_at(piece, want, at + static_cast<std::int64_t>(done), got);
          e.failed())
        return e;
      if (got < want || std::memcmp(piece, data + done, want) != 0) return {};
      done += want;
    }
    same = true;
    return {};
  }

  [[nodiscard]] struct stat held() const {
    struct stat st {};
    st.st_dev = dev_;
    st.st_ino = ino_;
    return st;
  }

  int fd_;
  std::string name_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool own_lock_ = false;  // the lock is the descriptor's own (OFD), not the process's
  // The file's end as the look under the lock found it, and as cuts have
  // moved it since: the first append checks where its bytes landed (-1:
  // nothing to check).
  std::int64_t end_under_lock_ = -1;
};

}  // namespace

error open_mailbox_file(const char *name, bool create, bool read_only,
                        std::unique_ptr<mailbox_file> &out) {
  if (const int code = OS_HOOK(open_append, name)) return from_errno(code);
  struct stat opened {};
  const int fd = open_for_delivery(name, create, read_only, opened);
  if (fd < 0) return last_error();
  out = std::make_unique<posix_mailbox>(fd, name, opened);
  return {};
}

// The check the open with O_CREAT makes, without the create: the
// directory searched and written as the effective user (root too meets a
// read-only mount, or an immutable directory: EROFS, EPERM).
error may_create(const char *name) {
  const std::size_t length = directory_length(name);
  const std::string dir = length == 0 ? std::string(".") : std::string(name, length);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return from_errno(ENOTDIR);
  if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return last_error();
  return {};
}

}  // namespace os
