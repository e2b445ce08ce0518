// The main window on the fake shell: building it, bringing it forward,
// reloading and navigating it, and saving its geometry now or debounced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/os_error.hpp"
#include "windows_fixture.hpp"

namespace quillet_test {
namespace {

using shell::PhysicalPosition;
using shell::PhysicalSize;
using Calls = std::vector<std::string>;

// A saved size below the 960 x 640 minimum, so loading raises it.
const char* const SAVED_500_300 = R"({"width": 500, "height": 300, "x": 10, "y": 10})";

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Notifications of downloads go nowhere in these tests.
using MainWindow = FreshDataDir;

TEST_F(MainWindow, WithoutSavedGeometryOpensCentredAtTheDefaultSize) {
  WindowShell s;
  s.fake->on_main([&] { EXPECT_TRUE(windows::open_main_window(*s.fake, "index.html").ok()); });
  s.fake->flush();
  // Without a geometry file the window is built centred at the default size, so the log holds no
  // size or position calls, only build, show and focus.
  EXPECT_EQ(s.fake->calls(), (Calls{"build_window main", "show main", "set_focus main"}));

  auto w = s.main();
  ASSERT_TRUE(w);
  const shell::WindowConfig& c = w->config;
  EXPECT_EQ(c.title, "Quillet");
  EXPECT_EQ(c.url, "index.html");
  EXPECT_EQ(c.inner_size, (shell::LogicalSize{1280, 840}));
  EXPECT_EQ(c.min_inner_size, (shell::LogicalSize{960, 640}));
  EXPECT_TRUE(c.resizable);
  EXPECT_TRUE(c.decorated);
  EXPECT_TRUE(c.center);
  EXPECT_FALSE(c.position);
  EXPECT_EQ(c.title_bar_style, shell::TitleBarStyle::Overlay);
  EXPECT_TRUE(c.hidden_title);
  EXPECT_EQ(c.window_buttons_inset, (shell::LogicalPosition{13, 19}));
  EXPECT_TRUE(c.accept_first_mouse);
  EXPECT_TRUE(c.on_download);
  // The exact script text is pinned, platform and title-bar values included.
  EXPECT_EQ(c.initialization_scripts,
            (Calls{"window.__QUILLET_SHELL__ = Object.freeze({ platform: 'linux', titleBar: 'overlay' });"}));
  EXPECT_TRUE(contains(w->scripts, windows::PAGE_GLOBAL_SCRIPT));

  // The fake centres in the 1920 x 1055 work area below its 25 px bar.
  EXPECT_EQ(w->inner_size, (PhysicalSize{1280, 840}));
  // x = (1920 - 1280) / 2 = 320 and y = 25 + (1055 - 840) / 2 = 132.5, which lands on 132 in whole
  // pixels.
  EXPECT_EQ(w->outer_position, (PhysicalPosition{320, 132}));
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_TRUE(w->url.ends_with("/index.html")) << w->url;
  EXPECT_FALSE(std::filesystem::exists(geometry_file())) << "opening saves nothing";
}

TEST_F(MainWindow, SavedGeometryIsRaisedToTheMinimumAndMovedOntoTheWorkArea) {
  save_geometry_text(SAVED_500_300);
  WindowShell s;
  s.fake->on_main([&] { EXPECT_TRUE(windows::open_main_window(*s.fake, "index.html").ok()); });
  s.fake->flush();
  // Built at the saved place, then moved below the 25 px bar before it shows.
  EXPECT_EQ(s.fake->calls(), (Calls{"build_window main", "set_inner_size main 960x640", "set_outer_position main 10,25",
                                    "show main", "set_focus main"}));
  auto w = s.main();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->config.inner_size, (shell::LogicalSize{960, 640}));
  // The config still carries the saved position (10, 10), while the size is already raised. Only
  // the later set_outer_position moves the window down to y = 25, the top of the work area.
  EXPECT_EQ(w->config.position, (shell::LogicalPosition{10, 10}));
  EXPECT_FALSE(w->config.center);
  EXPECT_EQ(w->inner_size, (PhysicalSize{960, 640}));
  EXPECT_EQ(w->outer_position, (PhysicalPosition{10, 25}));
  // RESTORING is cleared once opening is done, so moves made after it are saved again.
  EXPECT_FALSE(windows::RESTORING.load());
}

TEST_F(MainWindow, SavedPositionOnAMonitorThatIsGoneLandsOnTheFirstMonitor) {
  shell::Monitor laptop = monitor(0, 0, 2880, 1800, 2.0);
  laptop.work_area_position = {0, 50};
  laptop.work_area_size = {2880, 1750};
  shell::fake::FakeOptions options;
  options.monitors = {laptop};
  options.scale_factor = 2.0;
  save_geometry_text("[1280, 840, 3000, 100]");
  WindowShell s(options);
  s.open();
  auto w = s.main();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->inner_size, (PhysicalSize{2560, 1680}));
  // The logical work area is 1440 x 875 at (0, 25). x 3000 clamps to 1440 - 1280 = 160, and y 100
  // + 840 > 900 clamps to 60. At scale 2 that becomes (320, 120), and the size becomes 2560 x
  // 1680.
  EXPECT_EQ(w->outer_position, (PhysicalPosition{320, 120})) << "(160, 60) logical";
}

