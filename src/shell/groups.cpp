/*
 * Answers the page commands of five groups (event, app, window, webview, path) by calling
 * AppHandle, Window and EventBus, and replies through Invoke. handle_group_command picks the
 * group's function by its exact name. Each function returns false for a command it does not know,
 * and returns true once it has resolved or rejected the call. The argument helpers check the JSON
 * arguments and build one form of error text. answer and answer_status turn a Result or Status
 * into a resolve with JSON, or into a reject with the error's text.
 */
#include "shell/groups.hpp"

#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "shell/user_folders.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/user_dirs.hpp"

namespace quillet_lib::shell {

// Sizes and positions go out as plain JSON objects: {"width", "height"} and {"x", "y"}.
json::Json to_json(const PhysicalSize& size) {
  json::Json j = json::Json::object();
  j["width"] = size.width;
  j["height"] = size.height;
  return j;
}

json::Json to_json(const PhysicalPosition& position) {
  json::Json j = json::Json::object();
  j["x"] = position.x;
  j["y"] = position.y;
  return j;
}

// A monitor without a name gets a null name. The work area nests its own position and size under
// workArea.
json::Json to_json(const Monitor& monitor) {
  json::Json j = json::Json::object();
  j["name"] = monitor.name ? json::Json(*monitor.name) : json::Json(nullptr);
  j["size"] = to_json(monitor.size);
  j["position"] = to_json(monitor.position);
  json::Json work = json::Json::object();
  work["position"] = to_json(monitor.work_area_position);
  work["size"] = to_json(monitor.work_area_size);
  j["workArea"] = std::move(work);
  j["scaleFactor"] = monitor.scale_factor;
  return j;
}

namespace {

// The text that the app group's velko_version command returns.
constexpr const char* VELKO_VERSION = "1.0.0";

json::Json to_json(const std::optional<Monitor>& monitor) {
  // An absent monitor becomes JSON null, which is what primary_monitor and current_monitor answer
  // when there is none.
  return monitor ? to_json(*monitor) : json::Json(nullptr);
}

// A window position the desktop told, or the failure a page sees where it
// tells none.
Result<PhysicalPosition> known(Result<std::optional<PhysicalPosition>> position) {
  // An error from the desktop passes through unchanged; only a success that holds no value becomes
  // the error below.
  if (!position) return position.error();
  if (!*position) return err("the desktop does not tell where windows are");
  return **position;
}

std::string invalid_arg(const Invoke& inv, std::string_view key, std::string_view why) {
  // Example: a missing `event` for listen gives "invalid args `event` for command `listen`:
  // command is missing required key".
  return fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command, why);
}

// Reads one argument; an error text when it is missing or of another type.
Result<std::string> string_arg(const Invoke& inv, const char* key) {
  auto it = inv.args.find(key);
  // An explicit null counts as missing, so it gets the same text as an absent key.
  if (it == inv.args.end() || it->is_null()) return err(invalid_arg(inv, key, "command is missing required key"));
  if (!it->is_string()) return err(invalid_arg(inv, key, "expected a string"));
  return it->get<std::string>();
}

// A number taken as a real value (a point, a zoom factor), fractions and all.
Result<double> number_arg(const Invoke& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end() || it->is_null()) return err(invalid_arg(inv, key, "command is missing required key"));
  // Integers pass too and come back as doubles.
  if (!it->is_number()) return err(invalid_arg(inv, key, "expected a number"));
  return it->get<double>();
}

