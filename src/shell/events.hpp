// Events the shell delivers: window events, run events of the application and
// download events of a web view.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/window_types.hpp"

namespace quillet_lib::shell {

enum class WindowEventKind { Resized, Moved, CloseRequested, Focused, Destroyed, ScaleFactorChanged, ThemeChanged };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  PhysicalSize size;           // Resized; ScaleFactorChanged: the new inner size
  PhysicalPosition position;   // Moved
  bool focused = false;        // Focused: gained (true) or lost (false)
  double scale_factor = 1.0;   // ScaleFactorChanged
  Theme theme = Theme::Light;  // ThemeChanged

  // CloseRequested only: keeps the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

enum class RunEventKind {
  Ready,          // the event loop runs; delivered after the setup step
  ExitRequested,  // the application's exit with a code, or the desktop or a signal (no code)
  Exit,           // final; the process ends after it
  Reopen,         // the desktop asks the running application to come forward
};

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  std::optional<int> code;           // ExitRequested from the application's exit
  bool has_visible_windows = false;  // Reopen
};

enum class DownloadEventKind { Requested, Finished };

struct DownloadEvent {
  DownloadEventKind kind = DownloadEventKind::Requested;
  std::string url;
  std::filesystem::path destination;          // Requested: where the file goes; the handler may change it
  std::optional<std::filesystem::path> path;  // Finished: the file written, when the web view says so
  bool success = false;                       // Finished
};

}  // namespace quillet_lib::shell
