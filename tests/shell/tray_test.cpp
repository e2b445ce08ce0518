// The plain values of status-bar icons: menus and images. How the shells
// build and drive icons is in tray_behaviour_test.cpp.
#include <gtest/gtest.h>

#include "shell/tray.hpp"

namespace quillet_lib::shell {
namespace {

// Builds an all-zero image whose byte count is exactly width × height × 4, so it passes
// check_image; for 32×32 that is 4096 bytes. The product is taken in std::size_t, so large sizes
// don't wrap as 32-bit arithmetic would.
Image blank(std::uint32_t width, std::uint32_t height) {
  return Image{std::vector<std::uint8_t>(std::size_t(width) * height * 4, 0), width, height};
}

// EXPECT_TRUE is used instead of ASSERT_TRUE because the ASSERT macros return void and cannot
// appear in a function that returns a Menu.
Menu open_quit_menu() {
  auto open = menu_item("open", "Open Quillet", true);
  auto quit = menu_item("quit", "Quit", true);
  EXPECT_TRUE(open.ok() && quit.ok());
  auto menu = menu_with_items({*open, *quit});
  EXPECT_TRUE(menu.ok());
  return *menu;
}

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
  EXPECT_EQ(empty_id.error().text, "a menu item needs an id");

  // Ids are compared whole and case-sensitively: "Open" is not "open".
  EXPECT_TRUE(menu_with_items({{"open", "a", true}, {"Open", "b", true}, {"open ", "c", true}}).ok());
  // The duplicate comes third, after another item, and the error names the repeated id.
  auto twice = menu_with_items({{"open", "Open Quillet", true}, {"quit", "Quit", true}, {"open", "Again", true}});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text, "the menu has two items with id `open`");
  // A default MenuItem has an empty id, so it is refused here as it is by menu_item. A menu with
  // no items at all is allowed.
  EXPECT_FALSE(menu_with_items({MenuItem{}}).ok());
  EXPECT_TRUE(menu_with_items({}).ok());
}

TEST(TrayImage, PixelsMustFillTheImageExactly) {
  struct Case {
    Image image;
    std::string error;
  };
  // An empty error string means the image must pass. A zero width with 16 bytes is still "empty",
  // so emptiness is checked before the byte count. The 4095 comes from 32·32·4−1, and 3072 from
  // 32·32·3 (RGB without alpha).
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
    // The size is streamed after the message to tell apart failing cases that share an error text.
    EXPECT_EQ(s.ok() ? "" : s.error().text, c.error) << c.image.width << "x" << c.image.height;
  }
}

}  // namespace
}  // namespace quillet_lib::shell
