// Status-bar icons through the fake shell: menus, building and looking up
// icons, changing them, and menu and icon events routed to the right callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "shell/fake/fake_shell.hpp"
#include "shell/tray.hpp"
#include "support/test_util.hpp"

namespace quillet_lib::shell {
namespace {

using fake::FakeShell;

AppContext test_context() {
  auto ctx = run_inner(build_embedded_assets());
  EXPECT_TRUE(ctx.ok()) << (ctx.ok() ? "" : ctx.error());
  return std::move(ctx).value();
}

Image blank(std::uint32_t width, std::uint32_t height) {
  return Image{std::vector<std::uint8_t>(std::size_t(width) * height * 4, 0), width, height};
}

Menu open_quit_menu() {
  auto open = menu_item("open", "Open Quillet", true);
  auto quit = menu_item("quit", "Quit", true);
  EXPECT_TRUE(open.ok() && quit.ok());
  auto menu = menu_with_items({*open, *quit});
  EXPECT_TRUE(menu.ok());
  return *menu;
}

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

// A built fake shell that remembers what the tray callbacks heard. Callbacks
// run on the fake's main thread; the test reads after on_main/flush.
struct TrayShell {
  TrayShell() {
    fake = std::make_unique<FakeShell>(Builder{}, test_context());
    EXPECT_TRUE(fake->build().ok());
  }

  TrayIconConfig config(std::string id, bool menu_on_left_click = false) {
    TrayIconConfig c;
    c.id = id;
    c.icon = blank(32, 32);
    c.tooltip = "Quillet";
    c.menu = open_quit_menu();
    c.menu_on_left_click = menu_on_left_click;
    c.on_menu_event = [this, id](AppHandle& app, const MenuEvent& e) {
      heard.push_back("menu " + id + " " + e.id);
      menu_apps.push_back(&app);
    };
    c.on_tray_icon_event = [this](TrayIcon& icon, const TrayIconEvent& e) {
      heard.push_back(describe(e));
      icon_ids.push_back(icon.id());
    };
    return c;
  }

  std::vector<std::string> heard;
  std::vector<AppHandle*> menu_apps;
  std::vector<std::string> icon_ids;
  // Last, so that its main thread ends before what the callbacks write to goes.
  std::unique_ptr<FakeShell> fake;
};

TEST(TrayMenu, ItemsKeepTheirOrderAndIdsMustBeUniqueAndNonEmpty) {
  const Menu menu = open_quit_menu();
  ASSERT_EQ(menu.items.size(), 2u);
  EXPECT_EQ(menu.items[0].id, "open");
  EXPECT_EQ(menu.items[0].text, "Open Quillet");
  EXPECT_TRUE(menu.items[0].enabled);
  EXPECT_EQ(menu.items[1].id, "quit");

  auto disabled = menu_item("later", "Later", false);
  ASSERT_TRUE(disabled.ok());
  EXPECT_FALSE(disabled->enabled);

  auto empty_id = menu_item("", "Nameless", true);
  ASSERT_FALSE(empty_id.ok());
  EXPECT_EQ(empty_id.error(), "a menu item needs an id");

  // Ids are compared whole and case-sensitively: "Open" is not "open".
  EXPECT_TRUE(menu_with_items({{"open", "a", true}, {"Open", "b", true}, {"open ", "c", true}}).ok());
  auto twice = menu_with_items({{"open", "Open Quillet", true}, {"quit", "Quit", true}, {"open", "Again", true}});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "the menu has two items with id `open`");
  EXPECT_FALSE(menu_with_items({MenuItem{}}).ok());
  EXPECT_TRUE(menu_with_items({}).ok());
}

TEST(TrayImage, PixelsMustFillTheImageExactly) {
  struct Case {
    Image image;
    std::string error;
  };
  const std::vector<Case> cases = {
      {blank(32, 32), ""},
      {blank(1, 1), ""},
      {Image{{}, 0, 0}, "the image is empty"},
      {Image{std::vector<std::uint8_t>(16, 0), 0, 4}, "the image is empty"},
      {Image{std::vector<std::uint8_t>(32 * 32 * 4 - 1, 0), 32, 32},
       "the image's 4095 bytes do not fill 32x32 RGBA pixels"},
      {Image{std::vector<std::uint8_t>(32 * 32 * 3, 0), 32, 32},
       "the image's 3072 bytes do not fill 32x32 RGBA pixels"},
  };
  for (const auto& c : cases) {
    const Status s = check_image(c.image);
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error) << c.image.width << "x" << c.image.height;
  }
}

