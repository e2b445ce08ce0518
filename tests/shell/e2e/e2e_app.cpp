// A small program on the real GTK shell for the end-to-end tests, run under
// xvfb-run and dbus-run-session by e2e_test.cpp. Usage:
//   shell_e2e_app launcher <out-dir>   the launcher page under velko://localhost
//   shell_e2e_app served <out-dir>     pages of http://127.0.0.1:47291 and of a refused origin
//   shell_e2e_app downloads <out-dir>  links to files the web view cannot show, and suggested names
//   shell_e2e_app window <out-dir>     the main window under a window manager: saved, hidden, shown again
// It writes <out-dir>/result.json and ends with status 0 (1 when a step timed out).
#include <httplib.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "context/launcher_config.hpp"
#include "downloads/downloads.hpp"
#include "logging/logging.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "support/app_dirs.hpp"
#include "support/user_dirs.hpp"
#include "tests/shell/e2e/pages.hpp"
#include "tests/shell/e2e/x_pointer.hpp"
#include "tests/support/httplib_server.hpp"
#include "windows/windows.hpp"

namespace {

using namespace quillet_lib;
using namespace quillet_lib::shell;
using Clock = std::chrono::steady_clock;

constexpr const char* PAGE_GLOBAL =
    "window.__QUILLET_SHELL__ = Object.freeze({ platform: 'linux', titleBar: 'overlay' });";

// What the scenario found out, written as result.json at the end.
struct Findings {
  std::mutex mu;
  std::condition_variable cv;
  json::Json result = json::Json::object();

  void set(const std::string& key, json::Json value) {
    std::lock_guard lock(mu);
    result[key] = std::move(value);
    cv.notify_all();
  }
  void push(const std::string& key, json::Json value) {
    std::lock_guard lock(mu);
    result[key].push_back(std::move(value));
    cv.notify_all();
  }
  json::Json get(const std::string& key) {
    std::lock_guard lock(mu);
    return result.value(key, json::Json());
  }
  // Waits until `pred(result)` holds; false after `limit`.
  bool wait(const std::function<bool(const json::Json&)>& pred, std::chrono::seconds limit = std::chrono::seconds(40)) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, Clock::now() + limit, [&] { return pred(result); });
  }
};

WindowConfig main_window(std::string url) {
  WindowConfig c;
  c.label = "main";
  c.url = std::move(url);
  c.title = "Quillet";
  c.inner_size = {1000, 700};
  c.min_inner_size = LogicalSize{960, 640};
  c.center = true;
  c.title_bar_style = TitleBarStyle::Overlay;
  c.hidden_title = true;
  c.window_buttons_inset = LogicalPosition{13, 19};
  c.accept_first_mouse = true;
  c.visible = true;
  c.initialization_scripts = {PAGE_GLOBAL};
  return c;
}

// Runs a scenario's application on the GTK shell until it exits; returns 2
// only when the application cannot start.
int run_app(Builder b, RunEventCallback on_event = {}) {
  auto ctx = run_inner(build_embedded_assets());
  if (!ctx) {
    std::fprintf(stderr, "context: %s\n", ctx.error().text.c_str());
    return 2;
  }
  const Error built = gtk::build_and_run(std::move(b), std::move(ctx).value(), std::move(on_event));
  std::fprintf(stderr, "build: %s\n", built.text.c_str());
  return 2;
}

void finish(AppHandle& app, Findings& f, const std::filesystem::path& out, bool ok) {
  {
    std::lock_guard lock(f.mu);
    f.result["ok"] = ok;
    std::ofstream(out / "result.json") << f.result.dump(2);
  }
  app.exit(ok ? 0 : 1);
}

// --- the launcher page ---------------------------------------------------------

// The launcher's status as the page asks for it; the scenario changes it as
// it goes.
struct LauncherStatus {
  std::atomic<int> calls{0};
  std::mutex mu;
  json::Json value = {{"seq", 1},
                      {"phase", "starting"},
                      {"message", "Starting Quillet 1.2.3\u2026"},
                      {"progress", nullptr},
                      {"detail", nullptr}};
};

