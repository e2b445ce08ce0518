// Desktop notifications over the freedesktop notification service on the
// session D-Bus. The launcher sets only a title and a body; a notification
// that cannot be shown is dropped without a record.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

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

// The body as a service that reads markup in bodies shows it as the text it
// is: "&", "<" and ">" as entities.
std::string escape_body_markup(std::string_view body);

// Posts the notification and waits up to DELIVERY_WAIT for the service's
// answer (asking first whether it reads markup in bodies, within that wait),
// or until the calling thread is asked to stop (support/stop.hpp). Blocks the
// calling thread: call it on a runtime worker. Returns whether the service
// accepted it (callers ignore the answer).
bool post(const Notification& n);

}  // namespace quillet_lib::shell::notification