TEST_F(MainWindow, OpeningAgainChangesNothing) {
  WindowShell s;
  s.open("index.html");
  s.fake->on_main([&] { EXPECT_TRUE(windows::open_main_window(*s.fake, "http://127.0.0.1:47291/").ok()); });
  s.fake->flush();
  // A second open while the window exists issues no calls and keeps the first URL; the new address
  // is ignored.
  EXPECT_EQ(s.fake->calls(), Calls{});
  EXPECT_TRUE(s.main()->url.ends_with("/index.html"));
}

TEST_F(MainWindow, ABuildFailureIsReturnedAndLoggedOnlyByShow) {
  WindowShell s;
  ProxyApp app(*s.fake);
  app.build_error = "no display";
  LogCapture log(launcher_targets());
  // open_main_window returns the build error with context added and logs nothing; show_main_window
  // logs it as an error.
  auto opened = windows::open_main_window(app, "index.html");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().text, "create main window: no display");
  EXPECT_EQ(log.lines(), Calls{});

  windows::show_main_window(app);
  EXPECT_EQ(log.lines(), (Calls{"ERROR failed to open main window: create main window: no display"}));
  EXPECT_FALSE(s.main());
}

TEST_F(MainWindow, DownloadsOfItsPagesGoThroughTheDownloadHandler) {
  WindowShell s;
  s.open();
  LogCapture log(launcher_targets());
  const auto dest = s.fake->download("main", "https://example.test/files/report.pdf", "report.pdf", true, "pdf");
  // The fake download returns the destination path. The fake body found in that file shows the
  // request was allowed, and two info lines log the start and the finish.
  EXPECT_EQ(read_file(dest), "pdf") << "the request was allowed";
  EXPECT_EQ(log.lines(), (Calls{"INFO download → " + dest.string(), "INFO download finished: report.pdf"}));
}

