// The launcher's callbacks on the fake shell: the setup step, window and run
// events, the seven commands as pages call them, and a second launch.
#include "entry_fixture.hpp"
#include "support/log_capture.hpp"

namespace quillet_entry_test {
namespace {

// A plain test with no fixture: it only inspects the builder's callbacks and builds no shell, so
// no boot or window is involved.
TEST(EntryBuilder, RegistersEveryHandler) {
  const shell::Builder b = app_builder();
  EXPECT_TRUE(b.window_event_handler);
  EXPECT_TRUE(b.setup);
  EXPECT_TRUE(b.command_handler);
}

TEST_F(Entry, SetupInstallsTheIconThenOpensTheLauncherPage) {
  start();
  auto calls = app_.calls();
  // Both iterators point into the same call log, so comparing them checks that the icon was built
  // before the window.
  auto icon = std::find(calls.begin(), calls.end(), "build_tray_icon quillet-tray");
  auto window = std::find(calls.begin(), calls.end(), "build_window main");
  ASSERT_NE(icon, calls.end());
  ASSERT_NE(window, calls.end());
  EXPECT_LT(icon, window);

  // The icon is found again by its id, which shows the shell kept the one that setup built.
  auto kept = app_.tray_by_id("quillet-tray");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id(), "quillet-tray");

  auto w = app_.window_state("main");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_EQ(w->url, "velko://localhost/index.html");
}

// An icon with the launcher's id is installed first, so setup's own icon install collides with it.
TEST_F(Entry, SetupFailsWhenTheIconCannotBeInstalledAndOpensNothing) {
  shell::TrayIconConfig taken;
  taken.id = "quillet-tray";
  auto first = app_.build_tray_icon(std::move(taken));
  ASSERT_TRUE(first.ok());

  std::optional<Status> result;
  // setup_app is called directly on the main thread instead of through start(), so its Status can
  // be read; started_ stays false, and the fixture's destructor does not wait for the icon to be
  // shown.
  app_.on_main([&] { result.emplace(setup_app(app_)); });
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().text, "a status-bar icon with id `quillet-tray` already exists");
  EXPECT_FALSE(app_.window_state("main"));
  // The comparison is against the handle built above, so the failed setup neither replaced nor
  // removed it.
  EXPECT_EQ(app_.tray_by_id("quillet-tray"), *first);  // the icon that was there stays
}

// One row of the window-event table: saves says whether a geometry save is scheduled, checks
// whether a foreground check gets recorded.
struct WindowCase {
  const char* name;
  shell::WindowEventKind kind;
  bool focused;
  bool saves;
  bool checks;
};

