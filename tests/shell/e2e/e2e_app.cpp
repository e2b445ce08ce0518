// A small program on the real GTK shell for the end-to-end tests, run under
// xvfb-run and dbus-run-session by e2e_test.cpp. Usage:
//   shell_e2e_app launcher <out-dir>   the launcher page under velko://localhost
//   shell_e2e_app served <out-dir>     pages of http://127.0.0.1:47291 and of a refused origin
// It writes <out-dir>/result.json and ends with status 0 (1 when a step timed out).
#include <httplib.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "logging/logging.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "support/user_dirs.hpp"
#include "tests/shell/e2e/pages.hpp"
#include "tests/shell/e2e/x_pointer.hpp"
#include "tests/support/fixed_port.hpp"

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

void finish(AppHandle& app, Findings& f, const std::filesystem::path& out, bool ok) {
  {
    std::lock_guard lock(f.mu);
    f.result["ok"] = ok;
    std::ofstream(out / "result.json") << f.result.dump(2);
  }
  app.exit(ok ? 0 : 1);
}

// --- the launcher page ---------------------------------------------------------

int launcher(const std::filesystem::path& out) {
  Findings f;
  std::atomic<int> status_calls{0};
  std::mutex status_mu;
  json::Json status = {{"seq", 1},
                       {"phase", "starting"},
                       {"message", "Starting Quillet 1.2.3\u2026"},
                       {"progress", nullptr},
                       {"detail", nullptr}};
  logging::set_observer([&](logging::Level, std::string_view target, std::string_view message) {
    if (target == TARGET && message.starts_with("window drag started")) f.set("drag", std::string(message));
  });

  Builder b;
  b.invoke_handler([&](Invoke& invoke) {
    if (invoke.command == "launcher_status") {
      ++status_calls;
      std::lock_guard lock(status_mu);
      invoke.resolve(status);
      return true;
    }
    if (invoke.command == "launcher_retry") {
      invoke.resolve(nullptr);
      return true;
    }
    return false;
  });
  std::thread worker;
  b.setup_hook([&](AppHandle& app) -> Status {
    auto w = app.build_window(main_window("index.html"));
    if (!w) return Error{w.error()};
    app.listen("e2e-report", [&](std::string_view, const json::Json& p) { f.set("page", p); });
    worker = std::thread([&app, &f, &status_calls, &status_mu, &status, out] {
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
      while (Clock::now() < end && (status_calls == 0 || shell.core().events().page_listener_count() == 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      f.set("status_calls", status_calls.load());
      f.set("page_listeners", shell.core().events().page_listener_count());
      if (!page_shows("Starting Quillet 1.2.3\u2026")) return finish(app, f, out, false);
      f.set("first", f.get("page"));
      {
        std::lock_guard lock(status_mu);
        status = {{"seq", 2},
                  {"phase", "downloading"},
                  {"message", "Downloading Quillet\u2026 5 / 10 MB"},
                  {"progress", 0.5},
                  {"detail", nullptr}};
      }
      (void)app.emit("launcher://status", status);
      if (!page_shows("Downloading Quillet\u2026 5 / 10 MB")) return finish(app, f, out, false);
      f.set("second", f.get("page"));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the bar's transition settle
      const std::string shot = (out / "launcher.png").string();
      f.set("screenshot", std::system(("import -window root '" + shot + "'").c_str()));

      // A primary press on the drag strip along the top of the page.
      auto pos = win->inner_position();
      auto size = win->inner_size();
      if (pos && size) quillet_e2e::press_at(pos->x + int(size->width / 2), pos->y + 15);
      f.wait([](const json::Json& r) { return r.contains("drag"); }, std::chrono::seconds(15));
      f.set("inner_size", json::Json{{"width", size ? size->width : 0}, {"height", size ? size->height : 0}});
      finish(app, f, out, true);
    });
    worker.detach();
    return {};
  });

  auto ctx = run_inner(build_embedded_assets());
  if (!ctx) {
    std::fprintf(stderr, "context: %s\n", ctx.error().c_str());
    return 2;
  }
  auto shell = gtk::build(std::move(b), std::move(ctx).value());
  if (!shell) {
    std::fprintf(stderr, "build: %s\n", shell.error().c_str());
    return 2;
  }
  gtk::run(std::move(shell).value(), {});
}

// --- the served pages ------------------------------------------------------------

int served(const std::filesystem::path& out) {
  Findings f;
  f.result["downloads"] = json::Json::array();

  httplib::Server other;
  const int other_port = other.bind_to_any_port("127.0.0.1");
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
    if (auto w = app.build_window(c); !w) return Error{w.error()};
    WindowConfig o = main_window(other_origin + "/refused");
    o.label = "other";
    o.center = false;
    o.position = LogicalPosition{40, 40};
    if (auto w = app.build_window(o); !w) return Error{w.error()};
    worker = std::thread([&app, &f, out, downloads] {
      const bool pages = f.wait(
          [](const json::Json& r) { return r.contains("report") && r.contains("frame") && r.contains("refused"); });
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
    });
    worker.detach();
    return {};
  });

  auto ctx = run_inner(build_embedded_assets());
  if (!ctx) return 2;
  auto shell = gtk::build(std::move(b), std::move(ctx).value());
  if (!shell) {
    std::fprintf(stderr, "build: %s\n", shell.error().c_str());
    return 2;
  }
  gtk::run(std::move(shell).value(), {});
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
    if (auto w = app.build_window(main_window("index.html")); !w) return Error{w.error()};
    std::thread([&app, &loaded, scenario, out] {
      const auto end = Clock::now() + std::chrono::seconds(40);
      while (Clock::now() < end && loaded == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto win = app.get_window("main");
      if (scenario == "lifecycle") {
        // The close button sits at the inset from the content's top-left corner.
        auto pos = win->inner_position();
        if (pos) quillet_e2e::press_at(pos->x + 13 + 8, pos->y + 19 + 8);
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
  auto ctx = run_inner(build_embedded_assets());
  if (!ctx) return 2;
  auto shell = gtk::build(std::move(b), std::move(ctx).value());
  if (!shell) {
    std::fprintf(stderr, "build: %s\n", shell.error().c_str());
    return 2;
  }
  gtk::run(std::move(shell).value(), [out](AppHandle&, const RunEvent& e) { note(out, "app " + run_event_name(e)); });
}

}  // namespace

int main(int argc, char** argv) {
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
  if (scenario == "lifecycle" || scenario == "signal" || scenario == "setup-fails" || scenario == "restart-main" ||
      scenario == "restart-thread") {
    return lifecycle(scenario, out);
  }
  std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  return 2;
}