// The scenario once the window is built, on a thread of its own: the page
// shows the first status and then a changed one, a late answer reaches it,
// and a press on the drag strip starts a window drag.
void launcher_steps(AppHandle& app, Findings& f, LauncherStatus& status, const std::filesystem::path& out) {
  auto& shell = static_cast<gtk::GtkShell&>(app);
  auto win = app.get_window("main");
  const std::string probe =
      "window.__VELKO__.core.invoke('plugin:event|emit', {event: 'e2e-report', payload: {"
      "message: document.getElementById('message').textContent,"
      "track: document.getElementById('track').className,"
      "shell: window.__QUILLET_SHELL__ || null}});";
  auto page_shows = [&](const std::string& text) {
    const auto end = Clock::now() + std::chrono::seconds(40);
    while (Clock::now() < end) {
      (void)win->eval(probe);
      if (f.wait([&](const json::Json& r) { return r.contains("page") && r["page"]["message"] == text; },
                 std::chrono::seconds(1))) {
        return true;
      }
    }
    return false;
  };
  // The page asked for the status and subscribed to its event.
  const auto end = Clock::now() + std::chrono::seconds(40);
  while (Clock::now() < end && (status.calls == 0 || shell.events().page_listener_count() == 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  f.set("status_calls", status.calls.load());
  f.set("page_listeners", shell.events().page_listener_count());
  if (!page_shows("Starting Quillet 1.2.3\u2026")) return finish(app, f, out, false);
  f.set("first", f.get("page"));
  {
    std::lock_guard lock(status.mu);
    status.value = {{"seq", 2},
                    {"phase", "downloading"},
                    {"message", "Downloading Quillet\u2026 5 / 10 MB"},
                    {"progress", 0.5},
                    {"detail", nullptr}};
  }
  (void)app.emit("launcher://status", status.value);
  if (!page_shows("Downloading Quillet\u2026 5 / 10 MB")) return finish(app, f, out, false);
  f.set("second", f.get("page"));
  app.listen("e2e-later", [&](std::string_view, const json::Json& p) { f.set("later", p); });
  (void)win->eval(
      "window.__VELKO__.core.invoke('launcher_retry').then("
      "v => window.__VELKO__.core.invoke('plugin:event|emit', {event: 'e2e-later', payload: {value: v}}),"
      "e => window.__VELKO__.core.invoke('plugin:event|emit', {event: 'e2e-later', payload: {error: "
      "String(e)}}));");
  f.wait([](const json::Json& r) { return r.contains("later"); }, std::chrono::seconds(15));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the bar's transition settle
  const std::string shot = (out / "launcher.png").string();
  f.set("screenshot", std::system(("import -window root '" + shot + "'").c_str()));

  // A primary press on the drag strip along the top of the page.
  auto pos = win->inner_position();
  auto size = win->inner_size();
  if (pos && *pos && size) quillet_e2e::press_at((*pos)->x + int(size->width / 2), (*pos)->y + 15);
  f.wait([](const json::Json& r) { return r.contains("drag"); }, std::chrono::seconds(15));
  f.set("inner_size", json::Json{{"width", size ? size->width : 0}, {"height", size ? size->height : 0}});
  finish(app, f, out, true);
}

int launcher(const std::filesystem::path& out) {
  Findings f;
  LauncherStatus status;
  logging::set_observer([&](logging::Level, std::string_view target, std::string_view message) {
    if (target == TARGET && message.starts_with("window drag started")) f.set("drag", std::string(message));
  });

  Builder b;
  b.invoke_handler([&](Invoke& invoke) {
    if (invoke.command == "launcher_status") {
      ++status.calls;
      std::lock_guard lock(status.mu);
      invoke.resolve(status.value);
      return true;
    }
    if (invoke.command == "launcher_retry") {
      // Answered later, from another thread, after the page's message has
      // been let go of.
      std::thread([respond = invoke.respond] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        respond(CallAnswer{true, "answered later"});
      }).detach();
      return true;
    }
    return false;
  });
  std::thread worker;
  b.setup_hook([&](AppHandle& app) -> Status {
    auto w = app.build_window(main_window("index.html"));
    if (!w) return w.error();
    app.listen("e2e-report", [&](std::string_view, const json::Json& p) { f.set("page", p); });
    worker = std::thread([&app, &f, &status, out] { launcher_steps(app, f, status, out); });
    worker.detach();
    return {};
  });

  return run_app(std::move(b));
}

// --- the served pages ------------------------------------------------------------

// The bundle's pages on the fixed port (`local`, serving `page`) and the pages
// of another origin (`other`); what the pages report goes to `f`.
void route_served_pages(httplib::Server& local, httplib::Server& other, const std::string& page, Findings& f) {
  local.Get("/", [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
  local.Get("/files/report.pdf", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"report.pdf\"");
    res.set_content("%PDF-e2e", "application/pdf");
  });
  local.Post("/report", [&](const httplib::Request& req, httplib::Response&) {
    f.set("report", json::Json::parse(req.body, nullptr, false));
  });
  other.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(quillet_e2e::FRAME_PAGE, "text/html");
  });
  other.Get("/refused", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(quillet_e2e::REFUSED_PAGE, "text/html");
  });
  other.Post("/frame-report", [&](const httplib::Request& req, httplib::Response&) {
    f.set("frame", json::Json::parse(req.body, nullptr, false));
  });
  other.Post("/refused-report", [&](const httplib::Request& req, httplib::Response&) {
    f.set("refused", json::Json::parse(req.body, nullptr, false));
  });
  other.Post("/count", [&](const httplib::Request& req, httplib::Response&) { f.set("refused_count", req.body); });
}