// A number that names something (a handler, a listener, a base folder): a
// whole number that T holds. A page may write it as 7, 7.0 or 7e0; a fraction
// or a number out of range is refused, since a cast would cut or wrap it into
// some other valid name (or be undefined).
template <std::integral T>
Result<T> whole_arg(const Invoke& inv, const char* key) {
  // Every bound of T is a double exactly, so the range check below is exact.
  static_assert(std::numeric_limits<T>::digits <= std::numeric_limits<double>::digits);
  constexpr T LOW = std::numeric_limits<T>::min();
  constexpr T HIGH = std::numeric_limits<T>::max();
  auto it = inv.args.find(key);
  if (it == inv.args.end() || it->is_null()) return err(invalid_arg(inv, key, "command is missing required key"));
  if (!it->is_number()) return err(invalid_arg(inv, key, "expected a number"));
  // JSON integers are range-checked in their own type, so a large value is not first rounded
  // through double. Example for uint32: 4294967296 and -1 both fail in_range and fall through to
  // the error.
  if (it->is_number_unsigned()) {
    if (const auto v = it->get<std::uint64_t>(); std::in_range<T>(v)) return static_cast<T>(v);
  } else if (it->is_number_integer()) {
    if (const auto v = it->get<std::int64_t>(); std::in_range<T>(v)) return static_cast<T>(v);
  } else if (const double v = it->get<double>();
             std::isfinite(v) && std::trunc(v) == v && v >= double(LOW) && v <= double(HIGH)) {
    return static_cast<T>(v);
  }
  // For std::uint32_t the text reads "from 0 to 4294967295".
  return err(invalid_arg(inv, key, fmt::format("expected a whole number from {} to {}", LOW, HIGH)));
}

