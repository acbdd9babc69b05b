// The delivery in process, with failures injected through the
// operating-system layer where no real fault can be made on demand.
#include <gtest/gtest.h>

#include <vector>

#include "gulpit/gulpit.h"
#include "helpers.h"
#include "os/os.h"

namespace {

struct GulpitFaults : testing::Test {
  temp_dir dir;
  std::string mbox = dir / "mbox";
  void SetUp() override {
    write_file(mbox, "old mail\r\n\r\n");
    write_file(dir / "message", "a new message\n");
  }
  void TearDown() override {
    os::faults::open_append = nullptr;
    os::faults::fsync = sys_fsync;
    os::faults::close = sys_close;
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
  os::faults::open_append = [](const char *) { return error_access; };
  int status = 0;
  EXPECT_EQ(deliver(status), "gulpit: error\n");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(in.offset(), 0);
  EXPECT_EQ(read_file(mbox), "old mail\r\n\r\n");
}

// The descriptors the delivery synced, and which of them it had still open
// for writing when it did (a sync of a closed descriptor proves nothing).
std::vector<sys_handle> synced;
int recording_fsync(sys_handle fd) {
  synced.push_back(fd);
  return sys_fsync(fd);
}

TEST_F(GulpitFaults, SuccessComesOnlyAfterTheMailboxIsSynced) {
  stdin_from in(dir / "message");
  synced.clear();
  os::faults::fsync = recording_fsync;
  // The mailbox's descriptor must still be open at the close, so that the
  // sync recorded is the one that counts.
  os::faults::close = [](sys_handle fd) {
    EXPECT_EQ(synced, std::vector<sys_handle>{fd}) << "the mailbox was not synced before success";
    return sys_close(fd);
  };
  int status = -1;
  EXPECT_EQ(deliver(status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(synced.size(), 1U);
  EXPECT_EQ(read_file(mbox), "old mail\r\n\r\na new message\r\n\r\n\r\n");
}

TEST_F(GulpitFaults, CloseFailingAfterTheSyncIsStillADelivery) {
  // The message is on disk: a failure now would make the sender deliver
  // it a second time.
  stdin_from in(dir / "message");
  os::faults::close = [](sys_handle fd) {
    sys_close(fd);
    return fail_with(error_io);
  };
  int status = -1;
  EXPECT_EQ(deliver(status), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(mbox), "old mail\r\n\r\na new message\r\n\r\n\r\n");
}

TEST_F(GulpitFaults, FailedSyncCutsTheMailboxBack) {
  stdin_from in(dir / "message");
  os::faults::fsync = [](sys_handle) { return fail_with(error_io); };
  int status = 0;
  EXPECT_EQ(deliver(status),
            "gulpit: can not sync " + mbox + ": " + system_reason(error_io) + "\n");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(read_file(mbox), "old mail\r\n\r\n");
}

}  // namespace