TEST(FakeTray, BuildKeepsEverythingGivenAndTheIconIsFoundByItsId) {
  TrayShell t;
  auto config = t.config("quillet-tray");
  config.icon_as_template = true;
  auto icon = t.fake->build_tray_icon(config);
  ASSERT_TRUE(icon.ok()) << icon.error();
  EXPECT_EQ((*icon)->id(), "quillet-tray");
  EXPECT_EQ(&(*icon)->app_handle(), static_cast<AppHandle*>(t.fake.get()));

  auto state = t.fake->tray_state("quillet-tray");
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->icon);
  EXPECT_EQ(state->icon->width, 32u);
  EXPECT_EQ(state->tooltip, "Quillet");
  ASSERT_TRUE(state->menu);
  ASSERT_EQ(state->menu->items.size(), 2u);
  EXPECT_EQ(state->menu->items[0].text, "Open Quillet");
  EXPECT_EQ(state->menu->items[1].text, "Quit");
  EXPECT_TRUE(state->icon_as_template);
  EXPECT_FALSE(state->menu_on_left_click);
  EXPECT_TRUE(state->visible);

  auto found = t.fake->tray_by_id("quillet-tray");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found.get(), icon->get());
  EXPECT_EQ(t.fake->tray_by_id("Quillet-tray"), nullptr);
  EXPECT_EQ(t.fake->tray_by_id("other"), nullptr);
}

TEST(FakeTray, ASecondIconWithTheSameIdIsRefusedAndTheFirstStaysAsItWas) {
  TrayShell t;
  ASSERT_TRUE(t.fake->build_tray_icon(t.config("quillet-tray")).ok());
  auto again = t.config("quillet-tray");
  again.tooltip = "Other";
  auto second = t.fake->build_tray_icon(again);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "a status-bar icon with id `quillet-tray` already exists");
  EXPECT_EQ(t.fake->tray_state("quillet-tray")->tooltip, "Quillet");

  // An image whose pixels do not fit its size builds nothing.
  auto broken = t.config("broken");
  broken.icon = Image{std::vector<std::uint8_t>(10, 0), 32, 32};
  EXPECT_FALSE(t.fake->build_tray_icon(broken).ok());
  EXPECT_EQ(t.fake->tray_by_id("broken"), nullptr);
  EXPECT_FALSE(t.fake->tray_state("broken"));
}

TEST(FakeTray, BuildingFromAnotherThreadWaitsForTheMainThread) {
  TrayShell t;
  Result<std::shared_ptr<TrayIcon>> icon = err("not built");
  std::thread worker([&] { icon = t.fake->build_tray_icon(t.config("quillet-tray")); });
  worker.join();
  ASSERT_TRUE(icon.ok()) << icon.error();
  // Already there when the call returns, not merely queued.
  EXPECT_NE(t.fake->tray_by_id("quillet-tray"), nullptr);
}

TEST(FakeTray, ImageTemplateFlagAndVisibilityChangeInTheOrderAsked) {
  TrayShell t;
  auto icon = t.fake->build_tray_icon(t.config("quillet-tray"));
  ASSERT_TRUE(icon.ok());
  t.fake->clear_calls();
  std::thread worker([&] {
    auto found = t.fake->tray_by_id("quillet-tray");
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->set_visible(false).ok());
    EXPECT_TRUE(found->set_icon(blank(16, 24)).ok());
    EXPECT_TRUE(found->set_icon_as_template(true).ok());
  });
  worker.join();
  t.fake->flush();
  auto state = t.fake->tray_state("quillet-tray");
  EXPECT_FALSE(state->visible);
  EXPECT_EQ(state->icon->width, 16u);
  EXPECT_EQ(state->icon->height, 24u);
  EXPECT_TRUE(state->icon_as_template);

  // What a refresh does: image, template off, visible, in this order.
  ASSERT_TRUE((*icon)->set_icon(blank(32, 32)).ok());
  ASSERT_TRUE((*icon)->set_icon_as_template(false).ok());
  ASSERT_TRUE((*icon)->set_visible(true).ok());
  t.fake->flush();
  state = t.fake->tray_state("quillet-tray");
  EXPECT_TRUE(state->visible);
  EXPECT_FALSE(state->icon_as_template);
  EXPECT_EQ(t.fake->calls(),
            (std::vector<std::string>{"set_visible quillet-tray false", "set_icon quillet-tray 16x24",
                                      "set_icon_as_template quillet-tray true", "set_icon quillet-tray 32x32",
                                      "set_icon_as_template quillet-tray false", "set_visible quillet-tray true"}));

  // A broken image is refused at once and changes nothing.
  const Status bad = (*icon)->set_icon(Image{std::vector<std::uint8_t>(3, 0), 1, 1});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "the image's 3 bytes do not fill 1x1 RGBA pixels");
  EXPECT_EQ(t.fake->tray_state("quillet-tray")->icon->width, 32u);
}

