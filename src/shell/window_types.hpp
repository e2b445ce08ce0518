// Plain value types of windows and monitors, shared by every shell
// implementation. Physical pixels are device pixels; logical pixels are
// physical pixels divided by a scale factor.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillet_lib::shell {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct Monitor {
  std::optional<std::string> name;
  PhysicalPosition position;            // the whole monitor
  PhysicalSize size;                    //
  PhysicalPosition work_area_position;  // without panels and docks
  PhysicalSize work_area_size;          //
  double scale_factor = 1.0;
};

enum class Theme { Light, Dark };

enum class TitleBarStyle {
  Visible,  // the desktop's own title bar above the content
  Overlay,  // the content fills the window; the window buttons float over its top-left corner
};

struct DownloadEvent;
class AppHandle;

// Answers a download event of a web view; true lets a requested download go on.
// Runs on the main thread.
using DownloadHandler = std::function<bool(AppHandle& app, DownloadEvent& event)>;

// Everything a web-view window is built from.
struct WindowConfig {
  std::string label;
  std::string url;  // the first page: absolute, or relative to the application's own origin
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool resizable = true;
  bool decorated = true;
  std::optional<LogicalPosition> position;  // outer top-left corner
  bool center = false;                      // used when no position is given
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<LogicalPosition> window_buttons_inset;  // from the left and from the top
  bool accept_first_mouse = false;
  bool visible = false;                             // shown at once when built
  std::vector<std::string> initialization_scripts;  // top-level frame only, before the page's scripts
  DownloadHandler on_download;
};

}  // namespace quillet_lib::shell
