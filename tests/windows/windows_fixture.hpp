// A fake shell for the main-window tests, with the helpers they share: the
// geometry file, the log targets they capture, a count of geometry-file
// writes, and an application handle that forwards to the fake but can be told
// to fail.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "context/launcher_config.hpp"
#include "lib.hpp"
#include "shell/fake/fake_shell.hpp"
#include "startup/boot.hpp"
#include "support/app_dirs.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"
#include "windows/geometry.hpp"
#include "windows/windows.hpp"

namespace quillet_lib::windows {
// Readable failure messages.
inline void PrintTo(const WindowGeometry& g, std::ostream* os) {
  *os << g.width << "x" << g.height << " at " << g.x << "," << g.y;
}
inline void PrintTo(const CurrentGeometry& g, std::ostream* os) {
  *os << g.width << "x" << g.height;
  if (g.position) *os << " at " << g.position->x << "," << g.position->y;
}
}  // namespace quillet_lib::windows

namespace quillet_test {

namespace shell = quillet_lib::shell;
namespace windows = quillet_lib::windows;

inline quillet_lib::AppContext test_context() {
  auto ctx = quillet_lib::run_inner(quillet_lib::build_embedded_assets());
  EXPECT_TRUE(ctx.ok()) << (ctx.ok() ? "" : ctx.error().text);
  return std::move(ctx).value();
}

inline shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0) {
  shell::Monitor m;
  m.position = {x, y};
  m.size = {w, h};
  m.work_area_position = {x, y};
  m.work_area_size = {w, h};
  m.scale_factor = scale;
  return m;
}

inline std::filesystem::path data_dir() {
  auto dir = quillet_lib::app_data_dir(quillet_lib::IDENTIFIER);
  EXPECT_TRUE(dir.ok());
  return dir.ok() ? *dir : std::filesystem::path();
}

inline std::filesystem::path geometry_file() {
  return data_dir() / windows::GEOMETRY_FILE;
}

inline void save_geometry_text(std::string_view text) {
  std::filesystem::create_directories(data_dir());
  write_file(geometry_file(), text);
}

// Each case starts without a data folder (cases also run in one process when
// the test program is started by hand).
class FreshDataDir : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (home() / ".config").c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    std::filesystem::remove_all(data_dir());
    std::filesystem::remove_all(home() / "Downloads");
  }
};

// The records of the launcher's modules.
inline TargetPrefix launcher_targets() {
  return {"quillet_lib::"};
}

// Counts the times the geometry file is put in place. Each write renames a
// finished temporary file of its own onto it; the kernel merges identical
// events that are not read yet, so the renames are counted by their distinct
// source names rather than by the common target.
class WriteCounter {
 public:
  WriteCounter() {
    std::filesystem::create_directories(data_dir());
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, data_dir().c_str(), IN_MOVED_FROM), 0);
  }
  ~WriteCounter() { ::close(fd_); }
  WriteCounter(const WriteCounter&) = delete;
  WriteCounter& operator=(const WriteCounter&) = delete;

  int count() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + off);
        if (e->mask & IN_MOVED_FROM) ++count_;
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

// A fake shell for the main window; with `wire_events`, the launcher's own
// window-event handler receives its window events.
struct WindowShell {
  explicit WindowShell(shell::fake::FakeOptions options = {}, bool wire_events = false) {
    shell::Builder builder;
    if (wire_events) {
      builder.on_window_event(quillet_lib::handle_window_event);
      // Focusing the main window starts the foreground bundle check unless one
      // ran within the last 300 s: mark one as just run, so these tests reach
      // no bundle server and leave no check thread behind.
      std::lock_guard lock(quillet_lib::startup::LAST_FOREGROUND_CHECK.mutex);
      quillet_lib::startup::LAST_FOREGROUND_CHECK.value = std::chrono::steady_clock::now();
    }
    fake = std::make_unique<shell::fake::FakeShell>(std::move(builder), test_context(), std::move(options));
    EXPECT_TRUE(fake->build().ok());
  }
  // Scheduled saves and notification posts hold the application handle; let
  // them end first.
  ~WindowShell() { settle(); }

  // Waits until every scheduled save has ended and the fake is idle.
  void settle() {
    fake->flush();
    EXPECT_TRUE(wait_until([] { return windows::scheduled_saves_running() == 0; }));
    fake->flush();
    EXPECT_TRUE(wait_until([this] { return fake->async_runtime().running() == 0; }));
  }

