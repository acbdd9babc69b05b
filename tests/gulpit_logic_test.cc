// The delivery in process, with failures injected through the
// operating-system layer where no real fault can be made on demand.
#include <gtest/gtest.h>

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
    os::faults::sync = nullptr;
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

TEST_F(GulpitFaults, FailedSyncCutsTheMailboxBack) {
  stdin_from in(dir / "message");
  os::faults::sync = [] { return error_io; };
  int status = 0;
  EXPECT_EQ(deliver(status), "gulpit: can not sync " + mbox + ": " + system_reason(error_io) + "\n");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(read_file(mbox), "old mail\r\n\r\n");
}

}  // namespace