// The scenario once both windows are built, on a thread of its own: the
// pages report and a download finishes; more events then reach the bundle's
// page and none the refused page.
void served_steps(AppHandle& app, Findings& f, const std::filesystem::path& out,
                  const std::filesystem::path& downloads) {
  const bool pages =
      f.wait([](const json::Json& r) { return r.contains("report") && r.contains("frame") && r.contains("refused"); });
  const bool finished = f.wait([](const json::Json& r) {
    for (const auto& d : r["downloads"]) {
      if (d["kind"] == "finished") return true;
    }
    return false;
  });
  if (!pages || !finished) return finish(app, f, out, false);
  std::ifstream saved(downloads / "report (1).pdf");
  f.set("saved", std::string((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>()));
  std::ifstream kept(downloads / "report.pdf");
  f.set("kept", std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()));
  // More events; the refused page must still have received none.
  (void)app.emit("quillet://update-ready", json::Json{{"version", "2.0.1"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (auto other = app.get_window("other")) (void)other->eval("window.reportCount();");
  const bool counted = f.wait([](const json::Json& r) { return r.contains("refused_count"); });
  finish(app, f, out, counted);
}

int served(const std::filesystem::path& out) {
  Findings f;
  f.result["downloads"] = json::Json::array();

  httplib::Server other;
  const int other_port = quillet_test::bind_to_any_port(other);
  const std::string other_origin = "http://127.0.0.1:" + std::to_string(other_port);
  httplib::Server local;
  quillet_test::allow_rebind(local);
  // The port is fixed; another program's tests may hold it for a while.
  bool bound = false;
  for (const auto end = Clock::now() + std::chrono::seconds(90); !bound && Clock::now() < end;) {
    bound = local.bind_to_port("127.0.0.1", 47291);
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!bound || other_port <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:47291\n");
    return 2;
  }
  std::string page = quillet_e2e::SERVED_PAGE;
  page.replace(page.find("__FRAME_URL__"), 13, other_origin + "/frame");
  route_served_pages(local, other, page, f);
  std::thread local_thread([&] { local.listen_after_bind(); });
  std::thread other_thread([&] { other.listen_after_bind(); });
  local_thread.detach();
  other_thread.detach();

  // A file of the suggested name is there already: the download takes the next free name.
  const auto downloads = *home_dir() / "Downloads";
  std::filesystem::create_directories(downloads);
  std::ofstream(downloads / "report.pdf") << "existing";

  Builder b;
  b.invoke_handler([&](Invoke& invoke) {
    if (invoke.command == "ota_status") {
      invoke.resolve(json::Json{
          {"activePath", nullptr}, {"activeVersion", "1.0.0"}, {"manifestUrl", "m"}, {"pendingVersion", "2.0.0"}});
      return true;
    }
    if (invoke.command == "pending_update") {
      invoke.resolve("2.0.0");
      // Announced after the answer, from another thread, like a background update does.
      AppHandle* app = invoke.app;
      std::thread([app] { (void)app->emit("quillet://update-ready", json::Json{{"version", "2.0.0"}}); }).detach();
      return true;
    }
    return false;
  });
  std::thread worker;
  b.setup_hook([&](AppHandle& app) -> Status {
    WindowConfig c = main_window("http://127.0.0.1:47291/");
    c.on_download = [&f](AppHandle&, DownloadEvent& e) {
      json::Json j = {{"kind", e.kind == DownloadEventKind::Requested ? "requested" : "finished"}, {"url", e.url}};
      if (e.kind == DownloadEventKind::Requested) j["destination"] = e.destination.string();
      if (e.kind == DownloadEventKind::Finished) {
        j["success"] = e.success;
        j["has_path"] = e.path.has_value();
      }
      f.push("downloads", j);
      return true;
    };
    if (auto w = app.build_window(c); !w) return w.error();
    WindowConfig o = main_window(other_origin + "/refused");
    o.label = "other";
    o.center = false;
    o.position = LogicalPosition{40, 40};
    if (auto w = app.build_window(o); !w) return w.error();
    worker = std::thread([&app, &f, out, downloads] { served_steps(app, f, out, downloads); });
    worker.detach();
    return {};
  });

  return run_app(std::move(b));
}

// --- downloads ---------------------------------------------------------------------

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the notification service of the tests on the session bus and
// collects what it shows as "title|body".
bool start_notification_service(Findings& f) {
  FILE* service = ::popen(FAKE_NOTIFYD, "r");
  if (!service) return false;
  char line[4096];
  if (!std::fgets(line, sizeof line, service) || std::string_view(line) != "ready\n") return false;
  std::thread([service, &f] {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, service)) {
      std::vector<std::string> fields;
      std::string_view rest(buf);
      if (rest.ends_with('\n')) rest.remove_suffix(1);
      for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos; rest.remove_prefix(tab + 1)) {
        fields.emplace_back(rest.substr(0, tab));
      }
      fields.emplace_back(rest);
      if (fields.size() > 5 && fields[0] == "notify") f.push("notified", fields[4] + "|" + fields[5]);
    }
  }).detach();
  return true;
}

