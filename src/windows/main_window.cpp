#include <memory>
#include <string>

#include "downloads/downloads.hpp"
#include "logging/logging.hpp"
#include "windows/geometry.hpp"
#include "windows/windows.hpp"

namespace quillet_lib::windows {
namespace {

constexpr const char* WINDOW_TITLE = "Quillet";
constexpr const char* NOT_OPEN = "main window is not open";

shell::WindowConfig main_window_config(std::string_view url, const std::optional<WindowGeometry>& saved) {
  shell::WindowConfig c;
  c.label = MAIN_WINDOW_LABEL;
  c.url = std::string(url);
  // Set although the overlay title bar does not show it: the desktop's window
  // lists and task switchers do.
  c.title = WINDOW_TITLE;
  c.inner_size =
      saved ? shell::LogicalSize{saved->width, saved->height} : shell::LogicalSize{DEFAULT_WIDTH, DEFAULT_HEIGHT};
  c.min_inner_size = shell::LogicalSize{MIN_WIDTH, MIN_HEIGHT};
  c.resizable = true;
  c.decorated = true;
  if (saved) {
    c.position = shell::LogicalPosition{saved->x, saved->y};
  } else {
    c.center = true;
  }
  c.title_bar_style = shell::TitleBarStyle::Overlay;
  c.hidden_title = true;
  c.window_buttons_inset = shell::LogicalPosition{13, 19};
  c.accept_first_mouse = true;
  // Shown only once the saved geometry has been applied.
  c.visible = false;
  c.initialization_scripts = {PAGE_GLOBAL_SCRIPT};
  c.on_download = [](shell::AppHandle& app, shell::DownloadEvent& event) { return downloads::handle(app, event); };
  return c;
}

}  // namespace

Status open_main_window(shell::AppHandle& app, std::string_view url) {
  if (app.get_window(MAIN_WINDOW_LABEL)) return {};
  const auto saved = load_window_geometry();
  auto built = app.build_window(main_window_config(url, saved));
  if (!built) return built.error().context("create main window: ");
  shell::Window& window = **built;
  // A saved position may lie on a monitor that is gone; this moves it back
  // onto a visible work area right after the build.
  if (saved) apply_saved_geometry(app, window);
  (void)window.show();
  (void)window.set_focus();
  return {};
}

void show_main_window(shell::AppHandle& app) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) {
    if (auto opened = open_main_window(app, LAUNCHER_PAGE); !opened) {
      logging::error(TARGET, "failed to open main window: {}", opened.error().text);
    }
    return;
  }
  auto visible = window->is_visible();
  const bool hidden = !visible || !*visible;
  auto minimized_query = window->is_minimized();
  const bool minimized = minimized_query && *minimized_query;
  if ((hidden || minimized) && !read_geometry(*window)) apply_saved_geometry(app, *window);
  (void)window->unminimize();
  (void)window->show();
  (void)app.show_app();
  (void)window->set_focus();
}

Status reload_main_window(shell::AppHandle& app) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return err(NOT_OPEN);
  if (auto evaluated = window->eval("window.location.reload()"); !evaluated) {
    return evaluated.error().context("reload main window: ");
  }
  return {};
}

Status navigate_main_window(shell::AppHandle& app, std::string_view url) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return err(NOT_OPEN);
  if (auto navigated = window->navigate(url); !navigated) return navigated.error().context("navigate main window: ");
  return {};
}

}  // namespace quillet_lib::windows
