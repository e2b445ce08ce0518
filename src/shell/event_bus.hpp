// Who hears an event: in-process listeners, and pages that registered a
// listener through the admitted command "plugin:event|listen". A page listener
// belongs to one page load of one window; it ends with that page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"

namespace quillet_lib::shell {

// Event names the pages may use: letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name);
inline constexpr const char* INVALID_EVENT_NAME =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// One event to hand to one page load of the window `window_label`.
struct PageDelivery {
  std::string window_label;
  std::string page_token;
  std::string event;
  std::uint32_t event_id = 0;
  std::uint32_t handler = 0;
  json::Json payload;
  // What the bridge world of that window evaluates to hand it over.
  std::string script() const;
};

class EventBus {
 public:
  std::uint64_t listen(std::string event, EventCallback callback);
  void unlisten(std::uint64_t id);

  // Returns the event id the page uses to unlisten.
  std::uint32_t add_page_listener(std::string event, std::string window_label, std::string page_token,
                                  std::uint32_t handler);
  // True when the listener existed for that page.
  bool remove_page_listener(std::string_view event, std::string_view window_label, std::string_view page_token,
                            std::uint32_t event_id);
  // Drops the listeners of every page of the window except `keep_token`'s
  // (all of them when it is empty): the window loaded another page or is gone.
  void forget_pages(std::string_view window_label, std::string_view keep_token = {});
  std::size_t page_listener_count() const;

  // Calls the in-process listeners of `event` (on this thread) and returns what
  // the pages with a listener for it must receive. With `to_window`, only that
  // window's pages are addressed.
  std::vector<PageDelivery> dispatch(std::string_view event, const json::Json& payload,
                                     const std::optional<std::string>& to_window = std::nullopt);

 private:
  struct PageListener {
    std::string event;
    std::string window_label;
    std::string page_token;
    std::uint32_t handler = 0;
  };
  mutable std::mutex mu_;
  std::uint64_t next_local_ = 1;
  std::uint32_t next_page_ = 1;
  std::map<std::uint64_t, std::pair<std::string, EventCallback>> local_;
  std::map<std::uint32_t, PageListener> pages_;
};

}  // namespace quillet_lib::shell
