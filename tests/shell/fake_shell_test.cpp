// The shell core driven through the fake shell, with the real access table:
// plug-in and event order, the page-call pipeline, events to pages, group
// commands and downloads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "logging/logging.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/stop.hpp"
#include "support/test_util.hpp"

namespace quillet_lib::shell {
namespace {

using fake::FakeShell;

constexpr const char* LAUNCHER_PAGE = "velko://localhost/index.html";
constexpr const char* SERVER_PAGE = "http://127.0.0.1:47291/";

// Builds the application context from the embedded assets; a failure is recorded through EXPECT
// with its error text, so the calling test fails with a readable reason.
AppContext test_context() {
  auto ctx = run_inner(build_embedded_assets());
  EXPECT_TRUE(ctx.ok()) << (ctx.ok() ? "" : ctx.error().text);
  return std::move(ctx).value();
}

// A visible 1280×840 window; with the scale factor of 2.0 used in the group-command test this size
// is reported as 2560×1680.
WindowConfig window(std::string label, std::string url) {
  WindowConfig c;
  c.label = std::move(label);
  c.url = std::move(url);
  c.title = "Quillet";
  c.inner_size = {1280, 840};
  c.visible = true;
  return c;
}

// A shell with one window "main" on `url` and a command handler that answers
// launcher_status with {"phase": "ready"} and counts its calls.
struct Shell {
  // The counting handler is installed only when the builder brings none, so tests with their own
  // handler replace it entirely. It declines every other command by returning false, which is why
  // a granted ota_status from the server page answers "Command ota_status not found" and leaves
  // handled at 0. The lambda captures this, which stays valid because the atomic member makes
  // Shell neither copyable nor movable.
  explicit Shell(std::string url = LAUNCHER_PAGE, Builder builder = {}) {
    if (!builder.command_handler) {
      builder.invoke_handler([this](Invoke& invoke) {
        if (invoke.command != "launcher_status") return false;
        ++handled;
        invoke.resolve(json::Json{{"phase", "ready"}});
        return true;
      });
    }
    // The shell is built before its window, and both results go through EXPECT so a broken build
    // still lets the test report what follows.
    fake = std::make_unique<FakeShell>(std::move(builder), test_context());
    EXPECT_TRUE(fake->build().ok());
    EXPECT_TRUE(fake->build_window(window("main", std::move(url))).ok());
  }
  std::unique_ptr<FakeShell> fake;
  // Atomic so the test thread can read the count whatever thread the shell calls the handler on.
  std::atomic<int> handled{0};
};

// Refusals come back as a bare JSON string, so expected refusal texts are wrapped the same way
// before comparing.
json::Json error_text(const std::string& text) {
  return json::Json(text);
}

TEST(FakeShellBuild, PluginsInitialiseInRegistrationOrderAndAFailureStopsTheBuild) {
  std::vector<std::string> order;
  Builder b;
  b.plugin({"log",
            [&](AppHandle&) -> Status {
              order.push_back("log");
              return {};
            },
            {},
            {}});
  b.plugin({"single-instance",
            [&](AppHandle&) -> Status {
              order.push_back("single-instance");
              return err("boom");
            },
            {},
            {}});
  b.plugin({"late",
            [&](AppHandle&) -> Status {
              order.push_back("late");
              return {};
            },
            {},
            {}});
  FakeShell shell(std::move(b), test_context());
  Status s = shell.build();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "failed to initialize plugin `single-instance`: boom");
  // late is missing: initialisation stops at the first plugin that fails, and the error text names
  // that plugin before its own message.
  EXPECT_EQ(order, (std::vector<std::string>{"log", "single-instance"}));
}

TEST(FakeShellBuild, RunEventsReachPluginsFirstThenTheCallbackAndSetupRunsBeforeReady) {
  std::vector<std::string> seen;
  auto name = [](const RunEvent& e) {
    switch (e.kind) {
      case RunEventKind::Ready:
        return std::string("ready");
      case RunEventKind::ExitRequested:
        return "exit-requested " + std::to_string(e.code.value_or(-1));
      case RunEventKind::Exit:
        return std::string("exit");
      case RunEventKind::Reopen:
        return std::string("reopen");
    }
    return std::string();
  };
  Builder b;
  b.plugin({"a", {}, [&](AppHandle&, const RunEvent& e) { seen.push_back("a:" + name(e)); }, {}});
  b.plugin({"b", {}, [&](AppHandle&, const RunEvent& e) { seen.push_back("b:" + name(e)); }, {}});
  b.setup_hook([&](AppHandle&) -> Status {
    seen.push_back("setup");
    return {};
  });
  FakeShell shell(std::move(b), test_context());
  ASSERT_TRUE(shell.build([&](AppHandle&, const RunEvent& e) { seen.push_back("app:" + name(e)); }).ok());
  shell.start();
  shell.exit(0);
  shell.flush();
  // The setup hook runs before any ready event; each run event reaches plugin a, then b in
  // registration order, and only then the app callback, and exit(0) yields exit-requested with
  // code 0 followed by exit.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"setup", "a:ready", "b:ready", "app:ready", "a:exit-requested 0",
                                      "b:exit-requested 0", "app:exit-requested 0", "a:exit", "b:exit", "app:exit"}));
  EXPECT_EQ(shell.exit_code(), 0);
}