// show_main_window on an existing window: the geometry is restored only for a
// hidden or minimised window whose current geometry is not usable.
TEST_F(MainWindow, ShowRestoresTheSavedGeometryOnlyWhenHiddenOrMinimisedAndUnusable) {
  struct Case {
    bool visible;
    bool minimized;
    bool usable;
    bool restores;
  };
  // Fields are visible, minimized, usable, restores. restores is true exactly when the window is
  // hidden or minimised and its size is unusable; e.g. a visible, minimised window at 400 x 300
  // restores, while at 1000 x 700 it does not.
  const Case cases[] = {
      {true, false, false, false}, {true, true, true, false},   {true, true, false, true},
      {false, false, true, false}, {false, false, false, true}, {false, true, false, true},
  };
  save_geometry_text("[1400, 900, 100, 50]");
  WindowShell s;
  s.open();
  for (const auto& c : cases) {
    // 400 x 300 is below the 960 x 640 minimum; 1000 x 700 is above it.
    const PhysicalSize size = c.usable ? PhysicalSize{1000, 700} : PhysicalSize{400, 300};
    s.fake->update_window("main", [&](shell::fake::FakeWindowState& w) {
      w.visible = c.visible;
      w.minimized = c.minimized;
      w.focused = false;
      w.inner_size = size;
      w.outer_position = {7, 8};
    });
    s.fake->clear_calls();
    windows::show_main_window(*s.fake);  // off the main thread, as the second-launch callback
    s.fake->flush();

    Calls expected;
    if (c.restores) expected = {"set_inner_size main 1400x900", "set_outer_position main 100,50"};
    // In every row the window is unminimised, shown, the app shown and the window focused, in that
    // order, after any restore calls.
    for (const char* call : {"unminimize main", "show main", "show_app", "set_focus main"}) expected.push_back(call);
    const std::string what = "visible=" + std::to_string(c.visible) + " minimized=" + std::to_string(c.minimized) +
                             " usable=" + std::to_string(c.usable);
    EXPECT_EQ(s.fake->calls(), expected) << what;
    auto w = s.main();
    EXPECT_TRUE(w->visible && !w->minimized && w->focused) << what;
    EXPECT_EQ(w->inner_size, (c.restores ? PhysicalSize{1400, 900} : size)) << what;
    EXPECT_EQ(w->outer_position, (c.restores ? PhysicalPosition{100, 50} : PhysicalPosition{7, 8})) << what;
  }
}

TEST_F(MainWindow, ShowWorksFromTheMainThreadToo) {
  WindowShell s;
  s.open();
  s.fake->update_window("main", [](shell::fake::FakeWindowState& w) { w.visible = false; });
  s.fake->clear_calls();
  s.fake->on_main([&] { windows::show_main_window(*s.fake); });
  // From the main thread the calls are made before on_main returns, so no flush is needed before
  // reading them.
  EXPECT_EQ(s.fake->calls(), (Calls{"unminimize main", "show main", "show_app", "set_focus main"}));
  EXPECT_TRUE(s.main()->visible);
}

TEST_F(MainWindow, ShowRebuildsAWindowThatIsGoneOnTheLauncherPage) {
  WindowShell s;
  s.open("http://127.0.0.1:47291/");
  // After the close, show builds a new window at index.html rather than the launcher address it
  // had. It applies the geometry saved after the close, with the same call order as a first open.
  s.fake->close_requested("main");  // nothing refuses it here, so the window is destroyed
  ASSERT_FALSE(s.main());
  save_geometry_text("[1000, 700, 40, 60]");
  s.fake->clear_calls();

  std::thread([&] { windows::show_main_window(*s.fake); }).join();
  s.fake->flush();
  auto w = s.main();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->url.ends_with("/index.html")) << w->url;
  EXPECT_EQ(w->config.url, "index.html");
  EXPECT_EQ(w->inner_size, (PhysicalSize{1000, 700}));
  EXPECT_EQ(w->outer_position, (PhysicalPosition{40, 60}));
  EXPECT_TRUE(w->visible && w->focused);
  EXPECT_EQ(s.fake->calls(), (Calls{"build_window main", "set_inner_size main 1000x700",
                                    "set_outer_position main 40,60", "show main", "set_focus main"}));
}

TEST_F(MainWindow, FailedQueriesCountAsHiddenAndBringTheSavedGeometryBack) {
  save_geometry_text("[1000, 700, 40, 60]");
  WindowShell s;
  s.open();
  ProxyApp app(*s.fake);
  // The proxy hands out the handle of the window that close_requested then destroys, so every
  // query fails. show treats that as hidden and unusable, and restores the saved geometry before
  // showing.
  app.window_override = s.fake->get_window("main");
  s.fake->close_requested("main");  // every query of the kept handle now fails
  s.fake->clear_calls();
  windows::show_main_window(app);
  s.fake->flush();
  EXPECT_EQ(s.fake->calls(), (Calls{"set_inner_size main 1000x700", "set_outer_position main 40,60", "unminimize main",
                                    "show main", "show_app", "set_focus main"}));
}

