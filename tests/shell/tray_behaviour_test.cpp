// Status-bar icons on both shells, the fake and GTK: building and looking up
// icons, changing them from any thread, clicks and menu choices routed to the
// right callbacks. A difference between the shells fails here. Last, what
// only GtkStatusIcon has: the desktop's signals turned into icon events.
#include <gtest/gtest.h>

#include <thread>

#include "backends.hpp"
#include "shell/png.hpp"
#include "shell/tray.hpp"

namespace quillet_lib::shell {
namespace {

using namespace testing_backends;

// Reads the icon file at icons/32x32.png under the source tree; several tests below rely on it
// decoding to 32x32 pixels.
std::string shipped_icon() {
  return quillet_test::read_file(std::filesystem::path(QUILLET_SOURCE_DIR) / "icons/32x32.png");
}

// The span views the string's own storage without copying, so it is valid only while the string
// lives. In `decode_png(bytes(shipped_icon()))` the temporary string lasts until the end of that
// full expression, which covers the call.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Fills exactly width*height*4 bytes, the size the build and set calls accept for RGBA. For
// example, blank(16, 24) is 1536 bytes. The width is widened to size_t before the multiply so
// large sizes cannot wrap in 32 bits.
Image blank(std::uint32_t width, std::uint32_t height) {
  return Image{std::vector<std::uint8_t>(std::size_t(width) * height * 4, 0x80), width, height};
}

// Turns an event into the text the tests compare against. The two tables are indexed by the enum's
// integer value, so their order has to follow the declaration order of the event kinds and the
// mouse buttons. Only clicks and double-clicks name a button, and only clicks name the press
// state. For example, a Click on "b" with Left and Released gives "click b left released", and an
// Enter on "a" gives just "enter a".
std::string describe(const TrayIconEvent& e) {
  static const char* kinds[] = {"click", "double-click", "enter", "move", "leave"};
  static const char* buttons[] = {"left", "right", "middle"};
  std::string out = std::string(kinds[int(e.kind)]) + " " + e.id;
  if (e.kind == TrayIconEventKind::Click || e.kind == TrayIconEventKind::DoubleClick) {
    out += std::string(" ") + buttons[int(e.button)];
  }
  if (e.kind == TrayIconEventKind::Click) {
    out += e.button_state == MouseButtonState::Pressed ? " pressed" : " released";
  }
  return out;
}

// Typed fixture: each test runs once per backend in Backends. Both callbacks append to `heard` in
// arrival order, so the tests can compare the exact sequence the shell delivered.
template <class B>
class Tray : public OnBackend<B> {
 protected:
  AppHandle& app() { return this->backend.app(); }

  // The shipped icon, a menu "Open Quillet", "Quit" and a disabled
  // "Check_Later"; callbacks record what they hear.
  TrayIconConfig config(const std::string& id, bool menu_on_left_click = false) {
    // Decodes through the application handle, the same path the app itself uses, so both backends
    // start from identical pixels.
    auto image = app().decode_png(bytes(shipped_icon()));
    EXPECT_TRUE(image.ok());
    auto open = menu_item("open", "Open Quillet", true);
    auto quit = menu_item("quit", "Quit", true);
    auto later = menu_item("later", "Check_Later", false);
    auto menu = menu_with_items({*open, *quit, *later});
    EXPECT_TRUE(menu.ok());
    TrayIconConfig c;
    c.id = id;
    c.icon = *image;
    c.tooltip = "Quillet";
    c.menu = *menu;
    c.menu_on_left_click = menu_on_left_click;
    // `id` is captured by value so each icon's menu callback tags its lines with its own id.
    // `this` is captured too, so the fixture must outlive every icon it configures.
    c.on_menu_event = [this, id](AppHandle& app, const MenuEvent& e) {
      heard.push_back("menu " + id + " " + e.id);
      menu_apps.push_back(&app);
    };
    // The icon's id is kept apart from the event's id, so a test can check that the TrayIcon
    // handed to the callback is the one the event names.
    c.on_tray_icon_event = [this](TrayIcon& icon, const TrayIconEvent& e) {
      heard.push_back(describe(e));
      icon_ids.push_back(icon.id());
    };
    return c;
  }

