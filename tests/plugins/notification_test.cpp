#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stop_token>
#include <thread>

#include "shell/plugins/notification.hpp"
#include "support/stop.hpp"
#include "support/test_util.hpp"

namespace notification = quillet_lib::shell::notification;
using quillet_test::BackgroundProcess;

namespace {

const std::string FAKE_SERVICE = std::string(QUILLET_BINARY_DIR) + "/tests/plugins/fake_notifyd";

// A session bus of this test process's own.
class PrivateBus : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.started());
    auto address = bus_.read_line();
    ASSERT_TRUE(address.has_value());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  }
  BackgroundProcess bus_{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
};

TEST_F(PrivateBus, PostsTitleBodyAndAttribution) {
  BackgroundProcess service({FAKE_SERVICE});
  ASSERT_EQ(service.read_line(), "ready");
  EXPECT_TRUE(notification::post({"Saved to Downloads", "report (1).pdf"}));
  EXPECT_EQ(service.read_line(),
            "notify\tQuillet\t0\t\tSaved to Downloads\treport (1).pdf\tcom.quillet.tanager\t0\t-1");
}

// A file name is text: escaped only for a service that announces body-markup,
// which would otherwise read it as markup. The title is never markup.
TEST_F(PrivateBus, BodiesAreEscapedOnlyForServicesThatReadMarkup) {
  const std::string name = "R&D <b>plan<_b>.txt";
  struct Case {
    std::vector<std::string> args;
    std::string body;
  };
  const Case cases[] = {
      {{FAKE_SERVICE}, name},
      {{FAKE_SERVICE, "--markup"}, "R&amp;D &lt;b&gt;plan&lt;_b&gt;.txt"},
  };
  for (const auto& c : cases) {
    BackgroundProcess service(c.args);
    ASSERT_EQ(service.read_line(), "ready");
    EXPECT_TRUE(notification::post({"Saved to Downloads <&>", name}));
    EXPECT_EQ(service.read_line(),
              "notify\tQuillet\t0\t\tSaved to Downloads <&>\t" + c.body + "\tcom.quillet.tanager\t0\t-1")
        << c.args.size();
  }
}

TEST_F(PrivateBus, MissingServiceIsIgnored) {
  EXPECT_FALSE(notification::post({"Download failed", "file"}));
}

TEST_F(PrivateBus, SilentServiceIsGivenUpOnAfterTheDeliveryWait) {
  BackgroundProcess service({FAKE_SERVICE, "--silent"});
  ASSERT_EQ(service.read_line(), "ready");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(notification::post({"Saved to Downloads", "a"}));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(service.read_line().has_value()) << "the service did receive the call";
  // Bounded by the delivery wait, with slack for a loaded machine.
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_GE(waited, notification::DELIVERY_WAIT - std::chrono::milliseconds(100));
}

// A post on a worker that is asked to stop (the application is ending) gives
// up the wait for a silent service at once instead of holding the exit.
TEST_F(PrivateBus, AStopEndsTheWaitForASilentService) {
  BackgroundProcess service({FAKE_SERVICE, "--silent"});
  ASSERT_EQ(service.read_line(), "ready");
  std::stop_source stop;
  std::atomic<bool> accepted{true};
  std::thread worker([&] {
    const quillet_lib::StopScope scope(stop.get_token());
    accepted = notification::post({"Saved to Downloads", "a"});
  });
  EXPECT_TRUE(service.read_line().has_value()) << "the service did receive the call";
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  worker.join();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, std::chrono::milliseconds(500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(accepted);
}

}  // namespace

TEST(Notification, NoSessionBusIsIgnored) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_FALSE(notification::post({"t", "b"}));
}