TEST_F(MainWindow, ReloadAndNavigateNeedTheWindow) {
  WindowShell s;
  auto reloaded = windows::reload_main_window(*s.fake);
  auto navigated = windows::navigate_main_window(*s.fake, "http://127.0.0.1:47291/");
  ASSERT_FALSE(reloaded.ok());
  ASSERT_FALSE(navigated.ok());
  EXPECT_EQ(reloaded.error().text, "main window is not open");
  // With no window open, both calls fail before reaching the shell.
  EXPECT_EQ(navigated.error().text, "main window is not open");
}

TEST_F(MainWindow, ReloadEvaluatesAReloadAndNavigateLoadsTheAddress) {
  WindowShell s;
  s.open();
  EXPECT_TRUE(windows::navigate_main_window(*s.fake, "http://127.0.0.1:47291/").ok());
  EXPECT_TRUE(windows::reload_main_window(*s.fake).ok());
  s.fake->flush();
  // navigate loads the address in the window, while reload evaluates window.location.reload() in
  // the page.
  EXPECT_EQ(s.fake->calls(), (Calls{"navigate main http://127.0.0.1:47291/", "eval main window.location.reload()"}));
  auto w = s.main();
  EXPECT_EQ(w->url, "http://127.0.0.1:47291/");
  EXPECT_EQ(w->evaluated, Calls{"window.location.reload()"});
  EXPECT_TRUE(contains(w->scripts, windows::PAGE_GLOBAL_SCRIPT)) << "served pages get the page global as well";
}

TEST_F(MainWindow, ReloadAndNavigateReportTheShellsError) {
  WindowShell s;
  s.open();
  ProxyApp app(*s.fake);
  // The proxy keeps a handle to the window that is closed next, so both calls reach the shell and
  // return its error, prefixed with the action.
  app.window_override = s.fake->get_window("main");
  s.fake->close_requested("main");
  // On the main thread the shell answers a change at once.
  s.fake->on_main([&] {
    auto reloaded = windows::reload_main_window(app);
    auto navigated = windows::navigate_main_window(app, "http://127.0.0.1:47291/");
    ASSERT_FALSE(reloaded.ok());
    ASSERT_FALSE(navigated.ok());
    EXPECT_EQ(reloaded.error().text, "reload main window: window not found");
    EXPECT_EQ(navigated.error().text, "navigate main window: window not found");
  });
}

// --- saving the geometry ---------------------------------------------------

TEST_F(MainWindow, SaveWritesTheLogicalGeometry) {
  WindowShell s;
  s.open();
  // Physical 2560 x 1680 at (640, -360) with scale 2 is saved as logical 1280 x 840 at (320,
  // -180).
  s.set_window({2560, 1680}, {640, -360}, 2.0);
  LogCapture log(launcher_targets());
  windows::save_main_window_geometry(*s.fake);
  EXPECT_EQ(read_file(geometry_file()),
            "{\n  \"width\": 1280.0,\n  \"height\": 840.0,\n  \"x\": 320.0,\n  \"y\": -180.0\n}\n");
  EXPECT_EQ(log.lines(), Calls{});
  EXPECT_EQ(windows::load_window_geometry(), (windows::WindowGeometry{1280, 840, 320, -180}));
}

// Where the desktop tells no window positions (Wayland), a position is neither
// read nor applied: the file gets the window's size and keeps the place an
// X11 session saved; without one, the place an X11 session gives a new window.
shell::fake::FakeOptions without_positions() {
  shell::fake::FakeOptions options;
  options.window_positions = false;
  return options;
}

