// A quit while the boot is under way: the launcher built by its own builder on
// the fake shell, its boot thread starting a real Node.js server or fetching
// from a real HTTP server, is asked to exit in the middle of a long wait. The
// exit path runs as the real shell runs it (exit request, then the workers are
// stopped within their bound): the boot thread must end at once instead of
// waiting out its own deadline, and quietly: the quit is no failure of the
// bundle, the download or the port, and nothing is started or rewritten
// after it.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <thread>

#include "api_bridge/port.hpp"
#include "quit_fixture.hpp"
#include "support/bundle_server.hpp"
#include "support/httplib_server.hpp"
#include "support/stop.hpp"
#include "support/unique_fd.hpp"

namespace quillet_entry_test {
namespace {

TEST_F(Quit, DuringTheServersHealthWait) {
  place_active("1.0.0", NEVER_HEALTHY);
  app_.start();
  // In the health wait: the server has answered a health try (not healthily).
  ASSERT_TRUE(quillet_test::wait_until([&] { return server_log().find("asked /api/health") != std::string::npos; },
                                       std::chrono::seconds(20)))
      << server_log();

  const auto took = quit();
  expect_prompt_exit(took);
  expect_quiet_end();
}

TEST_F(Quit, DuringATrialStartKeepsThePointersForTheNextStart) {
  // v1.1.0 runs well; v1.2.0, downloaded meanwhile, is on its first start,
  // which the quit cuts short in its health wait.
  place_active("1.1.0", NEVER_HEALTHY);
  place(Pointer::Pending, "1.2.0", NEVER_HEALTHY);
  app_.start();
  ASSERT_TRUE(quillet_test::wait_until([&] { return server_log().find("asked /api/health") != std::string::npos; },
                                       std::chrono::seconds(20)))
      << server_log();
  ASSERT_EQ(startup::launcher_status().message, "Starting Quillet 1.2.0…");

  const auto took = quit();
  expect_prompt_exit(took);
  expect_quiet_end();
  // No fall-back to v1.1.0: its server was not started, and the pointers are
  // as the trial set them.
  EXPECT_EQ(version_of(bundle_manager::installed_bundle()), "1.2.0");
  EXPECT_EQ(version_of(bundle_manager::fallback_bundle()), "1.1.0");
  EXPECT_EQ(version_of(bundle_manager::pending_bundle()), "-");

  // So the next start tries v1.2.0 again, with v1.1.0 to fall back on.
  bundle_manager::resume_interrupted_trial();
  EXPECT_EQ(version_of(bundle_manager::pending_bundle()), "1.2.0");
  EXPECT_EQ(version_of(bundle_manager::installed_bundle()), "1.1.0");
  auto again = bundle_manager::activate_pending();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->version, "1.2.0");
  EXPECT_EQ(version_of(bundle_manager::fallback_bundle()), "1.1.0");
}

TEST_F(Quit, BeforeATrialPromotesNothingAndStartsNothing) {
  // The quit came while the boot was still choosing its bundle: a pending
  // bundle waits, and the thread is already asked to stop when the boot
  // gets to it.
  place_active("1.1.0", NEVER_HEALTHY);
  place(Pointer::Pending, "1.2.0", NEVER_HEALTHY);
  std::stop_source quit_asked;
  quit_asked.request_stop();
  Status booted;
  std::thread boot_thread([&] {
    StopScope scope(quit_asked.get_token());
    booted = startup::boot(app_);
  });
  boot_thread.join();

  EXPECT_FALSE(booted.ok());
  EXPECT_EQ(version_of(bundle_manager::installed_bundle()), "1.1.0");
  EXPECT_EQ(version_of(bundle_manager::pending_bundle()), "1.2.0");
  EXPECT_EQ(version_of(bundle_manager::fallback_bundle()), "-");
  EXPECT_FALSE(server_running());
  EXPECT_EQ(server_log(), "") << "no server was started";
}

TEST_F(Quit, WhileFreeingThePort) {
  // A leftover process holds the port and ignores SIGTERM: freeing the port
  // would take 3 s before its SIGKILL.
  api_bridge::SpawnOptions holder_options;
  holder_options.program = "node";
  holder_options.args = {(fs::path(QUILLET_SOURCE_DIR) / "tests/server/fixtures/holder.js").string(), "ignore-term"};
  UniqueFd out;
  {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    out.reset(fds[0]);
    holder_options.stdout_fd = fds[1];
    auto holder = api_bridge::spawn(holder_options);
    ::close(fds[1]);
    ASSERT_TRUE(holder.ok()) << holder.error();
    holder_ = std::move(holder).value();
  }
  // It prints once it listens, after its SIGTERM handler is in place.
  char line[16] = {};
  ASSERT_GT(::read(out.get(), line, sizeof line), 0);

  place_active("1.0.0", NEVER_HEALTHY);
  const std::string held = "port 47291 is held by pid [" + std::to_string(holder_->pid()) + "]; stopping it (force: ";
  app_.start();
  ASSERT_TRUE(quillet_test::wait_until([&] { return shell_log_.has(held + "false)"); }, std::chrono::seconds(20)));

  const auto took = quit();
  EXPECT_LT(took, EXIT_BOUND) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(left_, 0u) << "a worker outlived the exit";
  EXPECT_FALSE(server_running());
  // Nothing after the quit: not the second stage against the holder, not a
  // server, not a failure that blames the port.
  expect_quiet_end();
  holder_->kill();
  holder_->wait();
}

// The test configuration's bundle server, whose handlers can hold their
// answers until the test releases them.
class HeldBundleServer {
 public:
  httplib::Server server;