TEST_F(Entry, MainWindowEventsSaveGeometryOrCheckForUpdates) {
  using K = shell::WindowEventKind;
  start();
  app_.flush();              // the focus the new window was given is not part of the table
  startup::BOOTING = false;  // a focus during a boot is not counted
  // Only a resize or a move schedules a save, and only gaining focus records a check; losing
  // focus, destruction, scale and theme changes do neither.
  const std::vector<WindowCase> cases = {
      {"resized", K::Resized, false, true, false},
      {"moved", K::Moved, false, true, false},
      {"focus gained", K::Focused, true, false, true},
      {"focus lost", K::Focused, false, false, false},
      {"destroyed", K::Destroyed, false, false, false},
      {"scale factor changed", K::ScaleFactorChanged, false, false, false},
      {"theme changed", K::ThemeChanged, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with no geometry file and no recorded check, so nothing an earlier row did
    // counts for this one.
    std::filesystem::remove(geometry_file());
    reset_last_foreground_check();
    shell::WindowEvent event;
    event.kind = c.kind;
    event.focused = c.focused;
    app_.window_event("main", event);
    EXPECT_EQ(last_foreground_check().has_value(), c.checks);
    if (c.saves) {
      // A scheduled save writes 300 ms later.
      EXPECT_FALSE(std::filesystem::exists(geometry_file()));
      EXPECT_TRUE(quillet_test::wait_until([] { return std::filesystem::exists(geometry_file()); }));
    } else {
      // 500 ms is longer than the 300 ms delay, so a save that had been scheduled would have
      // written the file by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_FALSE(std::filesystem::exists(geometry_file()));
    }
  }
}

TEST_F(Entry, CloseRequestHidesTheMainWindowAndSavesAtOnce) {
  start();
  // Known values let the saved file be traced: inner size 1100 x 700 becomes width and height,
  // outer position (40, 60) becomes x and y.
  app_.update_window("main", [](shell::fake::FakeWindowState& w) {
    w.inner_size = {1100, 700};
    w.outer_position = {40, 60};
  });
  app_.close_requested("main");
  // Written before the close request returned, not 300 ms later.
  ASSERT_TRUE(std::filesystem::exists(geometry_file()));
  auto saved = json::Json::parse(quillet_test::read_file(geometry_file()));
  EXPECT_EQ(saved["width"], 1100);
  EXPECT_EQ(saved["height"], 700);
  EXPECT_EQ(saved["x"], 40);
  EXPECT_EQ(saved["y"], 60);

  auto w = app_.window_state("main");
  ASSERT_TRUE(w) << "the main window is never closed";
  EXPECT_FALSE(w->visible);
  // An empty exit code means no exit was requested: with a status area, closing only hides the
  // window.
  EXPECT_FALSE(app_.exit_code());

  // The desktop's reopen request brings it back.
  shell::RunEvent reopen;
  reopen.kind = shell::RunEventKind::Reopen;
  app_.run_event(reopen);
  app_.flush();
  EXPECT_TRUE(main_visible());
}

// A desktop without a status area shows no icon, so its "Quit" is out of
// reach: there closing the main window ends the launcher as "Quit" does.
TEST_F(Entry, WithoutAStatusAreaCloseQuitsAsQuitDoes) {
  app_.set_status_area(false);
  std::vector<std::string> said;
  {
    // Only the messages logged during start-up are captured, so the expected list holds just
    // setup's Info line.
    quillet_test::LogCapture log(TARGET);
    start();
    said = log.messages(logging::Level::Info);
  }
  EXPECT_EQ(said, std::vector<std::string>{"no status area on this desktop: closing the main window quits Quillet"});
  // A fake server is registered as the running local server, so the test can see that closing
  // stops it.
  const pid_t server = run_fake_server();
  app_.update_window("main", [](shell::fake::FakeWindowState& w) {
    w.inner_size = {1100, 700};
    w.outer_position = {40, 60};
  });
  app_.close_requested("main");
  app_.flush();
  EXPECT_EQ(app_.exit_code(), 0);
  ASSERT_TRUE(std::filesystem::exists(geometry_file()));
  EXPECT_EQ(json::Json::parse(quillet_test::read_file(geometry_file()))["width"], 1100);
  EXPECT_FALSE(server_running());
  // Signal 0 only probes the pid; a failure means the process no longer exists, so it was reaped
  // and not merely signalled.
  EXPECT_NE(::kill(server, 0), 0) << "the server process was ended and reaped";
}

// A status area that appears after start-up (a panel started later) takes
// the icon, and closing hides the window again.
TEST_F(Entry, AStatusAreaThatAppearsLaterMakesCloseHideAgain) {
  app_.set_status_area(false);
  start();
  // The status area appears only after setup has run, so the close below must see the current
  // state rather than the one found at start.
  app_.set_status_area(true);
  app_.close_requested("main");
  app_.flush();
  EXPECT_FALSE(app_.exit_code());
  auto w = app_.window_state("main");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->visible);
}

TEST_F(Entry, WithAStatusAreaStartUpSaysNothingOfIt) {
  quillet_test::LogCapture log(TARGET);
  start();
  // Every captured message is checked, at every level.
  for (const auto& m : log.messages()) EXPECT_EQ(m.find("status area"), std::string::npos) << m;
}