TEST_F(MainWindow, WithoutPositionsOnlyTheSizeIsAppliedAndSavedAndTheSavedPlaceStays) {
  save_geometry_text("[1400, 900, 100, 50]");
  WindowShell s(without_positions());
  s.fake->on_main([&] { EXPECT_TRUE(windows::open_main_window(*s.fake, "index.html").ok()); });
  s.fake->flush();
  EXPECT_EQ(s.fake->calls(),
            (Calls{"build_window main", "set_inner_size main 1400x900", "show main", "set_focus main"}));

  auto window = s.fake->get_window("main");
  ASSERT_TRUE(window);
  EXPECT_EQ(*window->outer_position(), std::nullopt);
  s.set_window({2400, 1500}, {26, 23}, 2.0);
  // The fake reports no position, so only the size is read: 2400 x 1500 at scale 2 gives 1200 x
  // 750. The save keeps x = 100, y = 50 from the file.
  EXPECT_EQ(windows::read_geometry(*window), (windows::CurrentGeometry{1200, 750, std::nullopt}));
  windows::save_main_window_geometry(*s.fake);
  EXPECT_EQ(windows::load_window_geometry(), (windows::WindowGeometry{1200, 750, 100, 50}));

  // Brought back hidden at an unusable size: the saved size, no place.
  s.set_window({800, 600}, {0, 0});
  s.fake->update_window("main", [](shell::fake::FakeWindowState& w) { w.visible = false; });
  s.fake->clear_calls();
  windows::show_main_window(*s.fake);
  s.fake->flush();
  // Restoring applies the saved size but issues no position call.
  EXPECT_EQ(s.fake->calls(),
            (Calls{"set_inner_size main 1200x750", "unminimize main", "show main", "show_app", "set_focus main"}));
}

TEST_F(MainWindow, WithoutPositionsOrASavedPlaceTheWindowIsSavedCentredOnItsMonitor) {
  WindowShell s(without_positions());
  s.open();
  s.set_window({1280, 840}, {26, 23});
  // With no saved place, the centre of the work area is saved: x = (1920 - 1280) / 2 = 320 and y =
  // 25 + (1055 - 840) / 2 = 132.5.
  windows::save_main_window_geometry(*s.fake);
  // In the fake's 1920 x 1055 work area below its 25 px bar.
  EXPECT_EQ(windows::load_window_geometry(), (windows::WindowGeometry{1280, 840, 320, 132.5}));

  std::filesystem::remove(geometry_file());
  // With no monitors there is no work area to centre in, so nothing is written.
  s.fake->set_monitors({});
  windows::save_main_window_geometry(*s.fake);
  EXPECT_FALSE(std::filesystem::exists(geometry_file())) << "no monitor, no made-up place";
}

TEST_F(MainWindow, AnUnusableGeometryOrNoWindowWritesNothing) {
  WindowShell s;
  LogCapture log(launcher_targets());
  windows::save_main_window_geometry(*s.fake);
  EXPECT_FALSE(std::filesystem::exists(geometry_file())) << "no window";

  save_geometry_text("[1400, 900, 100, 50]");
  s.open();
  s.set_window({958, 900}, {0, 0});
  // A save at an unusable size (958 wide) still advances SAVE_GEN by one, which cancels any
  // scheduled save, but it leaves the old file untouched.
  const auto before = windows::SAVE_GEN.load();
  windows::save_main_window_geometry(*s.fake);
  EXPECT_EQ(windows::SAVE_GEN.load(), before + 1);
  EXPECT_EQ(read_file(geometry_file()), "[1400, 900, 100, 50]") << "the previous file stays";
  EXPECT_EQ(log.lines(), Calls{});
}

TEST_F(MainWindow, SaveFailuresAreLoggedAsWarnings) {
  WindowShell s;
  s.open();
  LogCapture log(launcher_targets());

  // The geometry file's place is taken by a folder.
  std::filesystem::create_directories(geometry_file());
  windows::save_main_window_geometry(*s.fake);

  // The data folder cannot be created below a file.
  const std::filesystem::path blocked = home() / "blocked";
  write_file(blocked, "");
  ::setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
  windows::save_main_window_geometry(*s.fake);

  EXPECT_EQ(log.lines(),
            (Calls{"WARN failed to save window geometry: " + quillet_lib::os_error_text(EISDIR),
                   "WARN failed to save window geometry: create data dir: " + quillet_lib::os_error_text(ENOTDIR)}));
}

TEST_F(MainWindow, NothingIsSavedOrScheduledWhileRestoring) {
  WindowShell s;
  s.open();
  // Setting RESTORING by hand stands in for a restore in progress. It is cleared at the end
  // because it is process-wide and would suppress saves in later tests.
  windows::RESTORING.store(true);
  const auto before = windows::SAVE_GEN.load();
  windows::save_main_window_geometry(*s.fake);
  EXPECT_EQ(windows::SAVE_GEN.load(), before + 1) << "a direct save still cancels scheduled ones";
  windows::schedule_save_main_window_geometry(*s.fake);
  EXPECT_EQ(windows::SAVE_GEN.load(), before + 1) << "a schedule during a restore does not count";
  EXPECT_EQ(windows::scheduled_saves_running(), 0u);
  windows::RESTORING.store(false);
  EXPECT_FALSE(std::filesystem::exists(geometry_file()));
}

