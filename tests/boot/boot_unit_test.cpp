// The boot and foreground-check pieces that need neither the local server's
// port nor the bundle server: progress statuses, the 300 s rule, the busy
// flag, and applying with nothing pending.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "boot_test_util.hpp"
#include "bundle_manager/progress.hpp"
#include "startup/boot.hpp"
#include "startup/foreground.hpp"
#include "store/store_test_util.hpp"
#include "support/test_util.hpp"

namespace {

namespace bm = quillet_lib::bundle_manager;
namespace st = quillet_lib::startup;
using quillet_lib::logging::Level;
using Clock = std::chrono::steady_clock;

// Reads the foreground clock under its mutex. It is empty until a check is recorded.
std::optional<Clock::time_point> last_check() {
  std::lock_guard lock(st::LAST_FOREGROUND_CHECK.mutex);
  return st::LAST_FOREGROUND_CHECK.value;
}

TEST(BootProgress, EachReportBecomesOneStatus) {
  struct Case {
    bm::Progress report;
    st::Phase phase;
    std::string message;
    std::optional<double> progress;
  };
  // Megabytes here are 1048576 bytes, and the fraction is received over total. For example,
  // 3000000 of 5000000 is 0.6 and shows as 3 / 5 MB; 1572864 is 1.5 and rounds to 2; 2621440 is
  // 2.5 and rounds to 2; a total of 0 gives no fraction.
  const Case cases[] = {
      {bm::Checking{}, st::Phase::Checking, "Checking for updates…", std::nullopt},
      {bm::Downloading{3000000, 5000000}, st::Phase::Downloading, "Downloading Quillet… 3 / 5 MB", 0.6},
      {bm::Downloading{5000000, 5000000}, st::Phase::Downloading, "Downloading Quillet… 5 / 5 MB", 1.0},
      // More than announced arrived: the fraction never passes 1.
      {bm::Downloading{6000000, 5000000}, st::Phase::Downloading, "Downloading Quillet… 6 / 5 MB", 1.0},
      {bm::Downloading{0, 0}, st::Phase::Downloading, "Downloading Quillet… 0 / 0 MB", std::nullopt},
      // Whole megabytes, a tie going to the even neighbour.
      {bm::Downloading{1572864, std::nullopt}, st::Phase::Downloading, "Downloading Quillet… 2 MB", std::nullopt},
      {bm::Downloading{2621440, std::nullopt}, st::Phase::Downloading, "Downloading Quillet… 2 MB", std::nullopt},
      {bm::Downloading{524288, std::nullopt}, st::Phase::Downloading, "Downloading Quillet… 0 MB", std::nullopt},
      {bm::Downloading{3670016, std::nullopt}, st::Phase::Downloading, "Downloading Quillet… 4 MB", std::nullopt},
      {bm::Downloading{1600000, std::nullopt}, st::Phase::Downloading, "Downloading Quillet… 2 MB", std::nullopt},
      {bm::Preparing{"1.2.0"}, st::Phase::Installing, "Preparing Quillet 1.2.0…", std::nullopt},
      {bm::Installing{}, st::Phase::Installing, "Verifying and installing…", std::nullopt},
  };
  auto& fake = boot_test::shell();
  // Each report must raise seq by exactly one over the status before it.
  std::uint64_t seq = st::launcher_status().seq;
  for (const auto& c : cases) {
    st::report_progress(fake, c.report);
    const auto s = st::launcher_status();
    EXPECT_EQ(s.seq, ++seq) << c.message;
    EXPECT_EQ(s.phase, c.phase) << c.message;
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.progress, c.progress) << c.message;
    EXPECT_FALSE(s.detail) << c.message;
  }
  EXPECT_EQ(boot_test::statuses(fake).size(), std::size(cases)) << "one event per report";
}

TEST(ForegroundRule, AtLeastThreeHundredWholeSeconds) {
  const auto t0 = Clock::now();
  using std::chrono::milliseconds;
  // Due when no check is recorded, or when at least 300000 ms have passed: 299900 ms is not
  // enough, exactly 300000 ms is.
  EXPECT_TRUE(st::foreground_check_due(std::nullopt, t0));
  EXPECT_FALSE(st::foreground_check_due(t0, t0));
  EXPECT_FALSE(st::foreground_check_due(t0, t0 + milliseconds(299900)));
  EXPECT_TRUE(st::foreground_check_due(t0, t0 + milliseconds(300000)));
  EXPECT_TRUE(st::foreground_check_due(t0, t0 + milliseconds(300001)));
  EXPECT_TRUE(st::foreground_check_due(t0, t0 + std::chrono::hours(5)));
}

