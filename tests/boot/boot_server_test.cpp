// Whole boots, applies and foreground checks: real Node.js servers on port
// 47291, a bundle server on the test configuration's port, the fake shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "api_bridge/api_bridge.hpp"
#include "app_updater/app_updater.hpp"
#include "boot_test_util.hpp"
#include "startup/boot.hpp"
#include "startup/foreground.hpp"
#include "store/store_test_util.hpp"
#include "support/test_util.hpp"

namespace {

namespace api = quillet_lib::api_bridge;
namespace bm = quillet_lib::bundle_manager;
namespace fs = std::filesystem;
namespace st = quillet_lib::startup;
using boot_test::BundleServer;
using boot_test::running_version;
using boot_test::status_lines;
using quillet_lib::logging::Level;
using quillet_test::wait_until;
using Strings = std::vector<std::string>;

// The call the fake shell records when a boot points the main window at the local server; tests
// look for it in fake.calls() to tell a boot that launched from one that never navigated.
constexpr const char* NAVIGATE = "navigate main http://127.0.0.1:47291/";
// The call recorded when an apply refreshes the already open page instead of navigating again; the
// successful apply test expects it as the only call.
constexpr const char* RELOAD = "eval main window.location.reload()";

// rfind anchored at position 0 can only match at the very start: "abc" with prefix "ab" gives 0,
// while "xab" gives npos.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}
// The size check has to come first: with a longer suffix, text.size() - suffix.size() would wrap
// around as an unsigned value.
bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool contains(const Strings& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Reads the foreground clock under its mutex. It stays empty until a successful boot or a due
// check sets it, and tests assert on that to tell whether the clock was touched.
std::optional<std::chrono::steady_clock::time_point> last_check() {
  std::lock_guard lock(st::LAST_FOREGROUND_CHECK.mutex);
  return st::LAST_FOREGROUND_CHECK.value;
}

// Fixture for tests that start real servers. The StoreTest base provides bundles(), data_dir() and
// make_bundle_dir(), and log_ collects log records while the test runs.
class Boot : public store_test::StoreTest {
 protected:
  // Stops the local server a test left running, so the next test does not find an old bundle
  // answering on port 47291.
  void TearDown() override { api::stop(); }

  // Records of one target at one level.
  Strings messages(const std::string& target, Level level) const {
    Strings out;
    // Keeps the order in which records were logged, so tests can compare whole sequences of
    // messages.
    for (const auto& r : log_.records()) {
      if (r.target == target && r.level == level) out.push_back(r.message);
    }
    return out;
  }
  // Shorthand for the startup target, where the boot logs its warnings, errors and the
  // resource-dir line.
  Strings startup(Level level) const { return messages(st::TARGET, level); }
  // The background update after a successful boot ends once the manifest
  // has been dealt with.
  bool wait_background_end() const {
    // Polls the captured log for up to 30 s. Either bundle-manager message counts as the end,
    // whether the manifest fetch failed or a manifest version was read. A timeout returns false,
    // and the callers' ASSERTs turn that into a failure.
    return wait_until(
        [&] {
          for (const auto& r : log_.records()) {
            if (r.target == bm::TARGET &&
                (starts_with(r.message, "update check failed") || starts_with(r.message, "manifest v"))) {
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(30));
  }

  quillet_test::LogCapture log_;
  // Empty temporary folder that tests pass as the resource dir, or fill with seed_package.
  quillet_test::TempDir package_root_;
};

TEST_F(Boot, FirstLaunchInstallsTheSeedWithoutTheNetwork) {
  // The bundle server offers nothing here. Its request log is only used to prove that the seed was
  // installed before any request was made.
  BundleServer server;
  auto& fake = boot_test::shell({.resource_dir = boot_test::seed_package(package_root_.path(), "1.2.0")});
  std::mutex mu;
  std::vector<std::size_t> requests_at_ready;
  // The listener may run on the boot thread, so the counts it records are guarded by mu. At the
  // ready status it notes how many requests the bundle server had seen so far.
  fake.listen(st::STATUS_EVENT, [&](std::string_view, const quillet_lib::json::Json& status) {
    if (status["phase"] != "ready") return;
    std::lock_guard lock(mu);
    requests_at_ready.push_back(server.requests().size());
  });

  // spawn_boot runs the boot on its own thread. wait_boot_end then polls until BOOTING is released
  // and the last status is ready or error.
  st::spawn_boot(fake);
  ASSERT_TRUE(boot_test::wait_boot_end(fake));
  EXPECT_EQ(status_lines(fake), (Strings{"starting|Starting Quillet…", "installing|Preparing Quillet 1.2.0…",
                                         "installing|Verifying and installing…", "starting|Starting Quillet 1.2.0…",
                                         "ready|Opening Quillet…"}));
  const auto all = boot_test::statuses(fake);
  // seq has to count 1, 2, 3 … with no gaps across the emitted statuses. A seed install reports
  // neither a progress fraction nor a detail.
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].seq, i + 1);
    EXPECT_FALSE(all[i].progress);
    EXPECT_FALSE(all[i].detail);
  }
  {
    std::lock_guard lock(mu);
    // Exactly one ready status was seen, and the server had received zero requests at that moment.
    EXPECT_EQ(requests_at_ready, std::vector<std::size_t>{0}) << "no request before the server ran";
  }
  EXPECT_EQ(running_version(), "1.2.0");
  ASSERT_TRUE(bm::installed_bundle());
  EXPECT_EQ(bm::installed_bundle()->version, "1.2.0");
  EXPECT_TRUE(contains(fake.calls(), NAVIGATE));
  // The logged resource dir is package_root_/Quillet, which is the folder seed_package returned.
  EXPECT_TRUE(contains(startup(Level::Info), "resource dir: " + (package_root_.path() / "Quillet").string()));

  // After the boot: the self-update schedule, the foreground clock and the
  // background update (the manifest is missing here).
  ASSERT_TRUE(wait_background_end());
  // STARTED shows that the self-update schedule began. The failed-boot test expects it to stay
  // false.
  EXPECT_TRUE(quillet_lib::app_updater::STARTED.load());
  ASSERT_TRUE(last_check());
  // The background update asks for the manifest even though the server has none to give.
  EXPECT_TRUE(contains(server.requests(), "/manifest.json"));
  EXPECT_TRUE(startup(Level::Warn).empty());

  // A focus right after the boot is within 300 s of its end: no check.
  const auto booted_at = last_check();
  // The focus comes within 300 s of the boot's recorded time. It neither moves the clock nor
  // starts a check, so the time stays equal.
  st::check_on_foreground(fake);
  EXPECT_EQ(last_check(), booted_at);
  // Waits 200 ms so that a check thread, had one started, would have had time to send
  // /update-check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(contains(server.requests(), "/update-check"));
}

TEST_F(Boot, NothingInstalledDownloadsBeforeLaunch) {
  BundleServer server;
  server.offer("2.0.0");
  // An empty resource dir means there is no seed bundle, and the store holds no bundle either.
  auto& fake = boot_test::shell({.resource_dir = package_root_.path()});

  st::spawn_boot(fake);
  ASSERT_TRUE(boot_test::wait_boot_end(fake));
  const auto warnings = startup(Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  // Exactly one warning. Only its fixed head and tail are compared, because the reason in
  // parentheses varies.
  EXPECT_TRUE(starts_with(warnings[0], "no local bundle (")) << warnings[0];
  EXPECT_TRUE(ends_with(warnings[0], "); downloading before launch")) << warnings[0];

  const auto all = boot_test::statuses(fake);
  const Strings lines = status_lines(fake);
  // At least six statuses: starting, checking, one downloading status and the three closing ones.
  ASSERT_GE(all.size(), 6u);
  EXPECT_EQ(lines[0], "starting|Starting Quillet…");
  EXPECT_EQ(lines[1], "checking|Checking for updates…");
  // The last three statuses are the install-and-launch tail, whatever number of downloading
  // statuses came before them.
  const Strings tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (Strings{"installing|Verifying and installing…", "starting|Starting Quillet 2.0.0…",
                           "ready|Opening Quillet…"}));
  // Downloading statuses in between, each with its fraction of the known size.
  for (std::size_t i = 2; i + 3 < all.size(); ++i) {
    EXPECT_EQ(all[i].phase, st::Phase::Downloading);
    // The test archive is tiny, so both the received and the total size show as 0 MB, while the
    // fraction still moves from 0 towards 1.
    EXPECT_EQ(all[i].message, "Downloading Quillet… 0 / 0 MB");
    ASSERT_TRUE(all[i].progress);
    EXPECT_GE(*all[i].progress, 0.0);
    EXPECT_LE(*all[i].progress, 1.0);
  }
  // The last downloading status, just before the tail, reports the whole size received: a progress
  // of exactly 1.0.
  EXPECT_EQ(all[all.size() - 4].progress, 1.0);
  EXPECT_EQ(running_version(), "2.0.0");
  EXPECT_TRUE(contains(fake.calls(), NAVIGATE));
  // The background update finds the manifest's version running.
  ASSERT_TRUE(wait_background_end());
  // The manifest offers 2.0.0, which is already running, so nothing is announced.
  EXPECT_TRUE(boot_test::announced(fake).empty());
}

TEST_F(Boot, FailedBootEndsInErrorAndRetryCarriesOn) {
  auto& fake = boot_test::shell({.resource_dir = package_root_.path()});
  {
    // No bundle server listens (the test holds its port's lock).
    st::spawn_boot(fake);
    ASSERT_TRUE(boot_test::wait_boot_end(fake));
  }
  // The launcher status, the error log and this string must all agree exactly. The detail wraps
  // the manifest fetch failure and includes the bundle server's base URL.
  const std::string detail = "Couldn't download Quillet: manifest fetch failed: error sending request for url (" +
                             boot_test::BUNDLE_SERVER + "/manifest.json)";
  const auto failed = st::launcher_status();
  EXPECT_EQ(failed.phase, st::Phase::Error);
  EXPECT_EQ(failed.message, "Quillet couldn't start");
  EXPECT_EQ(failed.detail, detail);
  EXPECT_FALSE(failed.progress);
  EXPECT_EQ(messages(st::TARGET, Level::Error), Strings{"startup failed: " + detail});
  // The flag is released even on failure. While it is held, a retry would be refused as busy.
  EXPECT_FALSE(st::BOOTING.load());
  EXPECT_FALSE(last_check()) << "a failed boot leaves the foreground clock alone";
  EXPECT_FALSE(quillet_lib::app_updater::STARTED.load()) << "no self-update after a failed boot";
  EXPECT_FALSE(contains(fake.calls(), NAVIGATE));

  // Retry once the bundle server is back: the whole road again, seq counting on.
  BundleServer server;
  server.offer("1.0.0");
  // Marks where the retry's statuses begin in the shell's list of emitted events.
  const std::size_t before = boot_test::statuses(fake).size();
  st::spawn_boot(fake);
  // Waits for the retry's first status before calling wait_boot_end. Otherwise that wait could
  // return at once: BOOTING may still be false and the last status is the earlier error.
  ASSERT_TRUE(wait_until([&] { return boot_test::statuses(fake).size() > before; }));
  ASSERT_TRUE(boot_test::wait_boot_end(fake));
  const auto all = boot_test::statuses(fake);
  // seq carries on from the failed boot's last status instead of restarting at 1.
  EXPECT_EQ(all[before].seq, failed.seq + 1);
  EXPECT_EQ(status_lines(fake)[before], "starting|Starting Quillet…");
  EXPECT_EQ(all.back().phase, st::Phase::Ready);
  EXPECT_EQ(running_version(), "1.0.0");
  ASSERT_TRUE(wait_background_end());
}

TEST_F(Boot, PendingBundleThatStartsBecomesTheRunningOne) {
  BundleServer server;
  auto& fake = boot_test::shell();
  boot_test::place_bundle("1.0.0", true);
  const bm::Bundle pending = boot_test::place_bundle("1.1.0", false);
  // Stray entries in the bundles folder: an old version folder, a staging folder and a plain file.
  // Only the plain file is expected to survive pruning.
  make_bundle_dir("v0.9.0");
  make_bundle_dir("staging");
  quillet_test::write_file(bundles() / "notes.txt", "kept");

  st::spawn_boot(fake);
  ASSERT_TRUE(boot_test::wait_boot_end(fake));
  // There is no checking, download or install status: the boot goes straight to starting the
  // pending version.
  EXPECT_EQ(status_lines(fake),
            (Strings{"starting|Starting Quillet…", "starting|Starting Quillet 1.1.0…", "ready|Opening Quillet…"}));
  EXPECT_EQ(running_version(), "1.1.0");
  // The pending bundle is promoted: it becomes the installed one, and the pending record is
  // cleared.
  EXPECT_EQ(bm::installed_bundle(), pending);
  EXPECT_FALSE(bm::pending_bundle());
  Strings left;
  // Entries are sorted before comparing because directory_iterator gives no fixed order.
  for (const auto& entry : fs::directory_iterator(bundles())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Strings{"notes.txt", "v1.1.0"})) << "the other bundles are pruned";
  EXPECT_FALSE(fs::exists(data_dir() / "fallback.json")) << "the trial is over";
  ASSERT_TRUE(wait_background_end());
}

TEST_F(Boot, PendingBundleThatFailsFallsBackToThePreviousOne) {
  BundleServer server;
  auto& fake = boot_test::shell();
  const bm::Bundle previous = boot_test::place_bundle("1.0.0", true);
  // The pending server.js prints "cannot open the database" and exits with status 3.
  const bm::Bundle pending = boot_test::place_bundle("1.1.0", false, boot_test::failing_server_js());

  st::spawn_boot(fake);
  ASSERT_TRUE(boot_test::wait_boot_end(fake));
  // No status for the second start: the last "starting" names the pending version.
  EXPECT_EQ(status_lines(fake),
            (Strings{"starting|Starting Quillet…", "starting|Starting Quillet 1.1.0…", "ready|Opening Quillet…"}));
  const auto warnings = startup(Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The warning names both versions, the exit status and, after a blank line, what the server
  // printed.
  EXPECT_TRUE(starts_with(warnings[0],
                          "downloaded bundle v1.1.0 failed to start, staying on v1.0.0: Quillet server exited during "
                          "startup (exit status: 3).\n\ncannot open the database"))
      << warnings[0];
  // After the pending bundle failed, the previous bundle was started instead and is the one
  // answering.
  EXPECT_EQ(running_version(), "1.0.0");
  EXPECT_EQ(bm::installed_bundle(), previous);
  EXPECT_EQ(bm::pending_bundle(), pending) << "offered again later";
  EXPECT_TRUE(fs::exists(pending.path / "server.js")) << "a pending bundle is never pruned";
  EXPECT_FALSE(fs::exists(data_dir() / "fallback.json")) << "the trial is over";
  EXPECT_TRUE(contains(fake.calls(), NAVIGATE));

  // The background update announces the pending bundle.
  ASSERT_TRUE(wait_background_end());
  // The still-pending 1.1.0 is announced once, by the background update.
  EXPECT_EQ(boot_test::announced(fake), Strings{"1.1.0"});
}

TEST_F(Boot, TrialCutShortIsTriedAgainWithTheSameFallBack) {
  BundleServer server;
  auto& fake = boot_test::shell();
  const bm::Bundle previous = boot_test::place_bundle("1.0.0", true);
  const bm::Bundle pending = boot_test::place_bundle("1.1.0", false, boot_test::failing_server_js());
  // The last run promoted the pending bundle and was killed during its start.
  ASSERT_TRUE(bm::activate_pending().ok());

  st::spawn_boot(fake);
  ASSERT_TRUE(boot_test::wait_boot_end(fake));
  // The background update that follows the boot may add its own warnings.
  const auto warnings = messages(bm::TARGET, Level::Warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front(), "the start of bundle v1.1.0 was cut short; trying it again, with v1.0.0 to fall back on");
  EXPECT_EQ(status_lines(fake),
            (Strings{"starting|Starting Quillet…", "starting|Starting Quillet 1.1.0…", "ready|Opening Quillet…"}));
  // The retried 1.1.0 fails again, so 1.0.0 serves, and 1.1.0 stays pending for a later try.
  EXPECT_EQ(running_version(), "1.0.0");
  EXPECT_EQ(bm::installed_bundle(), previous);
  EXPECT_EQ(bm::pending_bundle(), pending);
  EXPECT_FALSE(fs::exists(data_dir() / "fallback.json"));
  ASSERT_TRUE(wait_background_end());
}

TEST_F(Boot, WithoutMainWindowTheServerKeepsRunning) {
  BundleServer server;
  auto& fake = boot_test::shell({.main_window = false});
  boot_test::place_bundle("1.0.0", true);

  st::spawn_boot(fake);
  ASSERT_TRUE(boot_test::wait_boot_end(fake));
  // ready is published first. error follows once navigation finds no main window, and the reason
  // becomes the status detail.
  EXPECT_EQ(status_lines(fake), (Strings{"starting|Starting Quillet…", "starting|Starting Quillet 1.0.0…",
                                         "ready|Opening Quillet…", "error|Quillet couldn't start"}));
  EXPECT_EQ(st::launcher_status().detail, "main window is not open");
  EXPECT_EQ(running_version(), "1.0.0");
  // The error outcome keeps the self-update schedule from starting, even though the local server
  // is up.
  EXPECT_FALSE(quillet_lib::app_updater::STARTED.load());
}

// --- apply_pending_update ------------------------------------------------------

class Apply : public Boot {
 protected:
  // Runs the command on the shell's main thread, as the command handler does.
  quillet_lib::Status apply(quillet_lib::shell::fake::FakeShell& fake) {
    quillet_lib::Status result;
    fake.on_main([&] { result = st::apply_pending_update(fake); });
    return result;
  }
};

TEST_F(Apply, SwitchesTheServerPrunesAndReloads) {
  auto& fake = boot_test::shell();
  const bm::Bundle previous = boot_test::place_bundle("1.0.0", true);
  const bm::Bundle pending = boot_test::place_bundle("1.1.0", false);
  // Starts the previous bundle directly, as a boot would have left it, so the apply has a running
  // server to replace.
  ASSERT_TRUE(api::start(previous));

  auto applied = apply(fake);
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(running_version(), "1.1.0");
  EXPECT_EQ(bm::installed_bundle(), pending);
  EXPECT_FALSE(bm::pending_bundle());
  // The replaced bundle's folder is pruned once the new one has started.
  EXPECT_FALSE(fs::exists(previous.path));
  EXPECT_FALSE(fs::exists(data_dir() / "fallback.json"));
  // An apply refreshes the open page rather than navigating, so RELOAD is the only recorded call.
  EXPECT_EQ(fake.calls(), Strings{RELOAD});
  // An apply publishes no launcher statuses; those belong to a boot.
  EXPECT_TRUE(boot_test::statuses(fake).empty());
  EXPECT_FALSE(st::BOOTING.load());
}

TEST_F(Apply, FailedStartPutsThePreviousBundleBack) {
  auto& fake = boot_test::shell();
  const bm::Bundle previous = boot_test::place_bundle("1.3.0", true);
  const bm::Bundle pending = boot_test::place_bundle("1.4.0", false, boot_test::failing_server_js());
  ASSERT_TRUE(api::start(previous));

  // A later apply offers the same bundle again, with the same outcome.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto applied = apply(fake);
    ASSERT_FALSE(applied.ok());
    // The error puts the server's exit report and output first, then a blank line and a closing
    // sentence naming the version still running.
    EXPECT_TRUE(starts_with(applied.error().text, "Quillet server exited during startup (exit status: 3).\n\n"))
        << applied.error();
    EXPECT_TRUE(ends_with(applied.error().text, ")\n\nQuillet 1.3.0 is still running.")) << applied.error();
    EXPECT_EQ(running_version(), "1.3.0");
    EXPECT_EQ(bm::installed_bundle(), previous);
    EXPECT_EQ(bm::pending_bundle(), pending);
    EXPECT_TRUE(fs::exists(pending.path / "server.js"));
    EXPECT_TRUE(fake.calls().empty()) << "no reload";
    EXPECT_FALSE(fs::exists(data_dir() / "fallback.json"));
    EXPECT_FALSE(st::BOOTING.load());
  }
}

TEST_F(Apply, FailedStartWithoutPreviousBundle) {
  auto& fake = boot_test::shell();
  const bm::Bundle pending = boot_test::place_bundle("1.4.0", false, boot_test::failing_server_js());

  auto applied = apply(fake);
  ASSERT_FALSE(applied.ok());
  EXPECT_TRUE(starts_with(applied.error().text, "Quillet server exited during startup (exit status: 3)."));
  // With no previous bundle to put back, the closing "still running" sentence is left out.
  EXPECT_EQ(applied.error().text.find("is still running"), std::string::npos);
  // Nothing answers on port 47291, since the only bundle failed to start.
  EXPECT_FALSE(running_version());
  EXPECT_EQ(bm::installed_bundle(), pending) << "the promotion stays: there is nothing to put back";
  EXPECT_TRUE(fake.calls().empty());
}

// --- check_on_foreground -------------------------------------------------------

TEST_F(Boot, ForegroundCheckDownloadsAnnouncedRelease) {
  BundleServer server;
  // The update-check endpoint reports that 1.1.0 is out, and the bundle server offers 1.1.0 for
  // download.
  server.set_update_check(R"({"update":true,"version":"1.1.0"})");
  server.offer("1.1.0");
  auto& fake = boot_test::shell();
  boot_test::place_bundle("1.0.0", true);

  st::check_on_foreground(fake);
  // The clock is already set when check_on_foreground returns, before the check thread has
  // finished.
  EXPECT_TRUE(last_check());
  // CHECKING is released when the check thread ends. Up to 30 s are allowed for the download.
  ASSERT_TRUE(wait_until([] { return !st::CHECKING.load(); }, std::chrono::seconds(30)));
  const auto queries = server.update_check_queries();
  ASSERT_EQ(queries.size(), 1u);
  // The query starts with the active version and ends with the app version. The platform in
  // between varies, so only the two ends are compared.
  EXPECT_TRUE(starts_with(queries[0], "version=1.0.0&platform=")) << queries[0];
  EXPECT_TRUE(ends_with(queries[0], "&app=1.0.3")) << queries[0];
  // Messages appear in logging order: first the decision to download, then the resource-dir
  // lookup. The default shell's resource dir is /nonexistent/quillet-package.
  EXPECT_EQ(startup(Level::Info), (Strings{"foreground check: a new release is out; downloading",
                                           "resource dir: /nonexistent/quillet-package"}));
  ASSERT_TRUE(bm::pending_bundle());
  EXPECT_EQ(bm::pending_bundle()->version, "1.1.0");
  EXPECT_EQ(boot_test::announced(fake), Strings{"1.1.0"});
  EXPECT_TRUE(startup(Level::Warn).empty());
  // Foreground checks announce through the update-ready event and never publish launcher statuses.
  EXPECT_TRUE(boot_test::statuses(fake).empty());
}

TEST_F(Boot, ForegroundCheckWithoutNetworkLogsOneWarning) {
  // No bundle server is constructed, so the update-check request cannot connect.
  auto& fake = boot_test::shell();
  boot_test::place_bundle("1.0.0", true);

  st::check_on_foreground(fake);
  ASSERT_TRUE(wait_until([] { return !st::CHECKING.load(); }, std::chrono::seconds(30)));
  const auto warnings = startup(Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The warning names the failing URL, whose query starts with the active version.
  EXPECT_TRUE(starts_with(warnings[0], "update check failed: error sending request for url (" +
                                           boot_test::BUNDLE_SERVER + "/update-check?version=1.0.0"))
      << warnings[0];
  EXPECT_FALSE(bm::pending_bundle());
  EXPECT_TRUE(boot_test::announced(fake).empty());
}

}  // namespace
