// The status-bar icon on the fake shell: what it is built with, the two
// refreshes, and which menu and icon events bring the main window forward or
// end the application.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/test_util.hpp"
#include "tray/tray.hpp"

using namespace quillet_lib;
using shell::fake::FakeShell;

namespace {

// Builds a fresh context from the compiled-in assets; a failed build is recorded as a test failure
// before its value is taken.
AppContext context() {
  auto ctx = run_inner(build_embedded_assets());
  EXPECT_TRUE(ctx.ok());
  return std::move(ctx).value();
}

// Keeps only the shell calls that name the tray id, in the order they were made, so other shell
// activity cannot disturb the exact comparisons below.
std::vector<std::string> tray_calls(FakeShell& app) {
  std::vector<std::string> out;
  for (auto& c : app.calls()) {
    if (c.find(tray::TRAY_ID) != std::string::npos) out.push_back(c);
  }
  return out;
}

// The three calls one refresh makes, in this order; a successful install is expected to produce
// this sequence twice.
const std::vector<std::string> REFRESH = {"set_icon quillet-tray 32x32", "set_icon_as_template quillet-tray false",
                                          "set_visible quillet-tray true"};

class Tray : public ::testing::Test {
 protected:
  // Each test gets its own shell, built with a default builder and a newly built context, so no
  // tray or window state carries over between tests.
  Tray() : app_(shell::Builder{}, context()) {}

  // Installs the icon on the main thread, as the setup step does.
  Result<std::shared_ptr<shell::TrayIcon>> install() {
    // The result is read straight after on_main returns, so the lambda must already have run by
    // then.
    std::optional<Result<std::shared_ptr<shell::TrayIcon>>> out;
    app_.on_main([&] { out.emplace(tray::install_tray(app_)); });
    // Only a successful install arms refreshes, so only then does the destructor have refreshes to
    // wait for.
    if (out->ok()) installed_ = true;
    return std::move(*out);
  }

  // The refresh thread holds the shell; it must have finished before the
  // shell goes away.
  bool wait_for_refreshes() {
    // Each refresh ends with one "set_visible quillet-tray true", so two of them mean both
    // refreshes have run; the result tells whether that happened in time.
    return quillet_test::wait_until([&] {
      auto calls = tray_calls(app_);
      return std::count(calls.begin(), calls.end(), "set_visible quillet-tray true") >= 2;
    });
  }

  // Waits for both refreshes before the shell is destroyed, but only after a successful install,
  // because a failed install arms none and the wait could only time out.
  ~Tray() override {
    if (installed_) {
      EXPECT_TRUE(wait_for_refreshes());
    }
    app_.flush();
  }

  // A window that does not exist counts as not shown, so this is false both before the first
  // "open" and after the window is hidden.
  bool main_window_shown() {
    auto w = app_.window_state("main");
    return w && w->visible;
  }

  FakeShell app_;
  bool installed_ = false;
};

TEST_F(Tray, InstallBuildsTheIconWithItsMenuAndRefreshesItTwice) {
  auto icon = install();
  ASSERT_TRUE(icon.ok()) << icon.error();
  EXPECT_EQ((*icon)->id(), "quillet-tray");

  auto state = app_.tray_state("quillet-tray");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->tooltip, "Quillet");
  ASSERT_TRUE(state->icon);
  EXPECT_EQ(state->icon->width, 32u);
  EXPECT_EQ(state->icon->height, 32u);
  EXPECT_FALSE(state->icon_as_template);
  EXPECT_FALSE(state->menu_on_left_click);
  ASSERT_TRUE(state->menu);
  ASSERT_EQ(state->menu->items.size(), 2u);
  EXPECT_EQ(state->menu->items[0].id, "open");
  EXPECT_EQ(state->menu->items[0].text, "Open Quillet");
  EXPECT_TRUE(state->menu->items[0].enabled);
  EXPECT_EQ(state->menu->items[1].id, "quit");
  EXPECT_EQ(state->menu->items[1].text, "Quit");
  EXPECT_TRUE(state->menu->items[1].enabled);

  // Hidden before the first refresh: the refresh makes it visible again.
  ASSERT_TRUE((*icon)->set_visible(false).ok());
  ASSERT_TRUE(wait_for_refreshes());
  // The test's own hide comes before both refreshes, which shows that neither refresh runs inside
  // install_tray itself and that each refresh sets visibility again.
  std::vector<std::string> expected = {"build_tray_icon quillet-tray", "set_visible quillet-tray false"};
  expected.insert(expected.end(), REFRESH.begin(), REFRESH.end());
  expected.insert(expected.end(), REFRESH.begin(), REFRESH.end());
  EXPECT_EQ(tray_calls(app_), expected);
  EXPECT_TRUE(app_.tray_state("quillet-tray")->visible);
}

// Both refreshes are armed at installation, so the second is due 1.5 s after
// the first was handed over, not 1.5 s after a busy main thread got to it.
TEST_F(Tray, BothRefreshesAreTimedFromInstallation) {
  // No timers exist before install, and exactly two exist right after it returns, so the second
  // refresh is not armed by the first one running.
  ASSERT_EQ(app_.pending_timers(), 0u);
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(app_.pending_timers(), 2u);
}