  // Builds from a worker thread, as the launcher's modules may.
  Result<std::shared_ptr<TrayIcon>> build_elsewhere(TrayIconConfig config) {
    // Starts as an error, so if the worker never assigns a result the caller sees a failure rather
    // than an empty value.
    Result<std::shared_ptr<TrayIcon>> icon = err("not built");
    std::atomic<bool> done{false};
    // The lambda captures by reference. The join below happens before returning, which keeps
    // `icon`, `done` and `config` alive for as long as the worker uses them.
    std::thread worker([&] {
      icon = app().build_tray_icon(config);
      done = true;
    });
    while (!done) this->backend.pump();  // the main thread answers the worker
    worker.join();
    return icon;
  }

  // Callback output in delivery order: click descriptions and "menu <icon id> <item id>" lines.
  std::vector<std::string> heard;
  // The application each menu callback received; checked against the fixture's own application.
  std::vector<AppHandle*> menu_apps;
  // The id of the TrayIcon passed to each icon-event callback, in the same order as the matching
  // entries in `heard`.
  std::vector<std::string> icon_ids;
};

// Instantiates every TYPED_TEST below for each type in Backends, naming each run with BackendName.
TYPED_TEST_SUITE(Tray, Backends, BackendName);

TYPED_TEST(Tray, BuildKeepsEverythingGivenAndTheIconIsFoundByItsId) {
  auto config = this->config("quillet-tray");
  config.icon_as_template = true;
  auto icon = this->app().build_tray_icon(config);
  ASSERT_TRUE(icon.ok()) << icon.error();
  EXPECT_EQ((*icon)->id(), "quillet-tray");
  EXPECT_EQ(&(*icon)->app_handle(), &this->app());

  auto view = this->backend.tray("quillet-tray");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->tooltip, "Quillet");
  EXPECT_TRUE(view->visible);
  EXPECT_EQ(view->icon_width, 32u);
  EXPECT_EQ(view->icon_height, 32u);
  EXPECT_TRUE(view->icon_as_template);
  EXPECT_FALSE(view->menu_on_left_click);
  EXPECT_EQ(view->menu_texts, (std::vector<std::string>{"Open Quillet", "Quit", "Check_Later"}));
  EXPECT_EQ(view->menu_enabled, (std::vector<bool>{true, true, false}));

  auto found = this->app().tray_by_id("quillet-tray");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found.get(), icon->get());
  // Lookup is by exact id: a difference in letter case finds nothing.
  EXPECT_EQ(this->app().tray_by_id("Quillet-tray"), nullptr);
  EXPECT_EQ(this->app().tray_by_id("other"), nullptr);
}

TYPED_TEST(Tray, ASecondIconWithTheSameIdIsRefusedAndTheFirstStaysAsItWas) {
  ASSERT_TRUE(this->app().build_tray_icon(this->config("quillet-tray")).ok());
  auto again = this->config("quillet-tray");
  again.tooltip = "Other";
  auto second = this->app().build_tray_icon(again);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "a status-bar icon with id `quillet-tray` already exists");
  // The refused build must not overwrite the first icon: its tooltip is still "Quillet", not
  // "Other".
  EXPECT_EQ(this->backend.tray("quillet-tray")->tooltip, "Quillet");

  // An image whose pixels do not fit its size builds nothing.
  auto broken = this->config("second");
  broken.icon = Image{std::vector<std::uint8_t>(10, 0), 32, 32};
  auto refused = this->app().build_tray_icon(broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "the image's 10 bytes do not fill 32x32 RGBA pixels");
  // Nothing may be half-built: the id is unknown both to the lookup and to the backend's view.
  EXPECT_EQ(this->app().tray_by_id("second"), nullptr);
  EXPECT_FALSE(this->backend.tray("second"));
}

TYPED_TEST(Tray, BuildingFromAnotherThreadWaitsForTheMainThread) {
  auto icon = this->build_elsewhere(this->config("quillet-tray"));
  ASSERT_TRUE(icon.ok()) << icon.error();
  // Already there when the call returns, not merely queued.
  EXPECT_NE(this->app().tray_by_id("quillet-tray"), nullptr);
  EXPECT_TRUE(this->backend.tray("quillet-tray"));
}

