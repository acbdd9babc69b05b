// The delivery in process, with failures injected through the
// operating-system layer where no real fault can be made on demand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "gulpit/gulpit.h"
#include "helpers.h"
#include "os/os.h"

namespace {

// Standard input read from a file for the life of the object.
struct stdin_from {
  int saved;
  explicit stdin_from(const std::string &path) : saved(dup(STDIN_FILENO)) {
    const int fd = open(path.c_str(), O_RDONLY);
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
  ~stdin_from() {
    dup2(saved, STDIN_FILENO);
    close(saved);
  }
  off_t offset() const { return lseek(STDIN_FILENO, 0, SEEK_CUR); }
};

struct GulpitFaults : testing::Test {
  temp_dir dir;
  std::string mbox = dir / "mbox";
  void SetUp() override {
    write_file(mbox, "old mail\r\n\r\n");
    write_file(dir / "message", "a new message\n");
  }
  void TearDown() override {
    os::faults::open_append = nullptr;
    os::faults::fsync = ::fsync;
    os::faults::close = ::close;
  }
  std::string deliver(int &status) {
    testing::internal::CaptureStdout();
    status = append_mail(mbox.c_str());
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(GulpitFaults, SecondOpenFailingIsAnErrorAndReadsNothing) {
  stdin_from in(dir / "message");
  os::faults::open_append = [](const char *) { return EACCES; };
  int status = 0;
  EXPECT_EQ(deliver(status), "gulpit: error\n");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(in.offset(), 0);
  EXPECT_EQ(read_file(mbox), "old mail\r\n\r\n");
}

// The descriptors the delivery synced, and which of them it had still open
// for writing when it did (a sync of a closed descriptor proves nothing).
std::vector<int> synced;
int recording_fsync(int fd) {
  synced.push_back(fd);
  return ::fsync(fd);
}

TEST_F(GulpitFaults, SuccessComesOnlyAfterTheMailboxIsSynced) {
  stdin_from in(dir / "message");
  synced.clear();
  os::faults::fsync = recording_fsync;
  // The mailbox's descriptor must still be open at the close, so that the
  // sync recorded is the one that counts.
  os::faults::close = [](int fd) {
    EXPECT_EQ(synced, std::vector<int>{fd}) << "the mailbox was not synced before success";
    return ::close(fd);
  };
  int status = -1;
  EXPECT_EQ(deliver(status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(synced.size(), 1u);
  EXPECT_EQ(read_file(mbox), "old mail\r\n\r\na new message\r\n\r\n\r\n");
}

TEST_F(GulpitFaults, CloseFailingAfterTheSyncIsStillADelivery) {
  // The message is on disk: a failure now would make the sender deliver
  // it a second time.
  stdin_from in(dir / "message");
  os::faults::close = [](int fd) {
    ::close(fd);
    errno = EIO;
    return -1;
  };
  int status = -1;
  EXPECT_EQ(deliver(status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(mbox), "old mail\r\n\r\na new message\r\n\r\n\r\n");
}

TEST_F(GulpitFaults, FailedSyncCutsTheMailboxBack) {
  stdin_from in(dir / "message");
  os::faults::fsync = [](int) { errno = EIO; return -1; };
  int status = 0;
  EXPECT_EQ(deliver(status), "gulpit: can not sync " + mbox + ": " + std::strerror(EIO) + "\n");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(read_file(mbox), "old mail\r\n\r\n");
}

}  // namespace
