// The shell's own command groups that pages call as "plugin:<group>|<command>":
// event, app, window, webview and path. They run only after the access gate
// admitted the call.
#pragma once

#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/event_bus.hpp"
#include "shell/invoke.hpp"

namespace quillet_lib::shell {

struct GroupContext {
  AppHandle& app;
  EventBus& events;
};

// Handles `invoke` (its bare command name) in `group` and answers it. False
// when the group or the command is not one the shell implements.
bool handle_group_command(GroupContext& ctx, std::string_view group, Invoke& invoke);

json::Json to_json(const PhysicalSize& size);
json::Json to_json(const PhysicalPosition& position);
json::Json to_json(const Monitor& monitor);

}  // namespace quillet_lib::shell