// Files the web view cannot show, in the main frame and in a frame, and
// suggested names; the page's readiness goes to `f`.
void route_downloads(httplib::Server& server, Findings& f) {
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(quillet_e2e::DOWNLOADS_PAGE, "text/html");
  });
  server.Get("/ready", [&f](const httplib::Request&, httplib::Response&) { f.set("ready", true); });
  server.Get("/bin/blob.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("blob-bytes", "application/octet-stream");
  });
  server.Get(R"(/bin/frame.*\.bin)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("frame-bytes", "application/octet-stream");
  });
  server.Get("/files/dotenv", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\".env\"");
    res.set_content("KEY=1", "text/plain");
  });
  server.Get("/files/notes",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("notes", "text/plain"); });
  server.Get("/files/plan", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"R&D <b>plan</b>.txt\"");
    res.set_content("plan", "application/octet-stream");
  });
}

// The main window's download callback is the launcher's; the page starts
// downloads of files it cannot show, in the main frame and in a frame, and of
// a suggested name that begins with a dot, twice.
int downloads_scenario(const std::filesystem::path& out) {
  Findings f;
  f.result["records"] = json::Json::array();
  f.result["notified"] = json::Json::array();
  if (!start_notification_service(f)) {
    std::fprintf(stderr, "cannot start the notification service %s\n", FAKE_NOTIFYD);
    return 2;
  }
  logging::set_observer([&f](logging::Level, std::string_view target, std::string_view message) {
    if (target == downloads::TARGET) f.push("records", std::string(message));
  });

  httplib::Server server;
  const int port = quillet_test::bind_to_any_port(server);
  if (port <= 0) return 2;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  route_downloads(server, f);
  std::thread([&server] { server.listen_after_bind(); }).detach();

  const auto dl = *home_dir() / "Downloads";
  std::filesystem::create_directories(dl);
  f.set("downloads_dir", dl.string());

  Builder b;
  b.setup_hook([&f, &out, origin, dl](AppHandle& app) -> Status {
    WindowConfig c = main_window(origin + "/");
    c.on_download = downloads::handle;
    if (auto w = app.build_window(c); !w) return w.error();
    std::thread([&app, &f, out, dl] {
      auto ends = [&f](std::size_t n) {
        return f.wait(
            [n](const json::Json& r) {
              std::size_t ended = 0;
              for (const auto& rec : r["records"]) {
                const auto text = rec.get<std::string>();
                if (text.starts_with("download finished") || text.starts_with("download failed")) ++ended;
              }
              return ended >= n;
            },
            std::chrono::seconds(15));
      };
      if (!f.wait([](const json::Json& r) { return r.contains("ready"); })) return finish(app, f, out, false);
      auto win = app.get_window("main");
      const char* steps[] = {
          "document.getElementById('blob').click();",
          "var i = document.createElement('iframe'); i.src = '/bin/frame%20data.bin'; document.body.appendChild(i);",
          "document.getElementById('env').click();",
          "document.getElementById('env').click();",
          "document.getElementById('notes').click();",
          "document.getElementById('plan').click();",
      };
      std::size_t n = 0;
      for (const char* step : steps) {
        (void)win->eval(step);
        ++n;
        f.set("ended_in_time_" + std::to_string(n), ends(n));
      }
      f.wait([n](const json::Json& r) { return r["notified"].size() >= n; }, std::chrono::seconds(5));
      auto url = win->url();
      f.set("page_url", url ? *url : std::string());
      json::Json files = json::Json::object();
      for (const auto& entry : std::filesystem::directory_iterator(dl)) {
        files[entry.path().filename().string()] = file_text(entry.path());
      }
      f.set("files", files);
      finish(app, f, out, true);
    }).detach();
    return {};
  });

  return run_app(std::move(b));
}

