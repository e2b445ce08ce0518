#include "tray/tray.hpp"

#include <cstdio>
#include <cstdlib>

#include "windows/windows.hpp"

namespace quillet_lib::tray {
namespace {

// The shipped icon always decodes; a build whose icon does not cannot run.
shell::Image decode_icon(shell::AppHandle& app) {
  auto image = app.decode_png(ICON_PNG);
  if (!image) {
    std::fprintf(stderr, "32x32.png: %s\n", image.error().text.c_str());
    std::abort();
  }
  return std::move(*image);
}

// Main-loop timers, so that no thread waits meanwhile and an ending
// application simply drops what has not run. Both are armed now: the second
// is due SECOND_REFRESH after the first was handed to the main thread, however
// long the main thread then took to get to it.
void refresh_later(shell::AppHandle& app) {
  (void)app.run_on_main_thread_after(FIRST_REFRESH, [&app] { refresh_icon(app); });
  (void)app.run_on_main_thread_after(FIRST_REFRESH + SECOND_REFRESH, [&app] { refresh_icon(app); });
}

}  // namespace

Result<std::shared_ptr<shell::TrayIcon>> install_tray(shell::AppHandle& app) {
  auto open = shell::menu_item(OPEN_ID, OPEN_TEXT, true);
  if (!open) return open.error();
  auto quit = shell::menu_item(QUIT_ID, QUIT_TEXT, true);
  if (!quit) return quit.error();
  auto menu = shell::menu_with_items({std::move(*open), std::move(*quit)});
  if (!menu) return menu.error();

  shell::TrayIconConfig config;
  config.id = TRAY_ID;
  config.icon = decode_icon(app);
  config.tooltip = TOOLTIP;
  config.menu = std::move(*menu);
  config.icon_as_template = false;
  config.menu_on_left_click = false;
  config.on_menu_event = on_menu_event;
  config.on_tray_icon_event = on_tray_icon_event;
  auto icon = app.build_tray_icon(std::move(config));
  if (!icon) return icon.error();

  refresh_later(app);
  return std::move(*icon);
}

void on_menu_event(shell::AppHandle& app, const shell::MenuEvent& event) {
  if (event.id == QUIT_ID) {
    app.exit(0);
  } else if (event.id == OPEN_ID) {
    windows::show_main_window(app);
  }
}

void on_tray_icon_event(shell::TrayIcon& icon, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEventKind::Click && event.button == shell::MouseButton::Left &&
      event.button_state == shell::MouseButtonState::Released) {
    windows::show_main_window(icon.app_handle());
  }
}

void refresh_icon(shell::AppHandle& app) {
  std::shared_ptr<shell::TrayIcon> icon = app.tray_by_id(TRAY_ID);
  if (!icon) return;
  shell::Image image = decode_icon(app);
  (void)icon->set_icon(std::move(image));
  (void)icon->set_icon_as_template(false);
  (void)icon->set_visible(true);
}

}  // namespace quillet_lib::tray
