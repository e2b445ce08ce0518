/*
 * Builds the page scripts from byte spans embedded at build time: plug-in scripts become views,
 * the API script gets the invoke key and window label put in, and event delivery yields a one-line
 * call into the bridge.
 */
#include "shell/page_scripts.hpp"

#include <span>

// The scripts live in src/shell/scripts/*.js and are embedded at build time.
namespace quillet_lib::shell::scripts {
extern const std::span<const unsigned char> BRIDGE_JS;
extern const std::span<const unsigned char> API_JS;
extern const std::span<const unsigned char> LOG_PLUGIN_JS;
extern const std::span<const unsigned char> NOTIFICATION_PLUGIN_JS;
extern const std::span<const unsigned char> UPDATER_PLUGIN_JS;
}  // namespace quillet_lib::shell::scripts

namespace quillet_lib::shell {
namespace {

// Views the bytes without copying them.
std::string_view text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  // Searching resumes after the inserted text, so a replacement that holds the placeholder is not
  // expanded again.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

const std::string_view LOG_PLUGIN_SCRIPT = text(scripts::LOG_PLUGIN_JS);
const std::string_view NOTIFICATION_PLUGIN_SCRIPT = text(scripts::NOTIFICATION_PLUGIN_JS);
const std::string_view UPDATER_PLUGIN_SCRIPT = text(scripts::UPDATER_PLUGIN_JS);

std::string bridge_script() {
  return std::string(text(scripts::BRIDGE_JS));
}

std::string api_script(std::string_view invoke_key, std::string_view window_label) {
  std::string script(text(scripts::API_JS));
  // Values go in as JSON strings, so the placeholder becomes a quoted literal and quotes or
  // backslashes in a label cannot break the script.
  replace_all(script, "__VELKO_INVOKE_KEY__", json::to_compact(json::Json(std::string(invoke_key))));
  replace_all(script, "__VELKO_WINDOW_LABEL__", json::to_compact(json::Json(std::string(window_label))));
  return script;
}

std::string event_delivery_script(std::string_view page_token, std::string_view event, std::uint32_t event_id,
                                  std::uint32_t handler, const json::Json& payload) {
  json::Json detail = json::Json::object();
  detail["event"] = std::string(event);
  detail["id"] = event_id;
  detail["handler"] = handler;
  detail["payload"] = payload;
  // The detail is encoded twice, so the bridge receives a JSON text to parse; the guard makes the
  // script do nothing when the delivery function is absent.
  return "window.__velkoDeliver && window.__velkoDeliver(" + json::to_compact(json::Json(std::string(page_token))) +
         ", " + json::to_compact(json::Json(json::to_compact(detail))) + ");";
}

}  // namespace quillet_lib::shell