TEST(FakeTray, IconEventsReachOnlyTheCallbackOfTheIconTheyName) {
  TrayShell t;
  ASSERT_TRUE(t.fake->build_tray_icon(t.config("a")).ok());
  ASSERT_TRUE(t.fake->build_tray_icon(t.config("b")).ok());
  const std::vector<TrayIconEvent> events = {
      {TrayIconEventKind::Click, "b", MouseButton::Left, MouseButtonState::Released},
      {TrayIconEventKind::DoubleClick, "a", MouseButton::Middle, MouseButtonState::Released},
      {TrayIconEventKind::Enter, "a", MouseButton::Left, MouseButtonState::Released},
      {TrayIconEventKind::Move, "b", MouseButton::Left, MouseButtonState::Released},
      {TrayIconEventKind::Leave, "b", MouseButton::Left, MouseButtonState::Released},
      {TrayIconEventKind::Click, "nobody", MouseButton::Left, MouseButtonState::Released},
  };
  for (const auto& e : events) t.fake->tray_event(e);
  EXPECT_EQ(t.heard, (std::vector<std::string>{"click b left released", "double-click a middle", "enter a", "move b",
                                               "leave b"}));
  EXPECT_EQ(t.icon_ids, (std::vector<std::string>{"b", "a", "a", "b", "b"}));
}

TEST(FakeTray, EveryMenuEventReachesTheMenuCallbackOfEveryIconWithTheApplication) {
  TrayShell t;
  ASSERT_TRUE(t.fake->build_tray_icon(t.config("a")).ok());
  auto no_menu = t.config("b");
  no_menu.menu.reset();
  ASSERT_TRUE(t.fake->build_tray_icon(no_menu).ok());
  for (const char* id : {"open", "quit", "Open", "elsewhere"}) t.fake->menu_event(id);
  EXPECT_EQ(t.heard, (std::vector<std::string>{"menu a open", "menu b open", "menu a quit", "menu b quit",
                                               "menu a Open", "menu b Open", "menu a elsewhere", "menu b elsewhere"}));
  for (AppHandle* app : t.menu_apps) EXPECT_EQ(app, static_cast<AppHandle*>(t.fake.get()));
}

TEST(FakeTray, AClickDeliversThePressThenTheMenuOrTheRelease) {
  struct Case {
    MouseButton button;
    bool menu_on_left_click;
    bool has_menu;
    std::vector<std::string> heard;
    bool menu_opened;
  };
  const std::vector<Case> cases = {
      {MouseButton::Left, false, true, {"click t left pressed", "click t left released"}, false},
      {MouseButton::Left, true, true, {"click t left pressed"}, true},
      {MouseButton::Left, true, false, {"click t left pressed", "click t left released"}, false},
      {MouseButton::Right, false, true, {"click t right pressed"}, true},
      {MouseButton::Right, false, false, {"click t right pressed", "click t right released"}, false},
      {MouseButton::Middle, true, true, {"click t middle pressed", "click t middle released"}, false},
  };
  for (const auto& c : cases) {
    TrayShell t;
    auto config = t.config("t", c.menu_on_left_click);
    if (!c.has_menu) config.menu.reset();
    ASSERT_TRUE(t.fake->build_tray_icon(config).ok());
    t.fake->clear_calls();
    t.fake->tray_click("t", c.button);
    EXPECT_EQ(t.heard, c.heard) << int(c.button) << " " << c.menu_on_left_click;
    const bool opened = t.fake->calls() == std::vector<std::string>{"open_menu t"};
    EXPECT_EQ(opened, c.menu_opened) << int(c.button) << " " << c.menu_on_left_click;
  }
}

TEST(FakeTray, CallbacksMayLookUpAndBuildIconsWhileTheyRun) {
  TrayShell t;
  std::shared_ptr<TrayIcon> seen;
  Result<std::shared_ptr<TrayIcon>> built = err("not built");
  auto config = t.config("a");
  config.on_tray_icon_event = [&](TrayIcon& icon, const TrayIconEvent&) {
    seen = icon.app_handle().tray_by_id("a");
    built = icon.app_handle().build_tray_icon(t.config("b"));
  };
  ASSERT_TRUE(t.fake->build_tray_icon(config).ok());
  t.fake->tray_event({TrayIconEventKind::Click, "a", MouseButton::Left, MouseButtonState::Released});
  EXPECT_NE(seen, nullptr);
  ASSERT_TRUE(built.ok()) << built.error();
  t.fake->menu_event("open");
  EXPECT_EQ(t.heard, (std::vector<std::string>{"menu a open", "menu b open"}));
}

TEST(FakeTray, DecodingReadsThePngHeaderAndRefusesOtherBytes) {
  TrayShell t;
  const std::string png = quillet_test::read_file(std::filesystem::path(QUILLET_SOURCE_DIR) / "icons/32x32.png");
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto image = t.fake->decode_png(bytes(png));
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 32u);
  EXPECT_TRUE(check_image(*image).ok());

  EXPECT_FALSE(t.fake->decode_png(bytes("")).ok());
  EXPECT_FALSE(t.fake->decode_png(bytes("GIF89a not a png at all")).ok());
  EXPECT_FALSE(t.fake->decode_png(bytes(png.substr(0, 20))).ok());
  std::string huge = png;
  huge[16] = '\x7f';  // width 0x7f000020
  EXPECT_FALSE(t.fake->decode_png(bytes(huge)).ok());
}

}  // namespace
}  // namespace quillet_lib::shell