// build()'s status is discarded; the test only requires that building and starting end the process
// with status 101 and that stderr matches the given text, which prefixes the hook's own error.
TEST(FakeShellBuildDeathTest, AFailedSetupEndsTheProcessWithItsText) {
  EXPECT_EXIT(
      {
        Builder b;
        b.setup_hook([](AppHandle&) -> Status { return err("no tray"); });
        FakeShell shell(std::move(b), test_context());
        (void)shell.build();
        shell.start();
      },
      testing::ExitedWithCode(101), "Failed to setup app: error encountered during setup hook: no tray");
}

// restart() is called on a shell that was never built and still ends the process with status 0,
// writing the text matched below to stderr.
TEST(FakeShellBuildDeathTest, RestartEndsTheProcessWithStatusZero) {
  EXPECT_EXIT(
      {
        FakeShell shell(Builder{}, test_context());
        shell.restart();
      },
      testing::ExitedWithCode(0), "fake shell: restart");
}

// --- the page-call pipeline ----------------------------------------------------

TEST(FakeShellEnd, TheWorkersAreStoppedAndJoinedBeforeTheShellGoesAway) {
  // A worker is parked for an hour in pause_unless_stopped; seeing ended true right after the
  // scope closes shows that destroying the shell stopped that pause and joined the worker instead
  // of leaving it running.
  std::atomic<bool> ended{false};
  {
    FakeShell shell(Builder{}, test_context());
    ASSERT_TRUE(shell.async_runtime()
                    .spawn([&] {
                      (void)pause_unless_stopped(std::chrono::hours(1));
                      ended = true;
                    })
                    .ok());
  }
  EXPECT_TRUE(ended.load());
}

TEST(PageCalls, TheLauncherPageReachesTheCommandHandler) {
  Shell s;
  auto a = s.fake->page_call("main", "launcher_status");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->value, (json::Json{{"phase", "ready"}}));
  // Exactly one dispatch: the pipeline calls the handler once for the one page call.
  EXPECT_EQ(s.handled, 1);
}

TEST(PageCalls, RefusedAndUnknownCommandsAnswerWithTheirTexts) {
  struct Case {
    const char* url;
    const char* command;
    const char* error;
  };
  // Two kinds of refusal are told apart by text. An access-table refusal names the full command,
  // as in "plugin:window|close", while a granted command nobody implements names only the part
  // after the bar, as in "activity_name". handled stays 0 throughout, since the default handler
  // takes nothing but launcher_status and every launcher_status case here is refused.
  const Case cases[] = {
      {SERVER_PAGE, "launcher_status", "Command launcher_status not allowed by ACL"},
      {"http://127.0.0.1:47292/", "ota_status", "Command ota_status not allowed by ACL"},
      {"https://evil.example/", "plugin:event|listen", "Command plugin:event|listen not allowed by ACL"},
      {LAUNCHER_PAGE, "plugin:window|close", "Command plugin:window|close not allowed by ACL"},
      {LAUNCHER_PAGE, "plugin:log|log", "Command plugin:log|log not allowed by ACL"},
      {LAUNCHER_PAGE, "foo", "Command foo not allowed by ACL"},
      // Granted, but a command the shell does not implement.
      {LAUNCHER_PAGE, "plugin:window|activity_name", "Command activity_name not found"},
      {SERVER_PAGE, "plugin:menu|new", "Command new not found"},
      // Granted to the server's pages; this handler does not take it.
      {SERVER_PAGE, "ota_status", "Command ota_status not found"},
  };
  for (const auto& c : cases) {
    Shell s(c.url);
    auto a = s.fake->page_call("main", c.command);
    ASSERT_TRUE(a) << c.command;
    EXPECT_FALSE(a->ok) << c.command;
    EXPECT_EQ(a->value, error_text(c.error)) << c.url << " " << c.command;
    EXPECT_EQ(s.handled, 0);
  }
}