Result<std::vector<std::string>> strings_arg(const Invoke& inv, const char* key) {
  auto it = inv.args.find(key);
  // A missing, null or non-array value all get this same text. An empty array succeeds with no
  // strings.
  if (it == inv.args.end() || !it->is_array()) return err(invalid_arg(inv, key, "expected an array of strings"));
  std::vector<std::string> out;
  for (const auto& v : *it) {
    // One non-string element fails the whole argument.
    if (!v.is_string()) return err(invalid_arg(inv, key, "expected an array of strings"));
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Resolves with `to` applied to the value, or rejects with the error's text. The converter is a
// std::function, and T cannot be deduced from a lambda through it, so callers name T as answer<T>.
template <class T>
void answer(Invoke& inv, Result<T> r, std::function<json::Json(const T&)> to) {
  if (r) {
    inv.resolve(to(*r));
  } else {
    inv.reject(json::Json(r.error().text));
  }
}

// A successful Status resolves with null.
void answer_status(Invoke& inv, const Status& s) {
  if (s) {
    inv.resolve(json::Json(nullptr));
  } else {
    inv.reject(json::Json(s.error().text));
  }
}

// --- event ---------------------------------------------------------------

bool event_group(GroupContext& ctx, Invoke& inv) {
  const std::string& cmd = inv.command;
  if (cmd == "listen") {
    auto event = string_arg(inv, "event");
    auto handler = whole_arg<std::uint32_t>(inv, "handler");
    // The comma expression rejects, then returns true because the call has been answered. Both
    // arguments are read first, and a bad event is reported before a bad handler.
    if (!event) return inv.reject(json::Json(event.error().text)), true;
    if (!handler) return inv.reject(json::Json(handler.error().text)), true;
    if (!is_valid_event_name(*event)) return inv.reject(json::Json(INVALID_EVENT_NAME)), true;
    // The listener is tied to the calling window's label and page token. The id it gets is the
    // answer, and unlisten takes that id back as eventId.
    const auto id = ctx.events.add_page_listener(*event, inv.window_label, inv.page_token, *handler);
    inv.resolve(json::Json(id));
    return true;
  }
  if (cmd == "unlisten") {
    auto event = string_arg(inv, "event");
    auto id = whole_arg<std::uint32_t>(inv, "eventId");
    if (!event) return inv.reject(json::Json(event.error().text)), true;
    if (!id) return inv.reject(json::Json(id.error().text)), true;
    // The answer is null whatever the removal found.
    ctx.events.remove_page_listener(*event, inv.window_label, inv.page_token, *id);
    inv.resolve(json::Json(nullptr));
    return true;
  }
  if (cmd == "emit" || cmd == "emit_to") {
    auto event = string_arg(inv, "event");
    if (!event) return inv.reject(json::Json(event.error().text)), true;
    if (!is_valid_event_name(*event)) return inv.reject(json::Json(INVALID_EVENT_NAME)), true;
    // An absent payload is sent as null.
    const json::Json payload = inv.args.contains("payload") ? inv.args["payload"] : json::Json(nullptr);
    Status sent;
    if (cmd == "emit") {
      sent = ctx.app.emit(*event, payload);
    } else {
      // The target names a window: {"kind": ..., "label": ...} or a bare label.
      const auto target = inv.args.value("target", json::Json());
      std::optional<std::string> label;
      if (target.is_string()) label = target.get<std::string>();
      if (target.is_object() && target.contains("label") && target["label"].is_string()) {
        label = target["label"].get<std::string>();
      }
      if (!label) return inv.reject(json::Json(invalid_arg(inv, "target", "expected a window label"))), true;
      sent = ctx.app.emit_to(*label, *event, payload);
    }
    answer_status(inv, sent);
    return true;
  }
  return false;
}

// --- app -----------------------------------------------------------------

bool app_group(GroupContext& ctx, Invoke& inv) {
  const std::string& cmd = inv.command;
  // Each app command answers directly and always resolves.
  if (cmd == "name") return inv.resolve(json::Json(ctx.app.package_info().name)), true;
  if (cmd == "version") return inv.resolve(json::Json(ctx.app.package_info().version.to_string())), true;
  if (cmd == "identifier") return inv.resolve(json::Json(ctx.app.config().identifier)), true;
  if (cmd == "velko_version") return inv.resolve(json::Json(VELKO_VERSION)), true;
  if (cmd == "bundle_type") return inv.resolve(json::Json(nullptr)), true;  // a plain folder, no package format
  if (cmd == "supports_multiple_windows") return inv.resolve(json::Json(true)), true;
  // Returning false tells the caller this group does not implement the command.
  return false;
}

// --- window and webview --------------------------------------------------

// The window a call is about: its "label" argument, else the calling window.
Result<std::shared_ptr<Window>> target_window(GroupContext& ctx, const Invoke& inv) {
  std::string label = inv.window_label;
  // A non-string label is ignored, and the calling window is used instead.
  if (auto it = inv.args.find("label"); it != inv.args.end() && it->is_string()) label = it->get<std::string>();
  auto w = ctx.app.get_window(label);
  if (!w) return err("window not found");
  return w;
}

// The same label list answers both get_all_windows and get_all_webviews.
json::Json labels_of(GroupContext& ctx) {
  json::Json out = json::Json::array();
  for (const auto& w : ctx.app.windows()) out.push_back(w->label());
  return out;
}

// The window group's commands about monitors and the cursor, which name no
// window; false for any other command.
bool monitor_command(GroupContext& ctx, Invoke& inv) {
  const std::string& cmd = inv.command;
  // These commands need no window, so a missing label argument or a missing window cannot make
  // them fail.
  if (cmd == "available_monitors") {
    answer<std::vector<Monitor>>(inv, ctx.app.available_monitors(), [](const auto& ms) {
      json::Json out = json::Json::array();
      for (const auto& m : ms) out.push_back(to_json(m));
      return out;
    });
    return true;
  }
  if (cmd == "primary_monitor") {
    answer<std::optional<Monitor>>(inv, ctx.app.primary_monitor(), [](const auto& m) { return to_json(m); });
    return true;
  }
  if (cmd == "cursor_position") {
    answer<PhysicalPosition>(inv, ctx.app.cursor_position(), [](const auto& p) { return to_json(p); });
    return true;
  }
  if (cmd == "monitor_from_point") {
    // Both coordinates are read before either is checked, so x's error is reported first.
    auto x = number_arg(inv, "x");
    auto y = number_arg(inv, "y");
    if (!x) return inv.reject(json::Json(x.error().text)), true;
    if (!y) return inv.reject(json::Json(y.error().text)), true;
    answer<std::vector<Monitor>>(inv, ctx.app.available_monitors(), [&](const auto& ms) {
      for (const auto& m : ms) {
        // Bounds are half-open and the first match wins. For a monitor at x 0 with width 1920, x
        // 1920 falls to the next monitor. A point on no monitor answers null.
        if (*x >= m.position.x && *x < m.position.x + double(m.size.width) && *y >= m.position.y &&
            *y < m.position.y + double(m.size.height)) {
          return to_json(m);
        }
      }
      return json::Json(nullptr);
    });
    return true;
  }
  return false;
}

bool window_group(GroupContext& ctx, Invoke& inv) {
  const std::string& cmd = inv.command;
  if (cmd == "get_all_windows") return inv.resolve(labels_of(ctx)), true;
  if (monitor_command(ctx, inv)) return true;

  using Query = std::function<void(Window&)>;
  // Built on each call. The handlers capture inv by reference, and each one answers inv once the
  // window is known.
  const std::map<std::string, Query, std::less<>> queries = {
      {"scale_factor",
       [&](Window& w) { answer<double>(inv, w.scale_factor(), [](double s) { return json::Json(s); }); }},
      {"inner_size",
       [&](Window& w) { answer<PhysicalSize>(inv, w.inner_size(), [](const auto& s) { return to_json(s); }); }},
      {"outer_size",
       [&](Window& w) { answer<PhysicalSize>(inv, w.outer_size(), [](const auto& s) { return to_json(s); }); }},
      {"inner_position",
       [&](Window& w) {
         // known turns a position the desktop does not report into a rejection.
         answer<PhysicalPosition>(inv, known(w.inner_position()), [](const auto& p) { return to_json(p); });
       }},
      {"outer_position",
       [&](Window& w) {
         answer<PhysicalPosition>(inv, known(w.outer_position()), [](const auto& p) { return to_json(p); });
       }},
      {"is_visible", [&](Window& w) { answer<bool>(inv, w.is_visible(), [](bool b) { return json::Json(b); }); }},
      {"is_minimized", [&](Window& w) { answer<bool>(inv, w.is_minimized(), [](bool b) { return json::Json(b); }); }},
      {"is_maximized", [&](Window& w) { answer<bool>(inv, w.is_maximized(), [](bool b) { return json::Json(b); }); }},
      {"is_focused", [&](Window& w) { answer<bool>(inv, w.is_focused(), [](bool b) { return json::Json(b); }); }},
      {"is_decorated", [&](Window& w) { answer<bool>(inv, w.is_decorated(), [](bool b) { return json::Json(b); }); }},
      {"is_resizable", [&](Window& w) { answer<bool>(inv, w.is_resizable(), [](bool b) { return json::Json(b); }); }},
      // What the shell's windows never are, or always are.
      {"is_fullscreen", [&](Window&) { inv.resolve(json::Json(false)); }},
      {"is_always_on_top", [&](Window&) { inv.resolve(json::Json(false)); }},
      {"is_maximizable", [&](Window&) { inv.resolve(json::Json(true)); }},
      {"is_minimizable", [&](Window&) { inv.resolve(json::Json(true)); }},
      {"is_closable", [&](Window&) { inv.resolve(json::Json(true)); }},
      {"is_enabled", [&](Window&) { inv.resolve(json::Json(true)); }},
      {"title", [&](Window& w) { answer<std::string>(inv, w.title(), [](const auto& t) { return json::Json(t); }); }},
      {"theme",
       [&](Window& w) {
         // Every theme other than Dark is reported as light.
         answer<Theme>(inv, w.theme(), [](Theme t) { return json::Json(t == Theme::Dark ? "dark" : "light"); });
       }},
      {"current_monitor",
       [&](Window& w) {
         answer<std::optional<Monitor>>(inv, w.current_monitor(), [](const auto& m) { return to_json(m); });
       }},
      {"start_dragging", [&](Window& w) { answer_status(inv, w.start_dragging()); }},
      {"internal_toggle_maximize", [&](Window& w) { answer_status(inv, w.toggle_maximize()); }},
  };
  auto it = queries.find(cmd);
  // An unknown command returns false before any window lookup, so only known commands can fail
  // with window not found.
  if (it == queries.end()) return false;
  auto w = target_window(ctx, inv);
  if (!w) return inv.reject(json::Json(w.error().text)), true;
  it->second(**w);
  return true;
}

bool webview_group(GroupContext& ctx, Invoke& inv) {
  const std::string& cmd = inv.command;
  if (cmd == "get_all_webviews") return inv.resolve(labels_of(ctx)), true;
  // Other commands leave before the window lookup, so they return false instead of being rejected.
  if (cmd != "webview_position" && cmd != "webview_size" && cmd != "set_webview_zoom") return false;
  auto w = target_window(ctx, inv);
  if (!w) return inv.reject(json::Json(w.error().text)), true;
  if (cmd == "webview_position") {
    inv.resolve(to_json(PhysicalPosition{0, 0}));  // the web view fills its window
  } else if (cmd == "webview_size") {
    answer<PhysicalSize>(inv, (*w)->inner_size(), [](const auto& s) { return to_json(s); });
  } else {
    auto value = number_arg(inv, "value");
    if (!value) return inv.reject(json::Json(value.error().text)), true;
    // NaN, infinity, zero and negative values are refused; 1.5 passes on to set_zoom.
    if (!std::isfinite(*value) || *value <= 0) return inv.reject(json::Json("zoom factor must be positive")), true;
    answer_status(inv, (*w)->set_zoom(*value));
  }
  return true;
}

// --- path ----------------------------------------------------------------

std::filesystem::path normalized(const std::filesystem::path& p) {
  // lexically_normal of an empty path is empty, and that case becomes ".".
  auto n = p.lexically_normal();
  if (n.empty()) return ".";
  // "a/b/" normalises to "a/b/"; pages expect no trailing separator.
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Maps the page's numeric folder id to a folder; any id not listed is refused with "unknown path".
// The app folders, 13 to 16, add the app identifier as the last component, so 13 gives
// <config>/<identifier>. Ids 4 and 5 share one folder, as do 14 and 15.
Result<std::filesystem::path> base_directory(GroupContext& ctx, int directory) {
  const std::string& id = ctx.app.config().identifier;
  // An absent folder becomes the error text "unknown path".
  auto need = [](std::optional<std::filesystem::path> p) -> Result<std::filesystem::path> {
    if (!p) return err("unknown path");
    return *p;
  };
  switch (directory) {
    case 2:  // cache
      return need(xdg_dir("XDG_CACHE_HOME", ".cache"));
    case 3:  // config
      return need(xdg_dir("XDG_CONFIG_HOME", ".config"));
    case 4:  // data
    case 5:  // local data
      return need(xdg_dir("XDG_DATA_HOME", ".local/share"));
    case 7:  // download
      return need(downloads_dir());
    case 11:  // resource
      return ctx.app.resource_dir();
    case 12: {  // temp
      std::error_code ec;
      // The error_code overload reports failure through ec instead of throwing.
      auto t = std::filesystem::temp_directory_path(ec);
      if (ec) return err("unknown path");
      return t;
    }
    case 13: {  // app config
      auto c = xdg_dir("XDG_CONFIG_HOME", ".config");
      return need(c ? std::optional(*c / id) : std::nullopt);
    }
    case 14:    // app data
    case 15: {  // app local data
      auto d = xdg_dir("XDG_DATA_HOME", ".local/share");
      return need(d ? std::optional(*d / id) : std::nullopt);
    }
    case 16: {  // app cache
      auto c = xdg_dir("XDG_CACHE_HOME", ".cache");
      return need(c ? std::optional(*c / id) : std::nullopt);
    }
    case 17:  // app log
      return need(logging::log_folder(id));
    case 21:  // home
      return need(home_dir());
    default:
      return err("unknown path");
  }
}

bool path_group(GroupContext& ctx, Invoke& inv) {
  const std::string& cmd = inv.command;
  auto text = [](const std::filesystem::path& p) { return json::Json(path_display(p)); };
  if (cmd == "join" || cmd == "resolve") {
    // join starts from an empty path, and resolve starts from the current folder. Each part is
    // appended with /=, so an absolute part replaces everything before it: join ["a", "/b", "c"]
    // gives "/b/c".
    auto parts = strings_arg(inv, "paths");
    if (!parts) return inv.reject(json::Json(parts.error().text)), true;
    std::filesystem::path p;
    if (cmd == "resolve") {
      std::error_code ec;
      p = std::filesystem::current_path(ec);
      // A failing current_path rejects with the OS error's text.
      if (ec) return inv.reject(json::Json(os_error_text(ec.value()))), true;
    }
    for (const auto& part : *parts) p /= part;
    inv.resolve(text(normalized(p)));
    return true;
  }
  if (cmd == "resolve_directory") {
    // The folder id must be a whole int, so 13.0 works and 13.5 is refused.
    auto dir = whole_arg<int>(inv, "directory");
    if (!dir) return inv.reject(json::Json(dir.error().text)), true;
    auto base = base_directory(ctx, *dir);
    if (!base) return inv.reject(json::Json(base.error().text)), true;
    std::filesystem::path p = *base;
    // The relative path is optional. A non-string value is ignored, and the base folder itself is
    // answered.
    if (auto it = inv.args.find("path"); it != inv.args.end() && it->is_string()) {
      const std::filesystem::path rel = it->get<std::string>();
      // A relative path stays inside the base folder.
      if (rel.is_absolute() || normalized(rel).string().starts_with("..")) {
        return inv.reject(json::Json("path must stay inside the base directory")), true;
      }
      p /= rel;
    }
    inv.resolve(text(normalized(p)));
    return true;
  }
  // Names outside this set return false; the five commands below all need the path argument.
  if (cmd != "normalize" && cmd != "dirname" && cmd != "basename" && cmd != "extname" && cmd != "is_absolute") {
    return false;
  }
  auto path = string_arg(inv, "path");
  if (!path) return inv.reject(json::Json(path.error().text)), true;
  const std::filesystem::path p = *path;
  if (cmd == "normalize") return inv.resolve(text(normalized(p))), true;
  if (cmd == "is_absolute") return inv.resolve(json::Json(p.is_absolute())), true;
  if (cmd == "dirname") {
    const auto n = normalized(p);
    // "/" and a bare name such as "file" have no parent to give and are refused; "a/b" gives "a".
    if (!n.has_parent_path() || n == n.root_path()) return inv.reject(json::Json("Could not get parent")), true;
    return inv.resolve(text(n.parent_path())), true;
  }
  const auto name = normalized(p).filename();
  if (cmd == "basename") {
    // An empty name, such as the filename of "/", is refused, and so is "..".
    if (name.empty() || name == "..") return inv.reject(json::Json("Could not get file name")), true;
    std::string base = name.string();
    if (auto it = inv.args.find("ext"); it != inv.args.end() && it->is_string()) {
      const std::string ext = it->get<std::string>();
      // The suffix is cut only when something remains: "a.txt" with ".txt" gives "a", but ".txt"
      // with ".txt" stays as it is.
      if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.resize(base.size() - ext.size());
    }
    return inv.resolve(json::Json(utf8_lossy(base))), true;
  }
  // extname
  const std::string ext = name.extension().string();
  // extension() is "." for "a." and empty for ".bashrc", so both are refused; "a.tar.gz" gives
  // "gz" without the dot.
  if (ext.size() <= 1) return inv.reject(json::Json("Could not get extension")), true;
  return inv.resolve(json::Json(utf8_lossy(ext.substr(1)))), true;
}

}  // namespace

bool handle_group_command(GroupContext& ctx, std::string_view group, Invoke& invoke) {
  // Group names must match exactly. An unknown group returns false, just like an unknown command.
  if (group == "event") return event_group(ctx, invoke);
  if (group == "app") return app_group(ctx, invoke);
  if (group == "window") return window_group(ctx, invoke);
  if (group == "webview") return webview_group(ctx, invoke);
  if (group == "path") return path_group(ctx, invoke);
  return false;
}

}  // namespace quillet_lib::shell
