/*
 * Validates images and menus for status-bar icons, and implements TrayRegistry: a mutex-guarded
 * list of icons, kept in build order, each with its menu and icon callbacks, searched linearly by
 * id. The delivery methods copy the needed callbacks while holding the lock and call them after
 * releasing it, so a callback may use the registry again without deadlocking.
 */
#include "shell/tray.hpp"

#include <set>

#include <fmt/format.h>

namespace quillet_lib::shell {

Status check_image(const Image& image) {
  if (image.width == 0 || image.height == 0) return err("the image is empty");
  // The width is widened to size_t before multiplying, so the product is not computed in 32 bits;
  // a 16x16 image needs 1024 bytes.
  if (image.rgba.size() != std::size_t(image.width) * image.height * 4) {
    return err(fmt::format("the image's {} bytes do not fill {}x{} RGBA pixels", image.rgba.size(), image.width,
                           image.height));
  }
  return {};
}

Result<MenuItem> menu_item(std::string id, std::string text, bool enabled) {
  if (id.empty()) return err("a menu item needs an id");
  return MenuItem{std::move(id), std::move(text), enabled};
}

Result<Menu> menu_with_items(std::vector<MenuItem> items) {
  // The views point into items, which are not changed until the loop ends and they are moved.
  std::set<std::string_view> ids;
  for (const auto& item : items) {
    if (item.id.empty()) return err("a menu item needs an id");
    // insert fails for a repeat, so two items both named "quit" reject the whole menu.
    if (!ids.insert(item.id).second) return err(fmt::format("the menu has two items with id `{}`", item.id));
  }
  return Menu{std::move(items)};
}

bool TrayRegistry::add(std::shared_ptr<TrayIcon> icon, MenuEventHandler on_menu, TrayIconEventHandler on_icon) {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    // A duplicate id leaves the registry unchanged and returns false.
    if (e.icon->id() == icon->id()) return false;
  }
  entries_.push_back({std::move(icon), std::move(on_menu), std::move(on_icon)});
  return true;
}

bool TrayRegistry::contains(std::string_view id) const {
  return find(id) != nullptr;
}

std::shared_ptr<TrayIcon> TrayRegistry::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.icon->id() == id) return e.icon;
  }
  return nullptr;
}

void TrayRegistry::deliver_menu_event(AppHandle& app, const MenuEvent& event) const {
  std::vector<MenuEventHandler> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      // Only the handlers are copied while the lock is held; they run below, after it is released.
      if (e.on_menu) handlers.push_back(e.on_menu);
    }
  }
  for (const auto& h : handlers) h(app, event);
}

void TrayRegistry::deliver_icon_event(const TrayIconEvent& event) const {
  std::shared_ptr<TrayIcon> icon;
  TrayIconEventHandler handler;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      // Only the first icon with a matching id is used; an icon with no callback gets nothing.
      if (e.icon->id() == event.id) {
        icon = e.icon;
        handler = e.on_icon;
        break;
      }
    }
  }
  if (icon && handler) handler(*icon, event);
}

}  // namespace quillet_lib::shell
