// The steps behind the main window's saved geometry: reading the window's
// current geometry, the geometry file's format, and placing a saved rectangle
// inside the work area of the monitor it overlaps most.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"
#include "windows/windows.hpp"

namespace quillet_lib::windows {

inline constexpr const char* GEOMETRY_FILE = "window.json";

inline constexpr double DEFAULT_WIDTH = 1280;
inline constexpr double DEFAULT_HEIGHT = 840;
inline constexpr double MIN_WIDTH = 960;
inline constexpr double MIN_HEIGHT = 640;
// A current geometry below this is not worth keeping (a window that is being
// built or torn down). One below the minimum, so that rounding of a window at
// its minimum size on a fractional scale still passes.
inline constexpr double USABLE_WIDTH = 959;
inline constexpr double USABLE_HEIGHT = 639;

// The geometry file's text: pretty JSON {"width", "height", "x", "y"} and a
// final newline.
std::string geometry_json(const WindowGeometry& geometry);

// Reads the file's text: an object with the four numbers, or an array of them
// in that order. Nothing for anything else, for non-UTF-8 text and for
// numbers that are not finite.
std::optional<WindowGeometry> parse_geometry(std::string_view text);

// The window's current geometry as the desktop tells it: its size, and its
// place where the desktop tells that (not on Wayland).
struct CurrentGeometry {
  double width = 0;
  double height = 0;
  std::optional<shell::LogicalPosition> position;
  bool operator==(const CurrentGeometry&) const = default;
};

// The window's current geometry, or nothing when it cannot be queried or is
// smaller than the usable threshold.
std::optional<CurrentGeometry> read_geometry(shell::Window& window);

// What the geometry file gets for the window's current geometry. Where the
// desktop does not tell the window's place, the size goes with the place the
// file holds already (from a session that was told it); without one, with
// the place an X11 session gives a new window, centred in the work area of
// the window's monitor. Nothing when that monitor is not known either.
std::optional<WindowGeometry> geometry_to_save(shell::Window& window, const CurrentGeometry& current);

// The saved geometry, raised to the minimum size; nothing when there is no
// usable file. Never logs.
std::optional<WindowGeometry> load_window_geometry();

// Where the saved rectangle goes: moved into the work area of the monitor it
// overlaps most (the first listed wins a tie; monitors with a scale factor of
// 0 or less never count), right and bottom first, so that the top and left
// edges win for a window larger than the work area. Unchanged without a
// qualifying monitor.
shell::LogicalPosition place_on_monitors(const WindowGeometry& saved, const std::vector<shell::Monitor>& monitors);

// Gives the window the saved size and moves it onto a visible work area,
// with RESTORING set meanwhile; where the desktop does not tell where windows
// are, it places the window itself and only the size is given. Does nothing
// without a saved geometry.
void apply_saved_geometry(shell::AppHandle& app, shell::Window& window);

// How many scheduled saves are still waiting or writing (the timer, and a
// save it has started); tests wait for 0 before they let the application
// handle go.
std::size_t scheduled_saves_running();

}  // namespace quillet_lib::windows
