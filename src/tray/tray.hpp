// The launcher's status-bar icon: "Open Quillet" and a left click bring the
// main window forward, "Quit" ends the application with code 0.
#pragma once

#include <chrono>
#include <memory>
#include <span>

#include "shell/app_handle.hpp"
#include "shell/tray.hpp"
#include "support/result.hpp"

namespace quillet_lib::tray {

inline constexpr const char* TARGET = "quillet_lib::tray";

inline constexpr const char* TRAY_ID = "quillet-tray";
inline constexpr const char* TOOLTIP = "Quillet";
inline constexpr const char* OPEN_ID = "open";
inline constexpr const char* OPEN_TEXT = "Open Quillet";
inline constexpr const char* QUIT_ID = "quit";
inline constexpr const char* QUIT_TEXT = "Quit";

// Some status areas show a freshly added icon only once they have settled, so
// the image and visibility are set again shortly after installation.
inline constexpr std::chrono::milliseconds FIRST_REFRESH{300};
inline constexpr std::chrono::milliseconds SECOND_REFRESH{1500};

// The launcher's 32 x 32 RGBA icon as a PNG file ("32x32.png").
extern const std::span<const unsigned char> ICON_PNG;

// Builds the icon with its menu and callbacks and arms the two refreshes.
// Main thread. Fails with the shell's error when the menu or icon cannot be
// built; the caller keeps the icon for the life of the process.
Result<std::shared_ptr<shell::TrayIcon>> install_tray(shell::AppHandle& app);

// Every menu event of the application: "quit" exits with code 0, "open"
// brings the main window forward, anything else is ignored.
void on_menu_event(shell::AppHandle& app, const shell::MenuEvent& event);

// Events of the icon: only the left button coming up brings the main window
// forward.
void on_tray_icon_event(shell::TrayIcon& icon, const shell::TrayIconEvent& event);

// Sets the icon's image, template flag (off) and visibility again; nothing
// when the icon is gone. Main thread.
void refresh_icon(shell::AppHandle& app);

}  // namespace quillet_lib::tray
