// The scripts the shell runs in every page: the bridge to the command channel
// (in a script world of its own, out of the page's reach), the global script
// object `window.__VELKO__`, and the scripts of the three plug-ins that add
// `log`, `notification` and `updater` to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/json_write.hpp"

namespace quillet_lib::shell {

// The name of the isolated script world that holds the bridge and of the
// message handler that only that world can reach.
inline constexpr const char* BRIDGE_WORLD = "velko-bridge";
inline constexpr const char* BRIDGE_HANDLER = "velko";

// Runs in the bridge world of the top-level frame. It forwards the page's calls
// with the page's own address (read in a world the page cannot touch) and a
// token naming this page load, and hands answers and events back.
std::string bridge_script();

// The global script object for a page of window `window_label`, with the
// invoke key the calls must carry.
std::string api_script(std::string_view invoke_key, std::string_view window_label);

extern const std::string_view LOG_PLUGIN_SCRIPT;
extern const std::string_view NOTIFICATION_PLUGIN_SCRIPT;
extern const std::string_view UPDATER_PLUGIN_SCRIPT;

// Evaluated in the bridge world: delivers one event to the page's listener
// `handler` when the page is still the load named by `page_token`.
std::string event_delivery_script(std::string_view page_token, std::string_view event, std::uint32_t event_id,
                                  std::uint32_t handler, const json::Json& payload);

}  // namespace quillet_lib::shell