// --- the main window under a window manager ------------------------------------------

json::Json position_json(Window& w) {
  auto p = w.outer_position();
  auto s = w.scale_factor();
  if (!p || !*p || !s || !(*s > 0)) return nullptr;
  return json::Json{{"x", (*p)->x / *s}, {"y", (*p)->y / *s}};
}

// The launcher's main window with the launcher's handling of its events: it
// starts, is moved, is closed (hidden) and is brought back from another thread.
int window_scenario(const std::filesystem::path& out) {
  quillet_e2e::WindowManager wm;
  Findings f;
  f.result["events"] = json::Json::array();
  f.set("window_manager", wm.running());
  auto data_dir = app_data_dir(IDENTIFIER);
  if (!data_dir) return 2;
  const auto saved_file = *data_dir / "window.json";
  auto saved = [saved_file]() -> json::Json {
    if (!std::filesystem::exists(saved_file)) return nullptr;
    return json::Json::parse(file_text(saved_file), nullptr, false);
  };

  Builder b;
  b.on_window_event([&f](AppHandle& app, Window& window, WindowEvent& e) {
    if (window.label() != windows::MAIN_WINDOW_LABEL) return;
    switch (e.kind) {
      case WindowEventKind::Resized:
      case WindowEventKind::Moved:
        f.push("events", e.kind == WindowEventKind::Moved ? "moved" : "resized");
        windows::schedule_save_main_window_geometry(app);
        break;
      case WindowEventKind::CloseRequested:
        f.push("events", "close-requested");
        e.prevent_close();
        windows::save_main_window_geometry(app);
        (void)window.hide();
        break;
      default:
        break;
    }
  });
  b.setup_hook([&f, &out, saved](AppHandle& app) -> Status {
    if (auto opened = windows::open_main_window(app, windows::LAUNCHER_PAGE); !opened) return opened;
    std::thread([&app, &f, out, saved] {
      auto win = app.get_window(windows::MAIN_WINDOW_LABEL);
      auto until = [](const std::function<bool()>& pred) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end && !pred()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return pred();
      };
      auto visible = [&win] { return win->is_visible().ok() && *win->is_visible(); };
      auto at = [&win](double x, double y) { return position_json(*win) == json::Json{{"x", x}, {"y", y}}; };
      const auto settle = std::chrono::milliseconds(1000);

      // A plain start: no move, no resize, nothing saved.
      if (!until(visible)) return finish(app, f, out, false);
      std::this_thread::sleep_for(settle);
      f.set("wm_classes", quillet_e2e::viewable_wm_classes());
      f.set("start", json::Json{{"events", f.get("events")}, {"saved", saved()}, {"position", position_json(*win)}});

      // A real move is saved once it has settled.
      (void)win->set_outer_position({210, 160});
      f.set("moved_in_time", until([&] { return at(210, 160); }));
      std::this_thread::sleep_for(settle);
      f.set("after_move", json::Json{{"saved", saved()}, {"position", position_json(*win)}});

      // The close button of the overlay title bar hides the window.
      auto pos = win->inner_position();
      if (pos && *pos) quillet_e2e::press_at((*pos)->x + 13 + 8, (*pos)->y + 19 + 8);
      f.set("hidden_in_time", until([&] { return !visible(); }));
      f.set("hidden", json::Json{{"saved", saved()}, {"position", position_json(*win)}});

      // Brought back as a second launch does, from another thread.
      windows::show_main_window(app);
      f.set("shown_in_time", until(visible));
      std::this_thread::sleep_for(settle);
      f.set("shown", json::Json{{"saved", saved()}, {"position", position_json(*win)}});
      finish(app, f, out, true);
    }).detach();
    return {};
  });

  return run_app(std::move(b));
}