  // Opens the main window on the fake's main thread, as the setup step does.
  void open(std::string url = "index.html") {
    fake->on_main([&] { ASSERT_TRUE(windows::open_main_window(*fake, url).ok()); });
    fake->flush();
    fake->clear_calls();
  }

  std::optional<shell::fake::FakeWindowState> main() { return fake->window_state(windows::MAIN_WINDOW_LABEL); }

  // Physical inner size, outer position and scale of the main window.
  void set_window(shell::PhysicalSize size, shell::PhysicalPosition position, double scale = 1.0) {
    fake->update_window(windows::MAIN_WINDOW_LABEL, [&](shell::fake::FakeWindowState& w) {
      w.inner_size = size;
      w.outer_position = position;
      w.scale_factor = scale;
    });
  }

  std::unique_ptr<shell::fake::FakeShell> fake;
};

// Forwards everything to the fake shell, except what a test tells it to fail.
class ProxyApp final : public shell::AppHandle {
 public:
  explicit ProxyApp(shell::fake::FakeShell& fake) : fake_(fake) {}

  std::optional<std::string> build_error;          // build_window fails with this text
  std::shared_ptr<shell::Window> window_override;  // get_window answers this handle

  quillet_lib::Status emit(std::string_view e, const quillet_lib::json::Json& p) override { return fake_.emit(e, p); }
  quillet_lib::Status emit_to(std::string_view l, std::string_view e, const quillet_lib::json::Json& p) override {
    return fake_.emit_to(l, e, p);
  }
  std::uint64_t listen(std::string e, shell::EventCallback c) override {
    return fake_.listen(std::move(e), std::move(c));
  }
  void unlisten(std::uint64_t id) override { fake_.unlisten(id); }
  std::shared_ptr<shell::Window> get_window(std::string_view label) override {
    return window_override ? window_override : fake_.get_window(label);
  }
  std::vector<std::shared_ptr<shell::Window>> windows() override { return fake_.windows(); }
  quillet_lib::Result<std::shared_ptr<shell::Window>> build_window(shell::WindowConfig c) override {
    if (build_error) return quillet_lib::err(*build_error);
    return fake_.build_window(std::move(c));
  }
  quillet_lib::Result<std::vector<shell::Monitor>> available_monitors() override { return fake_.available_monitors(); }
  quillet_lib::Result<std::optional<shell::Monitor>> primary_monitor() override { return fake_.primary_monitor(); }
  quillet_lib::Result<shell::PhysicalPosition> cursor_position() override { return fake_.cursor_position(); }
  quillet_lib::Status show_app() override { return fake_.show_app(); }
  quillet_lib::Status lend_activation_token(std::optional<std::string> token) override {
    return fake_.lend_activation_token(std::move(token));
  }
  quillet_lib::Status run_on_main_thread(std::function<void()> t) override {
    return fake_.run_on_main_thread(std::move(t));
  }
  quillet_lib::Status run_on_main_thread_after(std::chrono::milliseconds d, std::function<void()> t) override {
    return fake_.run_on_main_thread_after(d, std::move(t));
  }
  shell::AsyncRuntime& async_runtime() override { return fake_.async_runtime(); }
  void exit(int code) override { fake_.exit(code); }
  [[noreturn]] void restart() override { fake_.restart(); }
  quillet_lib::Result<std::shared_ptr<shell::TrayIcon>> build_tray_icon(shell::TrayIconConfig c) override {
    return fake_.build_tray_icon(std::move(c));
  }
  std::shared_ptr<shell::TrayIcon> tray_by_id(std::string_view id) override { return fake_.tray_by_id(id); }
  bool status_area_available() override { return fake_.status_area_available(); }
  quillet_lib::Result<shell::Image> decode_png(std::span<const std::uint8_t> png) override {
    return fake_.decode_png(png);
  }
  quillet_lib::Result<std::filesystem::path> resource_dir() override { return fake_.resource_dir(); }
  const quillet_lib::LauncherConfig& config() const override { return fake_.config(); }
  const quillet_lib::PackageMetadata& package_info() const override { return fake_.package_info(); }

 private:
  shell::fake::FakeShell& fake_;
};

}  // namespace quillet_test
