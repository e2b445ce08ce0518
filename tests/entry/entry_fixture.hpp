// The launcher built by its own builder on the fake shell, with the real
// modules behind its callbacks.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "api_bridge/api_bridge.hpp"
#include "app_updater/app_updater.hpp"
#include "bundle_manager/acquire.hpp"
#include "bundle_manager/store.hpp"
#include "context/app_context.hpp"
#include "lib.hpp"
#include "logging/logging.hpp"
#include "shell/fake/fake_shell.hpp"
#include "startup/boot.hpp"
#include "startup/foreground.hpp"
#include "startup/status.hpp"
#include "support/app_dirs.hpp"
#include "support/test_util.hpp"

namespace quillet_entry_test {

using namespace quillet_lib;
using shell::fake::FakeShell;

inline AppContext context() {
  auto ctx = run_inner(build_embedded_assets());
  EXPECT_TRUE(ctx.ok());
  return std::move(ctx).value();
}

// The launcher's builder without the single-instance guard, whose socket path
// is fixed for the whole machine (its own tests hold a lock for it).
inline shell::Builder entry_builder() {
  shell::Builder b = app_builder();
  std::erase_if(b.plugins, [](const shell::Plugin& p) { return p.name == "single-instance"; });
  return b;
}

inline std::filesystem::path geometry_file() {
  return *app_data_dir(IDENTIFIER) / "window.json";
}

inline std::optional<std::chrono::steady_clock::time_point> last_foreground_check() {
  std::lock_guard lock(startup::LAST_FOREGROUND_CHECK.mutex);
  return startup::LAST_FOREGROUND_CHECK.value;
}

inline void reset_last_foreground_check() {
  std::lock_guard lock(startup::LAST_FOREGROUND_CHECK.mutex);
  startup::LAST_FOREGROUND_CHECK.value.reset();
}

// A stand-in for the local server that ends as soon as its input closes, as
// the launcher's wrapper script makes node do.
inline pid_t run_fake_server() {
  api_bridge::SpawnOptions o;
  o.program = "cat";
  o.stdin_pipe = true;
  auto child = api_bridge::spawn(o);
  EXPECT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->pid();
  std::lock_guard lock(api_bridge::SERVER.mutex);
  api_bridge::SERVER.process.emplace(std::move(*child));
  return pid;
}

inline bool server_running() {
  std::lock_guard lock(api_bridge::SERVER.mutex);
  return api_bridge::SERVER.process.has_value();
}

class Entry : public ::testing::Test {
 protected:
  explicit Entry(bool hold_boot = true) : app_(entry_builder(), context(), options()) {
    // Keeps the boot thread and the foreground check (which talk to the
    // bundle server) out of tests that are not about them.
    startup::BOOTING = hold_boot;
    startup::CHECKING = true;
    auto built = app_.build(handle_run_event);
    EXPECT_TRUE(built.ok()) << built.error();
  }

  ~Entry() override {
    // The status-bar refresh thread and scheduled geometry saves hold the
    // shell; they must be done before it goes away.
    if (started_) {
      EXPECT_TRUE(quillet_test::wait_until([&] {
        auto calls = app_.calls();
        return std::count(calls.begin(), calls.end(), "set_visible quillet-tray true") >= 2;
      }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    app_.flush();
    api_bridge::stop();
  }

  shell::fake::FakeOptions options() {
    shell::fake::FakeOptions o;
    o.resource_dir = resources_.path();
    return o;
  }

  void start() {
    started_ = true;
    app_.start();
  }

  bool main_visible() {
    auto w = app_.window_state("main");
    return w && w->visible;
  }

  std::vector<std::pair<std::string, json::Json>> statuses() {
    std::vector<std::pair<std::string, json::Json>> out;
    for (auto& e : app_.emitted()) {
      if (e.first == startup::STATUS_EVENT) out.push_back(e);
    }
    return out;
  }

  quillet_test::TempDir resources_;
  FakeShell app_;
  bool started_ = false;
};

}  // namespace quillet_entry_test