// --- the application's life --------------------------------------------------------

// Appends one line to <out>/events.txt (the run and window events in order).
void note(const std::filesystem::path& out, const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ofstream(out / "events.txt", std::ios::app) << line << "\n";
}

std::string run_event_name(const RunEvent& e) {
  switch (e.kind) {
    case RunEventKind::Ready:
      return "ready";
    case RunEventKind::ExitRequested:
      return e.code ? "exit-requested " + std::to_string(*e.code) : "exit-requested";
    case RunEventKind::Exit:
      return "exit";
    case RunEventKind::Reopen:
      return "reopen";
  }
  return "?";
}

// lifecycle: the overlay's close button is clicked (refused), then exit(7).
// signal: SIGTERM asks for the exit. setup-fails: the setup step fails.
// restart-main / restart-thread: a restart from the main thread or another one.
int lifecycle(const std::string& scenario, const std::filesystem::path& out) {
  Builder b;
  b.plugin({"recorder", {}, [out](AppHandle&, const RunEvent& e) { note(out, "plugin " + run_event_name(e)); }, {}});
  b.on_window_event([out](AppHandle&, Window& w, WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested) {
      note(out, "close-requested " + w.label());
      e.prevent_close();
    }
  });
  std::atomic<int> loaded{0};
  b.invoke_handler([&](Invoke& invoke) {
    if (invoke.command != "launcher_status") return false;
    ++loaded;
    invoke.resolve(
        json::Json{{"seq", 1}, {"phase", "starting"}, {"message", "x"}, {"progress", nullptr}, {"detail", nullptr}});
    return true;
  });
  b.setup_hook([&, scenario, out](AppHandle& app) -> Status {
    note(out, "setup");
    if (scenario == "setup-fails") return err("no status-bar icon");
    if (auto w = app.build_window(main_window("index.html")); !w) return w.error();
    std::thread([&app, &loaded, scenario, out] {
      const auto end = Clock::now() + std::chrono::seconds(40);
      while (Clock::now() < end && loaded == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto win = app.get_window("main");
      if (scenario == "lifecycle") {
        // The close button sits at the inset from the content's top-left corner.
        auto pos = win->inner_position();
        if (pos && *pos) quillet_e2e::press_at((*pos)->x + 13 + 8, (*pos)->y + 19 + 8);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        note(out, "visible " + std::to_string(win->is_visible().ok() && *win->is_visible()));
        app.exit(7);
      } else if (scenario == "signal") {
        ::kill(::getpid(), SIGTERM);
      } else if (scenario == "restart-main") {
        ::setenv("QUILLET_E2E_RESTARTED", "1", 1);
        (void)app.run_on_main_thread([&app] { app.restart(); });
      } else if (scenario == "restart-thread") {
        ::setenv("QUILLET_E2E_RESTARTED", "1", 1);
        app.restart();
      }
    }).detach();
    return {};
  });
  return run_app(std::move(b), [out](AppHandle&, const RunEvent& e) { note(out, "app " + run_event_name(e)); });
}

// Runs the scenario that argv names.
int run_scenario(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s launcher|served <out-dir>\n", argv[0]);
    return 2;
  }
  const std::string scenario = argv[1];
  const std::filesystem::path out = argv[2];
  if (std::getenv("QUILLET_E2E_RESTARTED")) {
    // The restarted program: it only tells how it was started.
    json::Json args = json::Json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    std::ofstream(out / "restarted.json") << args.dump();
    return 0;
  }
  if (scenario == "launcher") return launcher(out);
  if (scenario == "served") return served(out);
  if (scenario == "downloads") return downloads_scenario(out);
  if (scenario == "window") return window_scenario(out);
  if (scenario == "lifecycle" || scenario == "signal" || scenario == "setup-fails" || scenario == "restart-main" ||
      scenario == "restart-thread") {
    return lifecycle(scenario, out);
  }
  std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  return 2;
}

}  // namespace

// An exception that ends a scenario is told and counted as a failed start,
// not left to abort the program.
int main(int argc, char** argv) {
  try {
    return run_scenario(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 2;
  }
}