TEST_F(Entry, OtherWindowsEventsAreIgnored) {
  start();
  shell::WindowConfig other;
  other.label = "other";
  other.url = "index.html";
  ASSERT_TRUE(app_.build_window(other).ok());
  app_.flush();
  startup::BOOTING = false;  // so that a focus would count
  reset_last_foreground_check();

  for (auto kind : {shell::WindowEventKind::Moved, shell::WindowEventKind::Resized}) {
    shell::WindowEvent event;
    event.kind = kind;
    app_.window_event("other", event);
  }
  shell::WindowEvent focus;
  focus.kind = shell::WindowEventKind::Focused;
  focus.focused = true;
  app_.window_event("other", focus);
  // A close request on a window that is not main is not refused, so that window goes away.
  app_.close_requested("other");

  EXPECT_FALSE(app_.window_state("other")) << "its close was not refused";
  EXPECT_FALSE(last_foreground_check());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(std::filesystem::exists(geometry_file()));
  // None of the events sent to the other window touched the main one.
  EXPECT_TRUE(main_visible());
}

// "Quit" from the status-bar menu: the exit request saves the geometry and
// stops the local server, the final exit finds nothing more to stop.
TEST_F(Entry, QuitSavesGeometryStopsTheServerAndExitsWithZero) {
  start();
  const pid_t server = run_fake_server();
  // "quit" is the id of the status-bar menu item; its exit request goes through the fake shell's
  // queue, which the flush runs.
  app_.menu_event("quit");
  app_.flush();
  EXPECT_EQ(app_.exit_code(), 0);
  EXPECT_TRUE(std::filesystem::exists(geometry_file()));
  EXPECT_FALSE(server_running());
  EXPECT_NE(::kill(server, 0), 0) << "the server process was ended and reaped";
}

TEST_F(Entry, FinalExitAloneStopsTheServerWithoutSaving) {
  start();
  run_fake_server();
  shell::RunEvent exit_event;
  exit_event.kind = shell::RunEventKind::Exit;
  // Only the final exit event, with no exit request before it: the server is stopped by the time
  // run_event returns, yet no geometry is written.
  app_.run_event(exit_event);
  EXPECT_FALSE(server_running());
  EXPECT_FALSE(std::filesystem::exists(geometry_file()));
}

TEST_F(Entry, ReadyRunEventChangesNothing) {
  start();
  // The call log is cleared, so any call the Ready event made would be the only entry left.
  app_.clear_calls();
  shell::RunEvent ready;
  ready.kind = shell::RunEventKind::Ready;
  app_.run_event(ready);
  app_.flush();
  EXPECT_TRUE(app_.calls().empty());
}

TEST_F(Entry, SecondLaunchIsLoggedAndBringsTheWindowForward) {
  start();
  // The window is hidden first, so its visibility afterwards can only come from the second launch.
  app_.update_window("main", [](shell::fake::FakeWindowState& w) { w.visible = false; });
  std::vector<std::string> records;
  {
    quillet_test::LogCapture log(TARGET);
    // From a thread of its own, as the single-instance listener calls it.
    std::thread([&] { on_second_instance(app_, {"/opt/Quillet/Quillet", "--x"}, "/home"); }).join();
    records = log.messages(logging::Level::Info);
  }
  // The flush runs the work the call left for the shell before visibility is checked.
  app_.flush();
  EXPECT_EQ(records, std::vector<std::string>{"second Quillet instance requested; focusing existing window"});
  EXPECT_TRUE(main_visible());
}

// --- commands ---------------------------------------------------------------

struct CommandCase {
  std::string command;
  bool ok;
  json::Json value;
};

class EntryCommands : public Entry {
 protected:
  void SetUp() override { start(); }

  // page_call invokes the command as the page loaded in "main" would; a missing answer stops that
  // case.
  void expect_answers(const std::vector<CommandCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      auto answer = app_.page_call("main", c.command);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->ok, c.ok);
      EXPECT_EQ(answer->value, c.value);
    }
  }
};