TEST(PageCalls, TheOriginIsThePagesAddressNotTheWindowsFirstPage) {
  Shell s;
  s.fake->load_page("main", "http://127.0.0.1:47291/app?x=1#y");
  auto a = s.fake->page_call("main", "launcher_status");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, error_text("Command launcher_status not allowed by ACL"));
  s.fake->load_page("main", "velko://localhost/settings");
  a = s.fake->page_call("main", "launcher_status");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
}

// An address whose local-server part ends at a NUL byte is not the local
// server's page: it gets none of that server's grants.
TEST(PageCalls, AnAddressWithANulByteIsNoGrantedOrigin) {
  Shell s(SERVER_PAGE);
  FakeShell::CallOptions o;
  using namespace std::string_literals;
  // The s suffix builds a std::string that keeps the embedded NUL; a plain C string would end at
  // the NUL and read as the server page itself.
  o.page_url = "http://127.0.0.1:47291\0.evil.example/"s;
  for (const char* command : {"ota_status", "plugin:event|listen"}) {
    auto a = s.fake->page_call("main", command, json::Json{{"event", "e"}, {"handler", 1}}, o);
    ASSERT_TRUE(a) << command;
    EXPECT_EQ(a->value, error_text(std::string("Command ") + command + " not allowed by ACL"));
  }
  // The refused listen call left no page listener behind.
  EXPECT_EQ(s.fake->events().page_listener_count(), 0u);
}

TEST(PageCalls, AWrongInvokeKeyGetsNoAnswerAndRunsNothing) {
  Shell s;
  FakeShell::CallOptions o;
  o.invoke_key = "not-the-key";
  o.wait = std::chrono::milliseconds(200);
  // With the wrong key the call is dropped silently: page_call gives up after the 200 ms wait and
  // returns no answer at all.
  EXPECT_FALSE(s.fake->page_call("main", "launcher_status", json::Json::object(), o));
  EXPECT_EQ(s.handled, 0);
}

TEST(PageCalls, AHandlerMayAnswerLaterFromAnotherThreadAndOnlyTheFirstAnswerCounts) {
  std::thread worker;
  Builder b;
  b.invoke_handler([&](Invoke& invoke) {
    if (invoke.command != "apply_pending_update") return false;
    // respond is copied into the thread, so it outlives this Invoke; returning true claims the
    // command although no answer exists yet, and the thread sends a refusal and then a success 20
    // ms later.
    worker = std::thread([respond = invoke.respond] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      respond(CallAnswer{false, json::Json("Quillet is busy. Try again in a moment.")});
      respond(CallAnswer{true, json::Json(nullptr)});
    });
    return true;
  });
  Shell s(LAUNCHER_PAGE, std::move(b));
  auto a = s.fake->page_call("main", "apply_pending_update");
  // The join must come before worker goes out of scope, or std::thread's destructor would
  // terminate the process; the answer checked below is the first of the two.
  worker.join();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->value, json::Json("Quillet is busy. Try again in a moment."));
}

TEST(PageCalls, TheHandlerSeesTheGrantsAndTheCallingWindow) {
  std::vector<CommandGrant> grants;
  std::string label;
  Builder b;
  b.invoke_handler([&](Invoke& invoke) {
    grants = invoke.grants;
    label = invoke.window_label;
    invoke.resolve(nullptr);
    return true;
  });
  Shell s(SERVER_PAGE, std::move(b));
  ASSERT_TRUE(s.fake->page_call("main", "ota_status"));
  EXPECT_EQ(label, "main");
  ASSERT_EQ(grants.size(), 1u);
  // The server page's ota_status matched exactly one grant, and it is of the remote-page kind.
  EXPECT_EQ(grants[0].origin.kind, GrantOrigin::Kind::RemotePage);
}

