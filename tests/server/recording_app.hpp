// An application handle for the status tests: it records emitted events and
// can be told to fail; everything else the shell offers is unavailable.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace quillet_test {

class RecordingApp : public quillet_lib::shell::AppHandle {
 public:
  // One recorded emit: the event name and a copy of its payload.
  struct Event {
    std::string name;
    quillet_lib::json::Json payload;
  };

  // Runs inside every emit, before it is recorded.
  std::function<void()> on_emit;
  // When set, emit still records the event but then reports failure.
  bool fail = false;
  // Events in the order emit was called, including the ones that failed.
  std::vector<Event> events;

  // on_emit runs first, so it sees `events` without the current event. The event is pushed before
  // `fail` is checked, so a failed emit stays visible to the test.
  quillet_lib::Status emit(std::string_view event, const quillet_lib::json::Json& payload) override {
    if (on_emit) on_emit();
    events.push_back({std::string(event), payload});
    if (fail) return quillet_lib::err("application is shutting down");
    return {};
  }

  // Not used by the code under test.
  quillet_lib::Status emit_to(std::string_view, std::string_view, const quillet_lib::json::Json&) override {
    return unavailable();
  }
  // Registers nothing and returns id 0, and unlisten ignores every id.
  std::uint64_t listen(std::string, quillet_lib::shell::EventCallback) override { return 0; }
  void unlisten(std::uint64_t) override {}
  std::shared_ptr<quillet_lib::shell::Window> get_window(std::string_view) override { return nullptr; }
  std::vector<std::shared_ptr<quillet_lib::shell::Window>> windows() override { return {}; }
  quillet_lib::Result<std::shared_ptr<quillet_lib::shell::Window>> build_window(
      quillet_lib::shell::WindowConfig) override {
    return unavailable();
  }
  quillet_lib::Result<std::vector<quillet_lib::shell::Monitor>> available_monitors() override { return unavailable(); }
  quillet_lib::Result<std::optional<quillet_lib::shell::Monitor>> primary_monitor() override { return unavailable(); }
  quillet_lib::Result<quillet_lib::shell::PhysicalPosition> cursor_position() override { return unavailable(); }
  quillet_lib::Status show_app() override { return unavailable(); }
  quillet_lib::Status lend_activation_token(std::optional<std::string>) override { return unavailable(); }
  quillet_lib::Status run_on_main_thread(std::function<void()>) override { return unavailable(); }
  quillet_lib::Status run_on_main_thread_after(std::chrono::milliseconds, std::function<void()>) override {
    return unavailable();
  }
  // A reference to a default-constructed member, valid for as long as this handle exists.
  quillet_lib::shell::AsyncRuntime& async_runtime() override { return async_; }
  void exit(int) override {}
  // A [[noreturn]] override must not return, so it ends the test process with std::abort.
  [[noreturn]] void restart() override { std::abort(); }
  quillet_lib::Result<std::shared_ptr<quillet_lib::shell::TrayIcon>> build_tray_icon(
      quillet_lib::shell::TrayIconConfig) override {
    return unavailable();
  }
  std::shared_ptr<quillet_lib::shell::TrayIcon> tray_by_id(std::string_view) override { return nullptr; }
  // Reports true even though build_tray_icon always fails.
  bool status_area_available() override { return true; }
  quillet_lib::Result<quillet_lib::shell::Image> decode_png(std::span<const std::uint8_t>) override {
    return unavailable();
  }
  quillet_lib::Result<std::filesystem::path> resource_dir() override { return unavailable(); }
  // config and package_info return default-constructed members.
  const quillet_lib::LauncherConfig& config() const override { return config_; }
  const quillet_lib::PackageMetadata& package_info() const override { return package_; }

 private:
  // The one error that each unavailable method returns, converted to that method's Result or
  // Status type.
  static quillet_lib::Error unavailable() { return quillet_lib::err("not available in this test"); }

  quillet_lib::shell::AsyncRuntime async_;
  quillet_lib::LauncherConfig config_;
  quillet_lib::PackageMetadata package_;
};

}  // namespace quillet_test
