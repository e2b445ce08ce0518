// Status-bar icons: an image in the desktop's status area with a tooltip and a
// menu of identified items, and the callbacks that hear the user's menu choices
// and clicks on the icon. The types here are shared by every shell; the shells
// build the icons (AppHandle::build_tray_icon) and deliver their events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quillet_lib::shell {

class AppHandle;

// An image as 8-bit red, green, blue and alpha, rows from the top, no padding.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Fails when the pixels do not fill `width` x `height` exactly, or the image is empty.
Status check_image(const Image& image);

// One entry of a menu. Choosing it delivers a menu event with its id.
struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

// The items of a menu, top to bottom.
struct Menu {
  std::vector<MenuItem> items;
};

// Builds a menu item without a keyboard shortcut. Fails for an empty id.
Result<MenuItem> menu_item(std::string id, std::string text, bool enabled);
// Builds a menu from items. Fails when two items share an id, since a menu
// event could not tell them apart.
Result<Menu> menu_with_items(std::vector<MenuItem> items);

struct MenuEvent {
  std::string id;  // the id of the chosen item
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState {
  Pressed,   // the button going down
  Released,  // the button coming up
};

enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::Click;
  std::string id;                                              // the icon's identifier
  MouseButton button = MouseButton::Left;                      // Click, DoubleClick
  MouseButtonState button_state = MouseButtonState::Released;  // Click
};

// A status-bar icon, by identifier. Changes made off the main thread are
// queued to it and not waited for; they fail once the icon's shell is gone.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  virtual const std::string& id() const = 0;
  virtual AppHandle& app_handle() = 0;

  virtual Status set_icon(Image image) = 0;
  // Whether the desktop may tint the image as a monochrome template. Linux
  // desktops have no such rendering: the flag is kept, the image is drawn as it is.
  virtual Status set_icon_as_template(bool is_template) = 0;
  virtual Status set_visible(bool visible) = 0;
};

// Called for every menu event of the application, whichever icon's menu it comes from.
using MenuEventHandler = std::function<void(AppHandle& app, const MenuEvent& event)>;
// Called for the events of the icon it was built with.
using TrayIconEventHandler = std::function<void(TrayIcon& icon, const TrayIconEvent& event)>;

// Everything a status-bar icon is built from.
struct TrayIconConfig {
  std::string id;
  std::optional<Image> icon;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  bool icon_as_template = false;
  bool menu_on_left_click = true;  // the menu always opens on a right click
  MenuEventHandler on_menu_event;
  TrayIconEventHandler on_tray_icon_event;
};

// The icons a shell has built and their callbacks; safe from any thread.
// Callbacks run without the registry's lock, so they may build icons or look
// them up.
class TrayRegistry {
 public:
  // False when an icon with that id is registered already.
  bool add(std::shared_ptr<TrayIcon> icon, MenuEventHandler on_menu, TrayIconEventHandler on_icon);
  bool contains(std::string_view id) const;
  std::shared_ptr<TrayIcon> find(std::string_view id) const;

  // Hands a menu event to the menu callback of every icon, in the order the icons were built.
  void deliver_menu_event(AppHandle& app, const MenuEvent& event) const;
  // Hands an icon event to the callback of the icon it names; nothing for an unknown icon.
  void deliver_icon_event(const TrayIconEvent& event) const;

 private:
  struct Entry {
    std::shared_ptr<TrayIcon> icon;
    MenuEventHandler on_menu;
    TrayIconEventHandler on_icon;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // in build order
};

inline constexpr const char* TRAY_NOT_FOUND = "status-bar icon not found";

}  // namespace quillet_lib::shell