TEST_F(MainWindow, ABurstOfMovesWritesOnceWithTheLastGeometry) {
  WindowShell s({}, /*wire_events=*/true);
  s.open();
  s.settle();
  WriteCounter writes;
  auto window = s.fake->get_window("main");
  // Three moves in a row are coalesced into one write with the last position, x = 300; a later
  // resize starts a new scheduled save and a second write.
  for (double x : {100.0, 200.0, 300.0}) {
    ASSERT_TRUE(window->set_outer_position({x, 70}).ok());  // each move is one window event
  }
  s.settle();
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(windows::load_window_geometry(), (windows::WindowGeometry{1280, 840, 300, 70}));

  ASSERT_TRUE(window->set_inner_size({1100, 800}).ok());
  s.settle();
  EXPECT_EQ(writes.count(), 2) << "a later resize writes again";
  EXPECT_EQ(windows::load_window_geometry(), (windows::WindowGeometry{1100, 800, 300, 70}));
}

// The threads of this process, as the kernel lists them.
std::size_t live_threads() {
  std::size_t n = 0;
  // Counts the entries of /proc/self/task, one per thread, so this check runs only where that
  // Linux directory exists.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(MainWindow, ADragOfManyMovesWaitsOnOneTimerWithoutThreadsAndWritesOnce) {
  WindowShell s({}, /*wire_events=*/true);
  s.open();
  s.settle();
  WriteCounter writes;
  const std::size_t threads_before = live_threads();
  std::size_t most_timers = 0;
  std::size_t most_threads = threads_before;
  // All 200 moves are sent inside one main-thread call, so no timer callback can run in between.
  // At every step at most one timer is pending and the thread count does not grow, so the debounce
  // keeps a single timer rather than a waiting thread.
  s.fake->on_main([&] {
    for (int i = 1; i <= 200; ++i) {
      shell::WindowEvent moved;
      moved.kind = shell::WindowEventKind::Moved;
      moved.position = {i, 70};
      s.fake->update_window("main", [&](shell::fake::FakeWindowState& w) { w.outer_position = {i, 70}; });
      (void)s.fake->window_event("main", moved);
      most_timers = std::max(most_timers, s.fake->pending_timers());
      most_threads = std::max(most_threads, live_threads());
    }
  });
  EXPECT_EQ(most_timers, 1u);
  EXPECT_EQ(most_threads, threads_before) << "no thread waits for the save";
  // One scheduled save is outstanding until settle, after which it writes once with the last
  // position, x = 200.
  EXPECT_EQ(windows::scheduled_saves_running(), 1u);
  s.settle();
  EXPECT_EQ(s.fake->pending_timers(), 0u);
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(windows::load_window_geometry(), (windows::WindowGeometry{1280, 840, 200, 70}));
}

TEST_F(MainWindow, ACloseRequestSavesAtOnceAndCancelsTheScheduledSave) {
  WindowShell s({}, /*wire_events=*/true);
  s.open();
  s.settle();
  WriteCounter writes;
  s.set_window({1000, 700}, {50, 60});
  // A save is scheduled first. The close request then writes 1000 x 700 at once and advances the
  // generation, so the scheduled save later writes nothing; the window is only hidden.
  windows::schedule_save_main_window_geometry(*s.fake);
  s.fake->close_requested("main");
  EXPECT_EQ(writes.count(), 1) << "written during the close request";
  EXPECT_FALSE(s.main()->visible) << "hidden, not destroyed";

  s.set_window({1200, 800}, {0, 30});  // must not reach the file
  s.settle();
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(windows::load_window_geometry(), (windows::WindowGeometry{1000, 700, 50, 60}));
}

}  // namespace
}  // namespace quillet_test