TYPED_TEST(Tray, ImageTemplateFlagAndVisibilityChangeInTheOrderAsked) {
  auto icon = this->app().build_tray_icon(this->config("quillet-tray"));
  ASSERT_TRUE(icon.ok());
  this->backend.clear_calls();
  std::thread worker([&] {
    auto found = this->app().tray_by_id("quillet-tray");
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->set_visible(false).ok());
    EXPECT_TRUE(found->set_icon(blank(16, 24)).ok());
    EXPECT_TRUE(found->set_icon_as_template(true).ok());
  });
  worker.join();
  // Only backends that pump by hand can show the queued state; elsewhere the main loop may already
  // have applied the change.
  if constexpr (TypeParam::PUMPS_BY_HAND) {
    EXPECT_TRUE(this->backend.tray("quillet-tray")->visible);  // not yet: queued to the main thread
  }
  // Pumps repeatedly until the first queued change, the visibility change, has landed on the main
  // thread.
  ASSERT_TRUE(quillet_test::wait_until([&] {
    this->backend.pump();
    return !this->backend.tray("quillet-tray")->visible;
  }));
  // The icon and template changes were queued after the visibility change and may still be
  // waiting, so one more pump applies them before the view is read.
  this->backend.pump();
  auto view = this->backend.tray("quillet-tray");
  EXPECT_FALSE(view->visible);
  EXPECT_EQ(view->icon_width, 16u);
  EXPECT_EQ(view->icon_height, 24u);
  EXPECT_TRUE(view->icon_as_template);

  // What a refresh does: image, template off, visible, in this order.
  auto image = this->app().decode_png(bytes(shipped_icon()));
  ASSERT_TRUE(image.ok());
  // These calls run on the test thread, which is the main thread, so each one applies without
  // queueing.
  ASSERT_TRUE((*icon)->set_icon(*image).ok());
  ASSERT_TRUE((*icon)->set_icon_as_template(false).ok());
  ASSERT_TRUE((*icon)->set_visible(true).ok());
  if constexpr (TypeParam::PUMPS_BY_HAND) {
    EXPECT_TRUE(this->backend.tray("quillet-tray")->visible);  // on the main thread: at once
  }
  this->backend.pump();
  view = this->backend.tray("quillet-tray");
  EXPECT_TRUE(view->visible);
  EXPECT_FALSE(view->icon_as_template);
  EXPECT_EQ(view->icon_width, 32u);
  // Only the fake backend keeps a call log. The log shows the six changes in the order they were
  // asked, with worker and main-thread calls interleaved correctly, and image sizes written as
  // WxH.
  if constexpr (std::is_same_v<TypeParam, FakeBackend>) {
    EXPECT_EQ(this->backend.calls(),
              (std::vector<std::string>{"set_visible quillet-tray false", "set_icon quillet-tray 16x24",
                                        "set_icon_as_template quillet-tray true", "set_icon quillet-tray 32x32",
                                        "set_icon_as_template quillet-tray false", "set_visible quillet-tray true"}));
  }

  // A broken image is refused at once and changes nothing.
  const Status bad = (*icon)->set_icon(Image{std::vector<std::uint8_t>(3, 0), 1, 1});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "the image's 3 bytes do not fill 1x1 RGBA pixels");
  this->backend.pump();
  EXPECT_EQ(this->backend.tray("quillet-tray")->icon_width, 32u);
}

