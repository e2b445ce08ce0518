// Desktop notifications over the freedesktop notification service on the
// session D-Bus. The launcher sets only a title and a body; a notification
// that cannot be shown is dropped without a record.
#pragma once

#include <chrono>
#include <string>

namespace quillet_lib::shell::notification {

struct Notification {
  std::string title;
  std::string body;
};

// How long a post waits for the notification service to report the delivery.
inline constexpr std::chrono::milliseconds DELIVERY_WAIT{2000};

// Application name and desktop entry the notifications are attributed to.
inline constexpr const char* APP_NAME = "Quillet";
inline constexpr const char* DESKTOP_ENTRY = "com.quillet.tanager";

// Posts the notification and waits up to DELIVERY_WAIT for the service's
// answer. Blocks the calling thread: call it on a runtime worker. Returns
// whether the service accepted it (callers ignore the answer).
bool post(const Notification& n);

}  // namespace quillet_lib::shell::notification
