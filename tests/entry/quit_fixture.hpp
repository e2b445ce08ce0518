// The launcher built by its own builder on the fake shell, quit in the middle
// of its boot the way the real shell quits, with what a quiet, prompt end
// looks like.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "api_bridge/port.hpp"
#include "entry_fixture.hpp"
#include "support/log_capture.hpp"

namespace quillet_entry_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quillet_test::LogCapture;
using quillet_test::TargetPrefix;

// Far below the 2 s the exit gives the workers, and far below the waits the
// boot is in (30 s for health, 3 s per stage for the port, 30 min for a
// download), yet generous for a loaded machine.
inline constexpr auto EXIT_BOUND = std::chrono::milliseconds(1500);

// Installs a bundle whose server.js is `server_js`, as active or as pending.
enum class Pointer { Active, Pending };
inline void place(Pointer pointer, const std::string& version, const std::string& server_js) {
  auto root = bundle_manager::bundles_root();
  ASSERT_TRUE(root.ok()) << root.error();
  const fs::path dir = *root / ("v" + version);
  quillet_test::write_file(dir / "server.js", server_js);
  auto written = pointer == Pointer::Active ? bundle_manager::write_active(version, dir)
                                            : bundle_manager::write_pending(version, dir);
  ASSERT_TRUE(written.ok()) << written.error();
}

inline void place_active(const std::string& version, const std::string& server_js) {
  place(Pointer::Active, version, server_js);
}

// The version a pointer names, or "-" when there is none.
inline std::string version_of(const std::optional<bundle_manager::Bundle>& bundle) {
  return bundle ? bundle->version : "-";
}

inline constexpr const char* CUT_SHORT = "INFO start-up cut short: Quillet is quitting";

// A server that listens but never answers as healthy, and writes a line to
// its log for every request.
inline const std::string NEVER_HEALTHY =
    "require('http').createServer((q, r) => { console.log('asked ' + q.url); r.statusCode = 503; r.end(); })"
    ".listen(Number(process.env.PORT), process.env.HOSTNAME);\n";

class Quit : public ::testing::Test {
 protected:
  Quit() : app_(entry_builder(), context(), options()) {
    startup::BOOTING = false;
    startup::CHECKING = true;  // no foreground check: only the boot is about
    auto built = app_.build(handle_run_event);
    EXPECT_TRUE(built.ok()) << built.error();
  }

  ~Quit() override { api_bridge::stop(); }

  shell::fake::FakeOptions options() {
    shell::fake::FakeOptions o;
    o.resource_dir = resources_.path();  // no seed bundle
    return o;
  }

  // The server's output so far; empty until a start has opened the log.
  std::string server_log() {
    std::ifstream in(*app_data_dir(IDENTIFIER) / "logs/server.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Quits as "Quit" in the status-bar menu does and ends the application the
  // way the real shell does before the process ends; returns how long that
  // took and leaves the number of workers still running in `left_`. The log
  // capture then holds what was logged from the request on.
  Clock::duration quit() {
    status_before_ = startup::launcher_status();
    shell_log_.clear();
    const auto asked = Clock::now();
    app_.exit(0);
    app_.flush();
    left_ = app_.async_runtime().stop_workers();
    return Clock::now() - asked;
  }

  void expect_prompt_exit(Clock::duration took) {
    EXPECT_LT(took, EXIT_BOUND) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(left_, 0u) << "a worker outlived the exit";
    EXPECT_EQ(app_.async_runtime().running(), 0u);
    EXPECT_FALSE(shell_log_.has("1 worker thread(s) still running at exit; leaving them"));
    EXPECT_FALSE(server_running()) << "no server is left behind";
    EXPECT_FALSE(api_bridge::port_accepts());
  }

  // What the cut-short boot logged and published once the quit was asked for:
  // one record that says so, no warning or error, no server started, and no
  // launcher status that blames anything.
  void expect_quiet_end() {
    EXPECT_EQ(shell_log_.lines(), std::vector<std::string>{CUT_SHORT});
    EXPECT_EQ(startup::launcher_status().seq, status_before_.seq) << "nothing was published after the quit";
    EXPECT_NE(startup::launcher_status().phase, startup::Phase::Error);
    EXPECT_FALSE(startup::BOOTING.load());
  }

  startup::LauncherStatus status_before_;
  quillet_test::TempDir resources_;
  std::optional<api_bridge::ChildProcess> holder_;  // ended when the test ends
  FakeShell app_;
  LogCapture shell_log_{TargetPrefix{"quillet_lib"}};
  std::size_t left_ = 0;
};

}  // namespace quillet_entry_test