// --- events ----------------------------------------------------------------

std::uint32_t listen(FakeShell& fake, const std::string& label, const std::string& event, int handler) {
  auto a = fake.page_call(label, "plugin:event|listen",
                          json::Json{{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
  EXPECT_TRUE(a && a->ok);
  return a && a->ok ? a->value.get<std::uint32_t>() : 0;
}

TEST(Events, ReachInProcessListenersAndThePagesThatListen) {
  Shell s;
  ASSERT_TRUE(s.fake->build_window(window("other", SERVER_PAGE)).ok());
  std::vector<json::Json> local;
  s.fake->listen("launcher://status", [&](std::string_view, const json::Json& p) { local.push_back(p); });
  listen(*s.fake, "main", "launcher://status", 7);
  listen(*s.fake, "other", "quillet://update-ready", 3);

  ASSERT_TRUE(s.fake->emit("launcher://status", json::Json{{"seq", 1}}).ok());
  // The window state is read only after flush runs the queued work, as in every event test here.
  s.fake->flush();
  auto main = s.fake->window_state("main");
  ASSERT_EQ(main->page_events.size(), 1u);
  EXPECT_EQ(main->page_events[0].event, "launcher://status");
  EXPECT_EQ(main->page_events[0].handler, 7u);
  EXPECT_EQ(main->page_events[0].payload, (json::Json{{"seq", 1}}));
  // other listens on a different event name, so it hears nothing, while main's page and the
  // in-process listener each get the payload once.
  EXPECT_TRUE(s.fake->window_state("other")->page_events.empty());
  EXPECT_EQ(local, (std::vector<json::Json>{json::Json{{"seq", 1}}}));
}

TEST(Events, ARefusedOriginCannotListenAndReceivesNothing) {
  Shell s("http://127.0.0.1:9999/");
  auto a = s.fake->page_call("main", "plugin:event|listen", json::Json{{"event", "launcher://status"}, {"handler", 1}});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, error_text("Command plugin:event|listen not allowed by ACL"));
  // Emitted after the refused listen to show that nothing was registered in its place.
  ASSERT_TRUE(s.fake->emit("launcher://status", json::Json{{"seq", 1}}).ok());
  s.fake->flush();
  EXPECT_TRUE(s.fake->window_state("main")->page_events.empty());
  EXPECT_EQ(s.fake->events().page_listener_count(), 0u);
}

TEST(Events, ListenersEndWithTheirPageAndWithUnlisten) {
  Shell s(SERVER_PAGE);
  const auto id = listen(*s.fake, "main", "quillet://update-ready", 1);
  listen(*s.fake, "main", "quillet://app-update-ready", 2);
  auto a = s.fake->page_call("main", "plugin:event|unlisten",
                             json::Json{{"event", "quillet://update-ready"}, {"eventId", id}});
  ASSERT_TRUE(a && a->ok);
  EXPECT_EQ(s.fake->events().page_listener_count(), 1u);
  // Emitted after unlisten: the first listener is gone, and the empty page_events check at the end
  // covers this event as well as the next one.
  ASSERT_TRUE(s.fake->emit("quillet://update-ready", json::Json{{"version", "2.0.0"}}).ok());

  // The window loads another page: the old page's listener must not hear the
  // next event (the new page never asked for it).
  s.fake->load_page("main", "https://elsewhere.example/");
  // Loading another page in the window removed the remaining listener of the old page.
  EXPECT_EQ(s.fake->events().page_listener_count(), 0u);
  ASSERT_TRUE(s.fake->emit("quillet://app-update-ready", json::Json{{"version", "1.0.4"}}).ok());
  s.fake->flush();
  EXPECT_TRUE(s.fake->window_state("main")->page_events.empty());
}

TEST(Events, APageEventGoesToOtherListenersAndBadNamesAreRefused) {
  Shell s;
  std::vector<std::string> local;
  s.fake->listen("page-said",
                 [&](std::string_view e, const json::Json& p) { local.push_back(std::string(e) + p.dump()); });
  auto a = s.fake->page_call("main", "plugin:event|emit", json::Json{{"event", "page-said"}, {"payload", {1, 2}}});
  ASSERT_TRUE(a && a->ok);
  // The page's emit reached the in-process listener with its payload intact; dump() writes it
  // compactly as [1,2].
  EXPECT_EQ(local, (std::vector<std::string>{"page-said[1,2]"}));
  a = s.fake->page_call("main", "plugin:event|listen", json::Json{{"event", "bad name'"}, {"handler", 1}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  // A name holding a space and a quote is refused with the shared INVALID_EVENT_NAME text.
  EXPECT_EQ(a->value, error_text(INVALID_EVENT_NAME));
}

// --- group commands --------------------------------------------------------

TEST(GroupCommands, AppWindowAndWebviewQueriesAnswerWhatTheShellKnows) {
  fake::FakeOptions options;
  options.scale_factor = 2.0;
  // Builder{} carries no command handler, so every answer below comes from the shell's own group
  // commands.
  auto fake = std::make_unique<FakeShell>(Builder{}, test_context(), options);
  ASSERT_TRUE(fake->build_window(window("main", LAUNCHER_PAGE)).ok());
  auto ask = [&](const std::string& command, json::Json args = json::Json::object()) {
    auto a = fake->page_call("main", command, std::move(args));
    EXPECT_TRUE(a) << command;
    return a.value_or(CallAnswer{false, "no answer"});
  };
  EXPECT_EQ(ask("plugin:app|name").value, "Quillet");
  EXPECT_EQ(ask("plugin:app|version").value, "1.0.3");
  EXPECT_EQ(ask("plugin:app|identifier").value, "com.quillet.tanager");
  EXPECT_EQ(ask("plugin:window|scale_factor").value, 2.0);
  // Physical size: the window's 1280×840 times the scale factor 2.0 gives 2560×1680.
  EXPECT_EQ(ask("plugin:window|inner_size").value, (json::Json{{"width", 2560}, {"height", 1680}}));
  EXPECT_EQ(ask("plugin:webview|webview_size").value, (json::Json{{"width", 2560}, {"height", 1680}}));
  EXPECT_EQ(ask("plugin:window|title").value, "Quillet");
  EXPECT_EQ(ask("plugin:window|is_visible").value, true);
  EXPECT_EQ(ask("plugin:window|get_all_windows").value, json::Json::array({"main"}));
  const auto monitors = ask("plugin:window|available_monitors").value;
  ASSERT_EQ(monitors.size(), 1u);
  // The work area begins at y 25 and is 1055 high, so it ends at 1080 (25 + 1055) while spanning
  // the full 1920 width.
  EXPECT_EQ(monitors[0]["workArea"],
            (json::Json{{"position", {{"x", 0}, {"y", 25}}}, {"size", {{"width", 1920}, {"height", 1055}}}}));
  EXPECT_EQ(ask("plugin:window|is_maximized").value, false);
  // The toggle answers at once but takes effect on flush, which is why is_maximized is asked again
  // only after it.
  EXPECT_TRUE(ask("plugin:window|internal_toggle_maximize").ok);
  fake->flush();
  EXPECT_EQ(ask("plugin:window|is_maximized").value, true);
  EXPECT_TRUE(ask("plugin:window|start_dragging").ok);
  EXPECT_TRUE(ask("plugin:webview|set_webview_zoom", {{"value", 1.5}}).ok);
  fake->flush();
  EXPECT_EQ(fake->window_state("main")->zoom, 1.5);
  // A label that names no window gives the text "window not found" as the answer's value.
  EXPECT_EQ(ask("plugin:window|scale_factor", {{"label", "gone"}}).value, "window not found");
  const auto calls = fake->calls();
  // calls() holds recorded operations as text, and the drag request appears as "start_dragging
  // main".
  EXPECT_NE(std::find(calls.begin(), calls.end(), "start_dragging main"), calls.end());
}

TEST(GroupCommands, PathOperations) {
  Shell s;
  struct Case {
    const char* command;
    json::Json args;
    bool ok;
    json::Json value;
  };
  const std::string home = quillet_test::home().string();
  // join collapses "b/../c" to "c", giving a/c/d.txt; normalize turns an empty path into ".";
  // extname gives the last extension without its dot ("gz"); dirname of "/" and extname of a name
  // without a dot fail with fixed texts; resolve_directory refuses a relative path that climbs out
  // of its base, and a missing key is reported by key and command.
  const Case cases[] = {
      {"plugin:path|join", {{"paths", {"a", "b/../c", "d.txt"}}}, true, "a/c/d.txt"},
      {"plugin:path|normalize", {{"path", "/x/./y//z/.."}}, true, "/x/y"},
      {"plugin:path|normalize", {{"path", ""}}, true, "."},
      {"plugin:path|basename", {{"path", "/a/b/report.pdf"}}, true, "report.pdf"},
      {"plugin:path|basename", {{"path", "/a/b/report.pdf"}, {"ext", ".pdf"}}, true, "report"},
      {"plugin:path|dirname", {{"path", "/a/b/report.pdf"}}, true, "/a/b"},
      {"plugin:path|dirname", {{"path", "/"}}, false, "Could not get parent"},
      {"plugin:path|extname", {{"path", "data.tar.gz"}}, true, "gz"},
      {"plugin:path|extname", {{"path", "README"}}, false, "Could not get extension"},
      {"plugin:path|is_absolute", {{"path", "/etc"}}, true, true},
      {"plugin:path|is_absolute", {{"path", "etc"}}, true, false},
      {"plugin:path|resolve_directory", {{"directory", 21}}, true, home},
      {"plugin:path|resolve_directory", {{"directory", 7}}, true, home + "/Downloads"},
      {"plugin:path|resolve_directory", {{"directory", 11}, {"path", "seed-bundle"}}, true, "/opt/quillet/seed-bundle"},
      {"plugin:path|resolve_directory",
       {{"directory", 14}, {"path", "../../x"}},
       false,
       "path must stay inside the base directory"},
      {"plugin:path|normalize", json::Json::object(), false,
       "invalid args `path` for command `normalize`: command is missing required key"},
  };
  for (const auto& c : cases) {
    auto a = s.fake->page_call("main", c.command, c.args);
    ASSERT_TRUE(a) << c.command;
    EXPECT_EQ(a->ok, c.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(a->value, c.value) << c.command << " " << c.args.dump();
  }
}

// A page's numbers as they come on the wire: the arguments that name a
// handler, a listener or a base folder are whole numbers of a fixed range, and
// anything else is refused rather than cut or wrapped into one. Numbers that
// are real values (a point, a zoom factor) keep their fractions.
TEST(GroupCommands, NumbersAreRefusedUnlessWholeAndInRange) {
  Shell s;
  const std::string home = quillet_test::home().string();
  // 4294967295 is the largest unsigned 32-bit value; the base folder takes the signed 32-bit range
  // instead.
  const std::string u32_range = "expected a whole number from 0 to 4294967295";
  const std::string directory_range = "expected a whole number from -2147483648 to 2147483647";
  struct Case {
    const char* command;
    const char* args;  // JSON text, as the page sends it
    bool ok;
    std::string refusal;  // the reason after the usual prefix, when refused
  };
  // Worked edges: 4294967295 is taken and 4294967296 refused; 7.0 and 2.1e1 are taken as 7 and 21
  // because they are whole, while 1.5, 11.9 and 21.000001 are refused rather than cut; "7" and
  // true are not numbers at all; and 1e20, -1e300 and 1e300 are refused instead of wrapping.
  const Case cases[] = {
      {"listen", R"({"event":"e","handler":1e20})", false, u32_range},
      {"listen", R"({"event":"e","handler":-1})", false, u32_range},
      {"listen", R"({"event":"e","handler":1.5})", false, u32_range},
      {"listen", R"({"event":"e","handler":4294967296})", false, u32_range},
      {"listen", R"({"event":"e","handler":4294967297})", false, u32_range},
      {"listen", R"({"event":"e","handler":-1e300})", false, u32_range},
      {"listen", R"({"event":"e","handler":"7"})", false, "expected a number"},
      {"listen", R"({"event":"e","handler":true})", false, "expected a number"},
      {"listen", R"({"event":"e"})", false, "command is missing required key"},
      {"listen", R"({"event":"e","handler":4294967295})", true, ""},
      {"listen", R"({"event":"e","handler":7.0})", true, ""},
      {"listen", R"({"event":"e","handler":0})", true, ""},
      {"unlisten", R"({"event":"e","eventId":-1})", false, u32_range},
      {"unlisten", R"({"event":"e","eventId":0.5})", false, u32_range},
      {"unlisten", R"({"event":"e","eventId":1e10})", false, u32_range},
      {"unlisten", R"({"event":"e","eventId":3})", true, ""},
      {"resolve_directory", R"({"directory":1e300})", false, directory_range},
      {"resolve_directory", R"({"directory":11.9})", false, directory_range},
      {"resolve_directory", R"({"directory":21.000001})", false, directory_range},
      {"resolve_directory", R"({"directory":2147483648})", false, directory_range},
      {"resolve_directory", R"({"directory":-2147483649})", false, directory_range},
      {"resolve_directory", R"({"directory":21})", true, ""},
      {"resolve_directory", R"({"directory":2.1e1})", true, ""},
  };
  for (const auto& c : cases) {
    const json::Json args = json::Json::parse(c.args);
    // resolve_directory belongs to the path group and the other two commands to the event group.
    const std::string group = std::string_view(c.command) == "resolve_directory" ? "path" : "event";
    auto a = s.fake->page_call("main", "plugin:" + group + "|" + c.command, args);
    ASSERT_TRUE(a) << c.command << " " << c.args;
    EXPECT_EQ(a->ok, c.ok) << c.command << " " << c.args << " answered " << a->value.dump();
    if (c.ok) continue;
    const std::string command = c.command;
    // The refused key names the argument each command reads: handler for listen, eventId for
    // unlisten, directory for resolve_directory.
    const std::string key = command == "listen" ? "handler" : command == "unlisten" ? "eventId" : "directory";
    EXPECT_EQ(a->value, error_text("invalid args `" + key + "` for command `" + c.command + "`: " + c.refusal))
        << c.args;
  }
  // The whole numbers that were taken mean what they say.
  auto listened = s.fake->page_call("main", "plugin:event|listen", json::Json::parse(R"({"event":"n","handler":9})"));
  ASSERT_TRUE(listened && listened->ok);
  ASSERT_TRUE(s.fake->emit("n", json::Json(1)).ok());
  s.fake->flush();
  const auto events = s.fake->window_state("main")->page_events;
  ASSERT_FALSE(events.empty());
  // The listener registered with handler 9 is the one the emitted event names.
  EXPECT_EQ(events.back().handler, 9u);
  auto dir = s.fake->page_call("main", "plugin:path|resolve_directory", json::Json::parse(R"({"directory":2.1e1})"));
  ASSERT_TRUE(dir);
  // 2.1e1 resolves to the same folder as the plain 21 in the path-operation cases.
  EXPECT_EQ(dir->value, home);

  // A point and a zoom factor are real values: fractions and far-away
  // points are answered, not refused.
  struct Real {
    const char* command;
    const char* args;
    json::Json value;
  };
  // Points far off or between pixels are answered with null rather than refused, and the zoom
  // accepts a fractional factor.
  const Real reals[] = {
      {"plugin:window|monitor_from_point", R"({"x":1e300,"y":-1e300})", nullptr},
      {"plugin:window|monitor_from_point", R"({"x":-0.5,"y":10.5})", nullptr},
      {"plugin:webview|set_webview_zoom", R"({"value":1.25})", nullptr},
  };
  for (const auto& r : reals) {
    auto a = s.fake->page_call("main", r.command, json::Json::parse(r.args));
    ASSERT_TRUE(a) << r.command;
    EXPECT_TRUE(a->ok) << r.command << " " << r.args << " answered " << a->value.dump();
    EXPECT_EQ(a->value, r.value) << r.command << " " << r.args;
  }
  auto inside =
      s.fake->page_call("main", "plugin:window|monitor_from_point", json::Json::parse(R"({"x":1919.5,"y":0.25})"));
  ASSERT_TRUE(inside && inside->ok);
  EXPECT_EQ(inside->value["size"], (json::Json{{"width", 1920}, {"height", 1080}}));
}

// --- windows and downloads -------------------------------------------------

TEST(FakeWindows, CloseRequestsMayBeRefusedAndOtherwiseDestroyTheWindow) {
  std::vector<std::string> events;
  bool refuse = true;
  Builder b;
  b.on_window_event([&](AppHandle&, Window& w, WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested) {
      events.push_back("close " + w.label());
      if (refuse) e.prevent_close();
    }
    if (e.kind == WindowEventKind::Destroyed) events.push_back("destroyed " + w.label());
  });
  Shell s(LAUNCHER_PAGE, std::move(b));
  // prevent_close keeps the window alive; the next request, not refused, destroys it and raises
  // Destroyed after CloseRequested.
  s.fake->close_requested("main");
  EXPECT_TRUE(s.fake->get_window("main"));
  refuse = false;
  s.fake->close_requested("main");
  EXPECT_FALSE(s.fake->get_window("main"));
  EXPECT_EQ(events, (std::vector<std::string>{"close main", "close main", "destroyed main"}));
  // After destruction the label is free again, so a new window named main can be built.
  EXPECT_TRUE(s.fake->build_window(window("main", LAUNCHER_PAGE)).ok());
}

TEST(FakeWindows, ChangesFromAnotherThreadAreQueuedAndRaiseTheirEvents) {
  std::vector<WindowEventKind> kinds;
  Builder b;
  b.on_window_event([&](AppHandle&, Window&, WindowEvent& e) { kinds.push_back(e.kind); });
  Shell s(LAUNCHER_PAGE, std::move(b));
  auto w = s.fake->get_window("main");
  ASSERT_TRUE(w);
  // Changes made from the test thread are queued: they take effect, and raise Resized then Moved
  // in call order, only when flush runs.
  ASSERT_TRUE(w->set_inner_size({960, 640}).ok());
  ASSERT_TRUE(w->set_outer_position({10, 20}).ok());
  s.fake->flush();
  EXPECT_EQ(*w->inner_size(), (PhysicalSize{960, 640}));
  EXPECT_EQ(*w->outer_position(), (std::optional<PhysicalPosition>{{10, 20}}));
  EXPECT_EQ(kinds, (std::vector<WindowEventKind>{WindowEventKind::Resized, WindowEventKind::Moved}));
  // A label already in use is refused with this text.
  EXPECT_EQ(s.fake->build_window(window("main", LAUNCHER_PAGE)).error().text,
            "a window with label `main` already exists");
}

TEST(FakeDownloads, TheCallbackSeesTheFreeDestinationAndTheFinishWithoutAPath) {
  std::vector<DownloadEvent> seen;
  WindowConfig c = window("main", SERVER_PAGE);
  c.on_download = [&](AppHandle&, DownloadEvent& e) {
    seen.push_back(e);
    return true;
  };
  FakeShell fake(Builder{}, test_context());
  ASSERT_TRUE(fake.build_window(c).ok());
  // The fourth argument is the outcome: true finishes the first download successfully, false makes
  // the second one fail.
  const auto first = fake.download("main", "http://127.0.0.1:47291/report.pdf", "report.pdf", true);
  const auto second = fake.download("main", "http://127.0.0.1:47291/report.pdf", "report.pdf", false);
  const auto downloads = quillet_test::home() / "Downloads";
  EXPECT_EQ(first, downloads / "report.pdf");
  // The second download has the same suggested name; since report.pdf already exists from the
  // first, it gets "report (1).pdf".
  EXPECT_EQ(second, downloads / "report (1).pdf");
  // Two events per download, Requested then Finished, and the Finished event carries the URL but
  // no path.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].kind, DownloadEventKind::Requested);
  EXPECT_EQ(seen[0].destination, downloads / "report.pdf");
  EXPECT_EQ(seen[1].kind, DownloadEventKind::Finished);
  EXPECT_TRUE(seen[1].success);
  EXPECT_FALSE(seen[1].path);
  EXPECT_EQ(seen[1].url, "http://127.0.0.1:47291/report.pdf");
  EXPECT_FALSE(seen[3].success);
  // The first download wrote "data" to its destination.
  EXPECT_EQ(quillet_test::read_file(first), "data");
}

}  // namespace
}  // namespace quillet_lib::shell