  HeldBundleServer() { quillet_test::allow_rebind(server); }
  HeldBundleServer(const HeldBundleServer&) = delete;
  HeldBundleServer& operator=(const HeldBundleServer&) = delete;
  ~HeldBundleServer() { release(); }

  // Serves the routes set on `server` until the release.
  bool listen() {
    if (!server.bind_to_port("127.0.0.1", QUILLET_TEST_BUNDLE_SERVER_PORT)) return false;
    loop_ = quillet_test::listen_in_background(server);
    return true;
  }

  // In a handler: returns once the test releases the server.
  void hold() {
    std::unique_lock lock(mu_);
    asked_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

  // Whether a handler was held within `bound`.
  bool held_within(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return asked_; });
  }

  // Lets every held handler go on, and stops the server.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    if (loop_.joinable()) {
      server.stop();
      loop_.join();
    }
  }

 private:
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool released_ = false;
};

TEST_F(Quit, DuringADownload) {
  // The test configuration's bundle server offers a bundle whose archive
  // sends a first part and then stalls, as a slow network would.
  HeldBundleServer held;
  httplib::Server& server = held.server;
  const std::string manifest = R"({"version":"1.0.0","url":")" + quillet_test::BundleServer::base() +
                               R"(/bundles/1.0.0.zip","sha256":"00","signature":"00","size":4194304})";
  server.Get("/manifest.json",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(manifest, "application/json"); });
  server.Get("/bundles/1.0.0.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(4194304, "application/zip", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        const std::string part(65536, 'z');
        return sink.write(part.data(), part.size());
      }
      held.hold();
      return false;
    });
  });
  ASSERT_TRUE(held.listen());

  app_.start();
  // In the download: the archive's head has arrived, its body is awaited.
  const bool downloading = quillet_test::wait_until(
      [&] {
        const auto s = startup::launcher_status();
        return s.phase == startup::Phase::Downloading && s.message == "Downloading Quillet… 0 / 4 MB";
      },
      std::chrono::seconds(20));
  if (!downloading) FAIL() << "the download never got under way: " << startup::launcher_status().message;

  const auto took = quit();
  held.release();
  expect_prompt_exit(took);
  expect_quiet_end();
}

// The update check that the main window's focus starts, and the download of
// the release it finds, are cut short by a quit as quietly as the boot: the
// bundle server holds one of the requests open, the user quits, and nothing
// after that blames the network or the server.
class QuitDuringFocusCheck : public Quit {
 protected:
  // Focuses the main window of a launcher that has booted (v1.0.0 runs) while
  // the bundle server offers v1.1.0 and holds the request for `held` open,
  // then quits once that request has arrived.
  void quit_while_held(const std::string& held) {
    HeldBundleServer bundles;
    httplib::Server& server = bundles.server;
    const std::string base = quillet_test::BundleServer::base();
    const std::string manifest = R"({"version":"1.1.0","url":")" + base +
                                 R"(/bundles/1.1.0.zip","sha256":"00","signature":"00","size":4194304})";
    server.Get("/update-check", [&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == held) bundles.hold();
      res.set_content(R"({"update":true,"version":"1.1.0"})", "application/json");
    });
    server.Get("/manifest.json",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(manifest, "application/json"); });
    server.Get("/bundles/1.1.0.zip", [&](const httplib::Request& req, httplib::Response& res) {
      if (req.path == held) bundles.hold();
      res.set_content("not reached", "application/zip");
    });
    ASSERT_TRUE(bundles.listen());

    // The boot is over (it is not what this test is about): the window is
    // open, a bundle is installed, and a focus may start a check.
    startup::BOOTING = true;
    app_.start();
    app_.flush();
    place_active("1.0.0", NEVER_HEALTHY);
    reset_last_foreground_check();
    startup::CHECKING = false;
    startup::BOOTING = false;
    shell::WindowEvent focus;
    focus.kind = shell::WindowEventKind::Focused;
    focus.focused = true;
    app_.window_event("main", focus);

    if (!bundles.held_within(std::chrono::seconds(20))) FAIL() << "the focus started no request for " << held;

    const auto took = quit();
    bundles.release();
    expect_prompt_exit(took);
    std::vector<std::string> failures;
    for (const auto& r : shell_log_.records()) {
      if (r.level == logging::Level::Warn || r.level == logging::Level::Error) failures.push_back(r.message);
    }
    EXPECT_EQ(failures, std::vector<std::string>{}) << "a request the quit cut short is no failure";
    EXPECT_FALSE(startup::CHECKING.load()) << "the check thread has ended";
    EXPECT_FALSE(bundle_manager::pending_bundle());
  }
};

TEST_F(QuitDuringFocusCheck, WhileTheUpdateCheckIsUnanswered) {
  quit_while_held("/update-check");
}

TEST_F(QuitDuringFocusCheck, WhileTheNewReleaseDownloads) {
  quit_while_held("/bundles/1.1.0.zip");
}

}  // namespace
}  // namespace quillet_entry_test
