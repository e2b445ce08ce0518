/*
 * Saves and restores the main window's size and place as a JSON file in logical pixels.
 * read_geometry turns the window's physical values into logical ones, and geometry_to_save fills a
 * missing place from the file or the monitor's centre. apply_saved_geometry loads the file with
 * sizes raised to the minimums and moves the window onto the monitor it overlaps most.
 */
#include "windows/geometry.hpp"

#include <algorithm>
#include <cmath>

#include "context/launcher_config.hpp"
#include "support/app_dirs.hpp"
#include "support/file_io.hpp"
#include "support/json_record.hpp"
#include "support/json_write.hpp"
#include "support/text.hpp"

namespace quillet_lib::windows {
namespace {

const json::Schema GEOMETRY_SCHEMA{
    "struct WindowGeometry",
    {{"width", json::Type::F64, true},
     {"height", json::Type::F64, true},
     {"x", json::Type::F64, true},
     {"y", json::Type::F64, true}},
    4,
    4,
};

// Clears RESTORING however the restore ends.
class RestoringScope {
 public:
  RestoringScope() { RESTORING.store(true, std::memory_order_release); }
  ~RestoringScope() { RESTORING.store(false, std::memory_order_release); }
  RestoringScope(const RestoringScope&) = delete;
  RestoringScope& operator=(const RestoringScope&) = delete;
};

}  // namespace

std::string geometry_json(const WindowGeometry& g) {
  json::Json out = json::Json::object();
  out["width"] = g.width;
  out["height"] = g.height;
  out["x"] = g.x;
  out["y"] = g.y;
  return json::to_pretty(out);
}

std::optional<WindowGeometry> parse_geometry(std::string_view text) {
  // Invalid UTF-8 is refused before the JSON reader sees it. NaN or infinite values are refused
  // too, as they would spoil the placement arithmetic.
  if (!is_valid_utf8(text)) return std::nullopt;
  auto record = json::read_record(text, GEOMETRY_SCHEMA);
  if (!record) return std::nullopt;
  WindowGeometry g{record->f64(0), record->f64(1), record->f64(2), record->f64(3)};
  if (!std::isfinite(g.width) || !std::isfinite(g.height) || !std::isfinite(g.x) || !std::isfinite(g.y)) {
    return std::nullopt;
  }
  return g;
}

std::optional<CurrentGeometry> read_geometry(shell::Window& window) {
  auto scale = window.scale_factor();
  // The negated test also refuses a NaN scale. Dividing by the scale gives logical pixels: 2400 x
  // 1600 at scale 2 gives 1200 x 800.
  if (!scale || !(*scale > 0)) return std::nullopt;
  auto size = window.inner_size();
  if (!size) return std::nullopt;
  const double width = static_cast<double>(size->width) / *scale;
  const double height = static_cast<double>(size->height) / *scale;
  // A window below the usable size gives nothing, so such a size is never saved.
  if (width < USABLE_WIDTH || height < USABLE_HEIGHT) return std::nullopt;
  auto position = window.outer_position();
  if (!position) return std::nullopt;
  CurrentGeometry current{width, height, std::nullopt};
  // A position that was read but is empty means the desktop tells no place, and position stays
  // empty.
  if (*position) {
    current.position = shell::LogicalPosition{static_cast<double>((*position)->x) / *scale,
                                              static_cast<double>((*position)->y) / *scale};
  }
  return current;
}

std::optional<WindowGeometry> geometry_to_save(shell::Window& window, const CurrentGeometry& current) {
  if (current.position) return WindowGeometry{current.width, current.height, current.position->x, current.position->y};
  // Never a place the desktop did not tell: a place read without one is
  // meaningless and would overwrite a good one.
  if (auto saved = load_window_geometry()) return WindowGeometry{current.width, current.height, saved->x, saved->y};
  auto monitor = window.current_monitor();
  // As a last resort the window is centred in the current monitor's work area. A work area at x 0
  // and 1920 wide at scale 1 with a 1200-wide window gives x = (1920 - 1200) / 2 = 360.
  if (!monitor || !*monitor || !((*monitor)->scale_factor > 0)) return std::nullopt;
  const shell::Monitor& m = **monitor;
  const double s = m.scale_factor;
  return WindowGeometry{current.width, current.height,
                        m.work_area_position.x / s + (m.work_area_size.width / s - current.width) / 2,
                        m.work_area_position.y / s + (m.work_area_size.height / s - current.height) / 2};
}

std::optional<WindowGeometry> load_window_geometry() {
  auto dir = app_data_dir(IDENTIFIER);
  if (!dir) return std::nullopt;
  auto text = read_whole_file(*dir / GEOMETRY_FILE);
  if (!text) return std::nullopt;
  auto g = parse_geometry(*text);
  if (!g) return std::nullopt;
  // A saved size below the minimum is raised to it.
  g->width = std::max(g->width, MIN_WIDTH);
  g->height = std::max(g->height, MIN_HEIGHT);
  return g;
}

shell::LogicalPosition place_on_monitors(const WindowGeometry& saved, const std::vector<shell::Monitor>& monitors) {
  struct Area {
    double x, y, w, h;
  };
  std::optional<Area> chosen;
  double best = 0;
  for (const auto& m : monitors) {
    const double s = m.scale_factor;
    if (!(s > 0)) continue;
    const Area area{m.work_area_position.x / s, m.work_area_position.y / s, m.work_area_size.width / s,
                    m.work_area_size.height / s};
    const double overlap_w =
        std::max(0.0, std::min(saved.x + saved.width, area.x + area.w) - std::max(saved.x, area.x));
    const double overlap_h =
        std::max(0.0, std::min(saved.y + saved.height, area.y + area.h) - std::max(saved.y, area.y));
    const double overlap = overlap_w * overlap_h;
    // The first monitor with a positive scale is taken even with no overlap. A later one replaces
    // it only with strictly more overlap, so ties go to the earlier monitor.
    if (!chosen || overlap > best) {
      chosen = area;
      best = overlap;
    }
  }
  if (!chosen) return {saved.x, saved.y};

  const Area& a = *chosen;
  // The window is first moved back when it sticks out past the far edge, then forward when it
  // starts before the near edge. A window larger than the area therefore lines up with its
  // top-left corner. With an area from 0 to 1920, x 1500 and width 800, tx = 1920 - 800 = 1120.
  double ty = saved.y + saved.height > a.y + a.h ? a.y + a.h - saved.height : saved.y;
  if (ty < a.y) ty = a.y;
  double tx = saved.x + saved.width > a.x + a.w ? a.x + a.w - saved.width : saved.x;
  if (tx < a.x) tx = a.x;
  return {tx, ty};
}

void apply_saved_geometry(shell::AppHandle& app, shell::Window& window) {
  auto saved = load_window_geometry();
  if (!saved) return;
  // RESTORING stays set from here until return, on every path.
  RestoringScope restoring;
  (void)window.set_inner_size({saved->width, saved->height});
  // The saved place stays in the file for a session that can use it.
  if (auto position = window.outer_position(); position && !*position) return;
  auto monitors = app.available_monitors();
  const shell::LogicalPosition target =
      monitors ? place_on_monitors(*saved, *monitors) : shell::LogicalPosition{saved->x, saved->y};
  (void)window.set_outer_position(target);
}

}  // namespace quillet_lib::windows