TYPED_TEST(Tray, IconEventsReachOnlyTheCallbackOfTheIconTheyName) {
  ASSERT_TRUE(this->app().build_tray_icon(this->config("a")).ok());
  ASSERT_TRUE(this->app().build_tray_icon(this->config("b")).ok());
  const std::vector<TrayIconEvent> events = {
      {TrayIconEventKind::Click, "b", MouseButton::Left, MouseButtonState::Released},
      {TrayIconEventKind::DoubleClick, "a", MouseButton::Middle, MouseButtonState::Released},
      {TrayIconEventKind::Enter, "a", MouseButton::Left, MouseButtonState::Released},
      {TrayIconEventKind::Move, "b", MouseButton::Left, MouseButtonState::Released},
      {TrayIconEventKind::Leave, "b", MouseButton::Left, MouseButtonState::Released},
      {TrayIconEventKind::Click, "nobody", MouseButton::Left, MouseButtonState::Released},
  };
  // Each event is fed to the core on the main thread, the way the shell delivers them. The event
  // for "nobody" matches no icon, so only five lines are heard.
  for (const auto& e : events) this->backend.on_main([&] { this->backend.core().on_tray_icon_event(e); });
  EXPECT_EQ(this->heard, (std::vector<std::string>{"click b left released", "double-click a middle", "enter a",
                                                   "move b", "leave b"}));
  // Enter, move and leave lines carry no button. Each line's icon id matches the id in its event,
  // so every event reached only the callback of the icon it names.
  EXPECT_EQ(this->icon_ids, (std::vector<std::string>{"b", "a", "a", "b", "b"}));
}

// Menu events are not filtered: every icon's menu callback hears every item id, even icon b, which
// has no menu, and even ids such as "Open" or "elsewhere" that no menu item has.
TYPED_TEST(Tray, EveryMenuEventReachesTheMenuCallbackOfEveryIconWithTheApplication) {
  ASSERT_TRUE(this->app().build_tray_icon(this->config("a")).ok());
  auto no_menu = this->config("b");
  no_menu.menu.reset();
  ASSERT_TRUE(this->app().build_tray_icon(no_menu).ok());
  for (const char* id : {"open", "quit", "Open", "elsewhere"}) {
    this->backend.on_main([&] { this->backend.core().on_menu_event(id); });
  }
  EXPECT_EQ(this->heard,
            (std::vector<std::string>{"menu a open", "menu b open", "menu a quit", "menu b quit", "menu a Open",
                                      "menu b Open", "menu a elsewhere", "menu b elsewhere"}));
  // Every menu callback is handed this fixture's own application handle.
  for (AppHandle* app : this->menu_apps) EXPECT_EQ(app, &this->app());
}

