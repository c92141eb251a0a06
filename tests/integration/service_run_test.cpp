// The service layer's run in a real process: a stop signal stops the program once, a second
// signal during a stuck stop ends the process at once (one right after the first does not), a
// failed start is returned.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "process.hpp"

namespace {

using namespace std::chrono_literals;
using vantrel::testing::Process;

TEST(ServiceRunTest, SignalStopsTheProgramOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    Process p({SERVICE_RUN_CHILD, "ok"});
    ASSERT_TRUE(p.WaitForOutput("started\n", 10s)) << p.Output();
    p.Signal(sig);
    auto status = p.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(p.Output(), "started\nstopping\nstopped\n");
    EXPECT_NE(p.Errors().find(std::string("msg=\"bridge: stopping\" signal=") +
                              (sig == SIGINT ? "interrupt" : "terminated")),
              std::string::npos)
        << p.Errors();
  }
}

TEST(ServiceRunTest, SecondSignalDuringStuckStopExitsAtOnce) {
  Process p({SERVICE_RUN_CHILD, "hang"});
  ASSERT_TRUE(p.WaitForOutput("started\n", 10s)) << p.Output();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitForOutput("stopping\n", 10s)) << p.Output();
  std::this_thread::sleep_for(1100ms);  // past the window in which a repeat is the same request
  p.Signal(SIGINT);
  auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value()) << "still running after the second signal";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_NE(p.Errors().find("level=ERROR msg=\"bridge: second signal during shutdown, exiting now\" "
                            "signal=interrupt"),
            std::string::npos)
      << p.Errors();
}

TEST(ServiceRunTest, SignalRepeatedAtOnceDoesNotCutTheStopShort) {
  // As timeout(1) signals the process, then its group; two kinds, as the same one still pending
  // would be merged into one by the kernel.
  Process p({SERVICE_RUN_CHILD, "slow"});
  ASSERT_TRUE(p.WaitForOutput("started\n", 10s)) << p.Output();
  p.Signal(SIGTERM);
  p.Signal(SIGINT);
  auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << p.Errors();
  EXPECT_EQ(p.Output(), "started\nstopping\nstopped\n");
}

TEST(ServiceRunTest, FailedStartIsReturnedAtOnce) {
  Process p({SERVICE_RUN_CHILD, "fail"});
  auto status = p.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_EQ(p.Output(), "error: cannot start\n");
}

}  // namespace
