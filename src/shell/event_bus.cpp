/*
 * Keeps two listener tables behind one mutex. In-process callbacks are keyed by a 64-bit id
 * counted from 1. Page listeners are keyed by a 32-bit event id counted from 1, and each also
 * records the window label and page token it belongs to. dispatch gathers matching callbacks and
 * page deliveries under the lock, runs the callbacks after releasing it, and returns the
 * deliveries for the caller to hand to windows. PageDelivery::script turns one delivery into the
 * text the window evaluates.
 */
#include "shell/event_bus.hpp"

#include "shell/page_scripts.hpp"

namespace quillet_lib::shell {

std::string PageDelivery::script() const {
  return event_delivery_script(page_token, event, event_id, handler, payload);
}

// Checks each byte against ASCII ranges, so any non-ASCII byte fails. For example, "app:ready"
// passes and "app.ready" fails on the dot.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::uint64_t EventBus::listen(std::string event, EventCallback callback) {
  std::lock_guard lock(mu_);
  // The counter only grows, so an id freed by unlisten is not handed out again.
  const auto id = next_local_++;
  local_.emplace(id, std::make_pair(std::move(event), std::move(callback)));
  return id;
}

void EventBus::unlisten(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // Erasing an id that is not present does nothing.
  local_.erase(id);
}

std::uint32_t EventBus::add_page_listener(std::string event, std::string window_label, std::string page_token,
                                          std::uint32_t handler) {
  std::lock_guard lock(mu_);
  const auto id = next_page_++;
  pages_.emplace(id, PageListener{std::move(event), std::move(window_label), std::move(page_token), handler});
  return id;
}

bool EventBus::remove_page_listener(std::string_view event, std::string_view window_label, std::string_view page_token,
                                    std::uint32_t event_id) {
  std::lock_guard lock(mu_);
  // The id alone finds the listener, but the event, window and page token must also match. So an
  // id taken from another page or window removes nothing and returns false.
  auto it = pages_.find(event_id);
  if (it == pages_.end()) return false;
  const auto& l = it->second;
  // A page can only remove its own listeners.
  if (l.event != event || l.window_label != window_label || l.page_token != page_token) return false;
  pages_.erase(it);
  return true;
}

void EventBus::forget_pages(std::string_view window_label, std::string_view keep_token) {
  std::lock_guard lock(mu_);
  std::erase_if(pages_, [&](const auto& entry) {
    const auto& l = entry.second;
    // Example: with keep_token "page-3", the listeners of "main" registered by "page-2" go, those
    // of "page-3" stay, and other windows' listeners are untouched.
    return l.window_label == window_label && (keep_token.empty() || l.page_token != keep_token);
  });
}

std::size_t EventBus::page_listener_count() const {
  std::lock_guard lock(mu_);
  return pages_.size();
}

std::vector<PageDelivery> EventBus::dispatch(std::string_view event, const json::Json& payload,
                                             const std::optional<std::string>& to_window) {
  std::vector<EventCallback> callbacks;
  std::vector<PageDelivery> deliveries;
  {
    std::lock_guard lock(mu_);
    // Callbacks are copied out, so they stay callable even if a listener unlistens while they run.
    for (const auto& [id, entry] : local_) {
      if (entry.first == event) callbacks.push_back(entry.second);
    }
    for (const auto& [id, l] : pages_) {
      if (l.event != event) continue;
      if (to_window && l.window_label != *to_window) continue;
      // Each delivery carries the listener's map key as event_id, the same id the page later
      // passes to remove_page_listener.
      deliveries.push_back(PageDelivery{l.window_label, l.page_token, std::string(event), id, l.handler, payload});
    }
  }
  // Listeners run without the lock so that they may listen, unlisten or emit.
  for (const auto& cb : callbacks) cb(event, payload);
  return deliveries;
}

}  // namespace quillet_lib::shell