// Table of cases. A left click gives press and release unless the menu opens on left click and
// there is a menu; then only the press is heard and the menu opens. A right click opens the menu
// and drops the release when there is a menu. A middle click never opens the menu, even with the
// left-click flag set.
TYPED_TEST(Tray, AClickDeliversThePressThenTheMenuOrTheRelease) {
  struct Case {
    MouseButton button;
    bool menu_on_left_click;
    bool has_menu;
    std::vector<std::string> heard;  // "%" stands for the icon's id
    bool menu_opened;
  };
  const std::vector<Case> cases = {
      {MouseButton::Left, false, true, {"click % left pressed", "click % left released"}, false},
      {MouseButton::Left, true, true, {"click % left pressed"}, true},
      {MouseButton::Left, true, false, {"click % left pressed", "click % left released"}, false},
      {MouseButton::Right, false, true, {"click % right pressed"}, true},
      {MouseButton::Right, false, false, {"click % right pressed", "click % right released"}, false},
      {MouseButton::Middle, true, true, {"click % middle pressed", "click % middle released"}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Icons from earlier cases stay built and duplicate ids are refused, so each case gets a fresh
    // id: t0 through t5.
    const std::string id = "t" + std::to_string(i);
    auto config = this->config(id, c.menu_on_left_click);
    if (!c.has_menu) config.menu.reset();
    ASSERT_TRUE(this->app().build_tray_icon(config).ok());
    this->heard.clear();
    this->backend.click(id, c.button);
    std::vector<std::string> expected;
    // Replaces the first '%' with the case's id. For example, in case 1, "click % left pressed"
    // becomes "click t1 left pressed".
    for (auto h : c.heard) expected.push_back(h.replace(h.find('%'), 1, id));
    EXPECT_EQ(this->heard, expected) << int(c.button) << " " << c.menu_on_left_click;
    EXPECT_EQ(this->backend.menu_open(id), c.menu_opened) << int(c.button) << " " << c.menu_on_left_click;
    // Closes any menu this case opened, so none is left open going into the next case.
    this->backend.close_menus();
  }
}

// Shows that the shell does not hold a lock that a callback would block on: a callback may look up
// its own icon and build another while it runs.
TYPED_TEST(Tray, CallbacksMayLookUpAndBuildIconsWhileTheyRun) {
  std::shared_ptr<TrayIcon> seen;
  Result<std::shared_ptr<TrayIcon>> built = err("not built");
  auto config = this->config("a");
  config.on_tray_icon_event = [&](TrayIcon& icon, const TrayIconEvent&) {
    seen = icon.app_handle().tray_by_id("a");
    built = icon.app_handle().build_tray_icon(this->config("b"));
  };
  ASSERT_TRUE(this->app().build_tray_icon(config).ok());
  this->backend.on_main([&] {
    this->backend.core().on_tray_icon_event(
        {TrayIconEventKind::Click, "a", MouseButton::Left, MouseButtonState::Released});
  });
  EXPECT_NE(seen, nullptr);
  ASSERT_TRUE(built.ok()) << built.error();
  this->backend.on_main([&] { this->backend.core().on_menu_event("open"); });
  // The icon built inside the callback is registered at once: b's menu callback hears the next
  // menu event, right after a's.
  EXPECT_EQ(this->heard, (std::vector<std::string>{"menu a open", "menu b open"}));
}

// --- what only GtkStatusIcon has ---------------------------------------------------

class GtkStatusIconSignals : public OnBackend<GtkBackend> {
 protected:
  // A lighter configuration: a blank 32x32 image and a two-item menu. The callbacks check, as they
  // run, that they received the right application and the icon the event names.
  TrayIconConfig config(const std::string& id, bool menu_on_left_click = false) {
    TrayIconConfig c;
    c.id = id;
    c.icon = blank(32, 32);
    auto open = menu_item("open", "Open Quillet", true);
    auto quit = menu_item("quit", "Quit", true);
    c.menu = *menu_with_items({*open, *quit});
    c.menu_on_left_click = menu_on_left_click;
    c.on_menu_event = [this, id](AppHandle& app, const MenuEvent& e) {
      heard_.push_back("menu " + id + " " + e.id);
      EXPECT_EQ(&app, &backend.app());
    };
    c.on_tray_icon_event = [this](TrayIcon& icon, const TrayIconEvent& e) {
      heard_.push_back(describe(e));
      EXPECT_EQ(icon.id(), e.id);
    };
    return c;
  }
  // Forwards to the backend. The result is whether a handler claimed the GTK button event.
  bool button(gtk::StatusIcon& s, const char* signal, GdkEventType type, guint number) {
    return backend.button(s, signal, type, number);
  }
  bool menu_shown(std::string_view id) { return backend.menu_open(id); }

  std::vector<std::string> heard_;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

TEST_F(GtkStatusIconSignals, ButtonsBecomeClickEventsAndOnlyARightPressOpensTheMenu) {
  ASSERT_TRUE(backend.app().build_tray_icon(config("quillet-tray")).ok());
  gtk::StatusIcon* s = backend.status_icon("quillet-tray");

  // A left press without menu_on_left_click is reported but left unhandled (false), and it opens
  // no menu.
  EXPECT_FALSE(button(*s, "button-press-event", GDK_BUTTON_PRESS, 1));
  EXPECT_FALSE(menu_shown("quillet-tray"));
  button(*s, "button-release-event", GDK_BUTTON_RELEASE, 1);
  button(*s, "button-press-event", GDK_2BUTTON_PRESS, 1);
  button(*s, "button-press-event", GDK_BUTTON_PRESS, 2);
  button(*s, "button-release-event", GDK_BUTTON_RELEASE, 2);
  button(*s, "button-press-event", GDK_BUTTON_PRESS, 8);  // a side button: not reported
  // A right release alone is reported and opens nothing; only a right press opens the menu. The
  // expected list keeps "right released" before "right pressed" because that is the order they
  // were sent.
  button(*s, "button-release-event", GDK_BUTTON_RELEASE, 3);
  EXPECT_FALSE(menu_shown("quillet-tray"));
  // A left press that GTK turns into "activate" opens nothing either.
  g_signal_emit_by_name(s->icon, "activate");
  backend.pump();
  EXPECT_FALSE(menu_shown("quillet-tray"));

  EXPECT_TRUE(button(*s, "button-press-event", GDK_BUTTON_PRESS, 3));
  EXPECT_TRUE(menu_shown("quillet-tray"));
  EXPECT_EQ(heard_, (std::vector<std::string>{"click quillet-tray left pressed", "click quillet-tray left released",
                                              "double-click quillet-tray left", "click quillet-tray middle pressed",
                                              "click quillet-tray middle released", "click quillet-tray right released",
                                              "click quillet-tray right pressed"}));
}

// With menu_on_left_click set, the left press is claimed and opens the menu. After a popdown, an
// "activate" opens it again and adds no event, so only one line is heard.
TEST_F(GtkStatusIconSignals, WithTheMenuOnALeftClickTheLeftPressAndActivateOpenIt) {
  ASSERT_TRUE(backend.app().build_tray_icon(config("quillet-tray", true)).ok());
  gtk::StatusIcon* s = backend.status_icon("quillet-tray");
  EXPECT_TRUE(s->menu_on_left_click);
  EXPECT_TRUE(button(*s, "button-press-event", GDK_BUTTON_PRESS, 1));
  EXPECT_TRUE(menu_shown("quillet-tray"));
  gtk_menu_popdown(s->menu);
  backend.pump();
  ASSERT_FALSE(menu_shown("quillet-tray"));
  g_signal_emit_by_name(s->icon, "activate");
  backend.pump();
  EXPECT_TRUE(menu_shown("quillet-tray"));
  EXPECT_EQ(heard_, (std::vector<std::string>{"click quillet-tray left pressed"}));
}

// The desktop's popup-menu request opens the menu without producing any click event.
TEST_F(GtkStatusIconSignals, ThePopupMenuRequestOpensTheMenu) {
  ASSERT_TRUE(backend.app().build_tray_icon(config("quillet-tray")).ok());
  gtk::StatusIcon* s = backend.status_icon("quillet-tray");
  g_signal_emit_by_name(s->icon, "popup-menu", 3u, guint(GDK_CURRENT_TIME));
  backend.pump();
  EXPECT_TRUE(menu_shown("quillet-tray"));
  EXPECT_TRUE(heard_.empty());
}

// Items are chosen in the order Quit, then Open. Each choice reaches both icons in turn, including
// "second", which has no menu. A right press on "second" is left unhandled but is still reported.
TEST_F(GtkStatusIconSignals, AChosenItemReachesTheMenuCallbackOfEveryIconAndEventsStayWithTheirIcon) {
  ASSERT_TRUE(backend.app().build_tray_icon(config("quillet-tray")).ok());
  auto no_menu = config("second");
  no_menu.menu.reset();
  ASSERT_TRUE(backend.app().build_tray_icon(no_menu).ok());
  gtk::StatusIcon* first = backend.status_icon("quillet-tray");
  gtk::StatusIcon* second = backend.status_icon("second");
  ASSERT_EQ(second->menu, nullptr);

  button(*first, "button-press-event", GDK_BUTTON_PRESS, 3);
  ASSERT_TRUE(menu_shown("quillet-tray"));
  const auto entries = GtkBackend::items(*first);
  gtk_menu_item_activate(GTK_MENU_ITEM(entries[1]));  // "Quit"
  gtk_menu_item_activate(GTK_MENU_ITEM(entries[0]));  // "Open Quillet"
  backend.pump();
  // A right press on an icon without a menu is reported and opens nothing.
  EXPECT_FALSE(button(*second, "button-press-event", GDK_BUTTON_PRESS, 3));
  button(*second, "button-release-event", GDK_BUTTON_RELEASE, 1);
  EXPECT_EQ(heard_, (std::vector<std::string>{"click quillet-tray right pressed", "menu quillet-tray quit",
                                              "menu second quit", "menu quillet-tray open", "menu second open",
                                              "click second right pressed", "click second left released"}));
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace
}  // namespace quillet_lib::shell