// The fixture keeps BOOTING set, so apply_pending_update reports busy and launcher_retry finds a
// boot already running.
TEST_F(EntryCommands, LauncherPageGetsEveryAnswer) {
  const json::Json ota = bundle_manager::ota_status();
  ASSERT_TRUE(ota.contains("manifestUrl"));
  expect_answers({
      {"launcher_status", true, startup::to_json(startup::launcher_status())},
      {"ota_status", true, ota},
      {"pending_update", true, nullptr},
      {"app_update_ready", true, nullptr},
      {"restart_to_update", false, "No app update is waiting."},
      {"apply_pending_update", false, "Quillet is busy. Try again in a moment."},
      {"launcher_retry", true, nullptr},
  });
  // The retry found a boot running and started nothing.
  EXPECT_TRUE(startup::BOOTING.load());
  // No status events at all shows the retry did not start a second boot.
  EXPECT_TRUE(statuses().empty());

  startup::BOOTING = false;
  // With no boot running, the same command now fails because nothing is pending, and it still
  // starts no boot.
  expect_answers({{"apply_pending_update", false, "No update is ready to refresh."}});
  EXPECT_FALSE(startup::BOOTING.load());
}

// Two bundle directories are written with an empty server.js, active points at 1.0.0 and pending
// at 2.0.0, and the app updater is given a ready version, so each answer can be traced to its
// source.
TEST_F(EntryCommands, AnswersCarryTheStoresAndUpdatersValues) {
  for (const char* version : {"1.0.0", "2.0.0"}) {
    const auto dir = *bundle_manager::bundles_root() / (std::string("v") + version);
    quillet_test::write_file(dir / "server.js", "");
  }
  const auto root = *bundle_manager::bundles_root();
  ASSERT_TRUE(bundle_manager::set_active({"1.0.0", root / "v1.0.0"}).ok());
  ASSERT_TRUE(bundle_manager::set_pending({"2.0.0", root / "v2.0.0"}).ok());
  {
    std::lock_guard lock(app_updater::READY.mutex);
    app_updater::READY.version = "1.0.4";
  }
  auto ota = app_.page_call("main", "ota_status");
  ASSERT_TRUE(ota);
  EXPECT_EQ(ota->value["activeVersion"], "1.0.0");
  EXPECT_EQ(ota->value["pendingVersion"], "2.0.0");
  expect_answers({
      {"pending_update", true, "2.0.0"},
      {"app_update_ready", true, "1.0.4"},
  });
  // READY is shared by the whole process, so it is cleared to keep later tests from seeing a ready
  // app update.
  std::lock_guard lock(app_updater::READY.mutex);
  app_updater::READY.version.reset();
}

TEST_F(EntryCommands, ServedPagesGetOnlyTheUpdateCommands) {
  // A page served from the local server's address is held to the ACL: launcher commands are
  // refused by name, while the two update queries still answer.
  app_.load_page("main", "http://127.0.0.1:47291/");
  expect_answers({
      {"launcher_status", false, "Command launcher_status not allowed by ACL"},
      {"launcher_retry", false, "Command launcher_retry not allowed by ACL"},
      {"pending_update", true, nullptr},
      {"app_update_ready", true, nullptr},
  });
}

TEST_F(EntryCommands, OnlyTheSevenExactNamesAreHandled) {
  // Near misses by case, a letter, a trailing space, a hyphen, a plural, a shorter name, the empty
  // name and a plugin command must all be declined.
  for (std::string name : {"Launcher_status", "launcher_statu", "launcher_status ", "ota-status", "pending_updates",
                           "restart", "", "plugin:event|listen"}) {
    SCOPED_TRACE(name);
    bool answered = false;
    shell::Invoke invoke;
    invoke.command = name;
    invoke.app = &app_;
    invoke.respond = [&](const shell::CallAnswer&) { answered = true; };
    // A declined name returns false and never calls respond.
    EXPECT_FALSE(handle_command(invoke));
    EXPECT_FALSE(answered);
  }
  bool answered = false;
  shell::Invoke invoke;
  invoke.command = "pending_update";
  invoke.app = &app_;
  // The flag is set only when the answer is ok with a null value, as pending_update gives when
  // nothing is pending.
  invoke.respond = [&](const shell::CallAnswer& a) { answered = a.ok && a.value.is_null(); };
  EXPECT_TRUE(handle_command(invoke));
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace quillet_entry_test
