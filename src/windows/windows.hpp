// The launcher's one web-view window "main": building it with its fixed
// appearance and page global, bringing it forward from every path that asks
// for it, reloading and pointing it elsewhere, and keeping its size and
// position across runs in "window.json" of the application data directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "shell/app_handle.hpp"
#include "support/result.hpp"

namespace quillet_lib::windows {

inline constexpr const char* TARGET = "quillet_lib::windows";

inline constexpr const char* MAIN_WINDOW_LABEL = "main";
// The embedded launcher page that a reopened window shows.
inline constexpr const char* LAUNCHER_PAGE = "index.html";

// Run in the top-level frame of every page of the main window before the
// page's own scripts.
inline constexpr const char* PAGE_GLOBAL_SCRIPT =
    "window.__QUILLET_SHELL__ = Object.freeze({ platform: 'linux', titleBar: 'overlay' });";

// The main window's geometry in logical pixels: inner size, and the outer
// top-left corner in desktop coordinates.
struct WindowGeometry {
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  bool operator==(const WindowGeometry&) const = default;
};

// The generation of geometry saves: every direct save and every scheduled save
// (outside a restore) raises it; a scheduled save writes only while it still
// holds the value its own raise produced.
extern std::atomic<std::uint64_t> SAVE_GEN;
// Set while the saved geometry is being applied to the window; no geometry is
// saved or scheduled meanwhile.
extern std::atomic<bool> RESTORING;

// Builds, shows and focuses the main window on `url` (a page of the embedded
// assets such as "index.html", or an absolute address), placed by the saved
// geometry. Does nothing when the window exists already. Error:
// "create main window: " and the shell's text.
Status open_main_window(shell::AppHandle& app, std::string_view url);

// Brings the main window forward, rebuilding it on the launcher page when it
// is gone. Never fails; callable from any thread.
void show_main_window(shell::AppHandle& app);

// Reloads the main window's page without waiting for it. Errors: "main window
// is not open", "reload main window: " and the shell's text.
Status reload_main_window(shell::AppHandle& app);

// Points the main window at `url` without waiting for the load. Errors: "main
// window is not open", "navigate main window: " and the shell's text.
Status navigate_main_window(shell::AppHandle& app, std::string_view url);

// Writes the window's current geometry to "window.json" now; cancels every
// scheduled save. Failures are logged.
void save_main_window_geometry(shell::AppHandle& app);

// Saves the geometry 300 ms from now, unless another save is scheduled or made
// meanwhile. One timer of the main loop serves a burst of schedules (the save
// itself runs on the main thread); it keeps `app`, which must outlive it (the
// application handle lives as long as the process). Any thread.
void schedule_save_main_window_geometry(shell::AppHandle& app);

}  // namespace quillet_lib::windows