class Busy : public store_test::StoreTest {
 protected:
  // Tests here set BOOTING by hand. Leaving it set would make every later boot and apply refuse as
  // busy.
  void TearDown() override { st::BOOTING.store(false); }
};

TEST_F(Busy, BootAndApplyRefuseWhileTheFlagIsHeld) {
  auto& fake = boot_test::shell();
  const bm::Bundle active = boot_test::place_bundle("1.0.0", true);
  const bm::Bundle pending = boot_test::place_bundle("1.1.0", false);
  // Holds the flag as a running boot would.
  st::BOOTING.store(true);

  // spawn_boot returns without starting anything. The 200 ms sleep below gives a wrongly started
  // boot time to show itself.
  st::spawn_boot(fake);
  auto applied = st::apply_pending_update(fake);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().text, "Quillet is busy. Try again in a moment.");

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(st::BOOTING.load()) << "the holder keeps the flag";
  EXPECT_TRUE(boot_test::statuses(fake).empty()) << "no boot ran";
  EXPECT_EQ(bm::installed_bundle(), active);
  EXPECT_EQ(bm::pending_bundle(), pending);
  EXPECT_TRUE(fake.calls().empty());

  // A focus while the flag is held records nothing.
  st::check_on_foreground(fake);
  EXPECT_FALSE(last_check());
  EXPECT_FALSE(st::CHECKING.load());
}

TEST_F(Busy, ApplyWithNothingPendingChangesNothing) {
  auto& fake = boot_test::shell();
  const bm::Bundle active = boot_test::place_bundle("1.0.0", true);
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"no pending.json", [] {}},
      {"pending names the active version", [] { boot_test::place_bundle("1.0.0", false); }},
  };
  // Cases run in order against the same store, so the second case adds its pending record on top
  // of the first case's state.
  for (const auto& c : cases) {
    c.arrange();
    auto applied = st::apply_pending_update(fake);
    ASSERT_FALSE(applied.ok()) << c.name;
    EXPECT_EQ(applied.error().text, "No update is ready to refresh.") << c.name;
    EXPECT_FALSE(st::BOOTING.load()) << c.name << ": the flag is released";
    EXPECT_EQ(bm::installed_bundle(), active) << c.name;
    EXPECT_TRUE(fake.calls().empty()) << c.name << ": no reload";
    EXPECT_TRUE(boot_test::statuses(fake).empty()) << c.name << ": an apply publishes nothing";
  }
}

TEST(ForegroundCheck, OneCheckPerInterval) {
  // No active bundle: the update check answers "no update" without a request.
  auto& fake = boot_test::shell();
  quillet_test::LogCapture log;
  st::check_on_foreground(fake);
  const auto first = last_check();
  ASSERT_TRUE(first);
  // CHECKING is released when the check thread ends.
  ASSERT_TRUE(quillet_test::wait_until([] { return !st::CHECKING.load(); })) << "the check thread ends";

  // Within 300 s: neither a new time nor a thread.
  st::check_on_foreground(fake);
  EXPECT_EQ(last_check(), first);
  EXPECT_FALSE(st::CHECKING.load());

  // Due, but a check still runs: the time is recorded, nothing is started.
  {
    std::lock_guard lock(st::LAST_FOREGROUND_CHECK.mutex);
    // Back-dating the clock by 301 s makes a check due without waiting 300 s.
    st::LAST_FOREGROUND_CHECK.value = Clock::now() - std::chrono::seconds(301);
  }
  // Pretends a check thread is still running.
  st::CHECKING.store(true);
  const auto before = Clock::now();
  st::check_on_foreground(fake);
  ASSERT_TRUE(last_check());
  // The recorded time is the moment of this focus, at or after `before`.
  EXPECT_GE(*last_check(), before);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(st::CHECKING.load()) << "no second thread cleared it";
  st::CHECKING.store(false);

  EXPECT_TRUE(log.messages(Level::Warn).empty());
  EXPECT_TRUE(boot_test::statuses(fake).empty()) << "checks publish no status";
}

TEST(ResourceDir, FoundDirectoryIsLogged) {
  quillet_test::LogCapture log;
  auto& fake = boot_test::shell({.main_window = true, .resource_dir = "/opt/quillet-test"});
  EXPECT_EQ(st::resource_dir(fake), std::filesystem::path("/opt/quillet-test"));
  const auto records = log.records();
  // Exactly one record: the lookup logs the resource dir once, at Info, under the startup target.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, "quillet_lib::startup");
  EXPECT_EQ(records[0].message, "resource dir: /opt/quillet-test");
}

}  // namespace