TEST_F(Tray, InstallFailsWithTheShellsErrorWhenTheIconCannotBeBuilt) {
  ASSERT_TRUE(install().ok());
  app_.clear_calls();
  auto second = install();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "a status-bar icon with id `quillet-tray` already exists");
  // Nothing more was started for the failed install: only the first one's
  // two refreshes follow.
  ASSERT_TRUE(wait_for_refreshes());
  // After two refreshes are seen, the extra 300 ms gives a stray third refresh time to appear
  // before the count must be exactly two.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto calls = tray_calls(app_);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_visible quillet-tray true"), 2);
}

TEST_F(Tray, RefreshWithoutTheIconDoesNothing) {
  // Without an installed icon, a refresh makes no shell call at all.
  app_.on_main([&] { tray::refresh_icon(app_); });
  EXPECT_TRUE(app_.calls().empty());
}

struct MenuCase {
  std::string id;
  bool shows;
  bool exits;
};

TEST_F(Tray, MenuEventsByIdWholeAndCaseSensitive) {
  ASSERT_TRUE(install().ok());
  // Order matters because state persists across cases: every non-matching id comes first, then
  // "open" shows the window, and "quit" last, with the window still shown, sets exit code 0.
  const std::vector<MenuCase> cases = {
      {"Open", false, false}, {"open ", false, false}, {"QUIT", false, false}, {"quit-now", false, false},
      {"", false, false},     {"other", false, false}, {"open", true, false},  {"quit", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("menu id '" + c.id + "'");
    app_.menu_event(c.id);
    app_.flush();
    EXPECT_EQ(main_window_shown(), c.shows);
    // The exit code stays unset until "quit" arrives.
    EXPECT_EQ(app_.exit_code(), c.exits ? std::optional<int>(0) : std::nullopt);
  }
}

struct IconCase {
  const char* name;
  shell::TrayIconEventKind kind;
  shell::MouseButton button;
  shell::MouseButtonState state;
  bool shows;
};

TEST_F(Tray, OnlyTheLeftButtonComingUpBringsTheWindowForward) {
  using K = shell::TrayIconEventKind;
  using B = shell::MouseButton;
  using S = shell::MouseButtonState;
  ASSERT_TRUE(install().ok());
  // The one case that shows the window is last, because a window once shown stays shown for the
  // rest of the loop.
  const std::vector<IconCase> cases = {
      {"left press", K::Click, B::Left, S::Pressed, false},
      {"right release", K::Click, B::Right, S::Released, false},
      {"middle release", K::Click, B::Middle, S::Released, false},
      {"left double click", K::DoubleClick, B::Left, S::Released, false},
      {"enter", K::Enter, B::Left, S::Released, false},
      {"move", K::Move, B::Left, S::Released, false},
      {"leave", K::Leave, B::Left, S::Released, false},
      {"left release", K::Click, B::Left, S::Released, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::TrayIconEvent event;
    event.kind = c.kind;
    event.id = "quillet-tray";
    event.button = c.button;
    event.button_state = c.state;
    app_.tray_event(event);
    app_.flush();
    EXPECT_EQ(main_window_shown(), c.shows);
  }
}

TEST_F(Tray, LeftClickReopensAGoneWindowOnTheLauncherPageWithoutAMenu) {
  ASSERT_TRUE(install().ok());
  // Clearing the log makes the open_menu count cover only this click.
  app_.clear_calls();
  app_.tray_click("quillet-tray", shell::MouseButton::Left);
  app_.flush();
  auto w = app_.window_state("main");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  // The main window does not exist after install alone, so this click creates it and loads the
  // launcher page.
  EXPECT_EQ(w->url, "velko://localhost/index.html");
  auto calls = app_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open_menu quillet-tray"), 0);
}

TEST_F(Tray, RightClickOpensTheMenuAndChangesNothingElse) {
  ASSERT_TRUE(install().ok());
  app_.tray_click("quillet-tray", shell::MouseButton::Right);
  app_.flush();
  auto calls = app_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open_menu quillet-tray"), 1);
  // After a right click the main window still does not exist and no exit code is set: the menu
  // opens and nothing else happens.
  EXPECT_FALSE(app_.window_state("main"));
  EXPECT_FALSE(app_.exit_code());
}

TEST_F(Tray, OpenBringsAHiddenMinimisedWindowForward) {
  ASSERT_TRUE(install().ok());
  app_.menu_event("open");
  app_.flush();
  ASSERT_TRUE(main_window_shown());
  // Simulates the user hiding, minimising and defocusing the window, so a second "open" must undo
  // all three.
  app_.update_window("main", [](shell::fake::FakeWindowState& w) {
    w.visible = false;
    w.minimized = true;
    w.focused = false;
  });
  app_.menu_event("open");
  app_.flush();
  auto w = app_.window_state("main");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->focused);
}

// The compiled-in image is the package's 32 x 32 icon, byte for byte.
TEST(TrayIcon, EmbeddedImageIsThePackageIcon) {
  const std::string file = quillet_test::read_file(std::string(QUILLET_SOURCE_DIR) + "/icons/32x32.png");
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(tray::ICON_PNG.data()), tray::ICON_PNG.size()), file);
  // IHDR: 32 x 32, 8 bits per channel, colour type 6 (RGBA), not interlaced.
  ASSERT_GE(file.size(), 29u);
  EXPECT_EQ(file.substr(12, 4), "IHDR");
  EXPECT_EQ(file.substr(16, 8), std::string("\0\0\0\x20\0\0\0\x20", 8));
  EXPECT_EQ(file[24], 8);
  EXPECT_EQ(file[25], 6);
  EXPECT_EQ(file[28], 0);
}

}  // namespace
