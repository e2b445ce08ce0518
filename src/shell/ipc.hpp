// The gate of every command call from a page: the invoke key, the call's
// origin, the access check against the compiled-in table, and dispatch to the
// group handlers or to the application's command handler.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/access_table.hpp"
#include "support/json_write.hpp"
#include "support/result.hpp"

namespace quillet_lib::shell {

// The shell's internal command that fetches data sent over a channel; the
// access check never refuses it.
inline constexpr std::string_view CHANNEL_FETCH_COMMAND = "plugin:__VELKO_CHANNEL__|fetch";

// A fresh invoke key for this process: 256 bits from the system's random
// source as 64 lower-case hexadecimal characters. The shell places it in every
// page; a call that does not carry it is dropped.
Result<std::string> new_invoke_key();

// Compares two keys in constant time (for keys of equal length).
bool invoke_key_matches(std::string_view expected, std::string_view received);

// Classifies the calling page. Pages under the application's own scheme and
// host ("velko://localhost"), and pages of any of `extra_schemes`, are the
// embedded page; every other page is remote, with its URL.
CallOrigin call_origin(std::string_view page_url, std::span<const std::string> extra_schemes = {});

// The grants of `command` (its full name) that fit the call, in table order,
// or none when the call is denied or nothing fits.
std::optional<std::vector<CommandGrant>> check_access(const AccessTable& table, std::string_view command,
                                                      std::string_view window_label, std::string_view webview_label,
                                                      const CallOrigin& origin);

// One call as it arrives from a page.
struct CommandCall {
  std::string command;     // full name: "launcher_status", "plugin:event|listen"
  std::string invoke_key;  // the key that came with the call
  std::string page_url;    // the calling page's URL or Origin
  std::string window_label;
  std::string webview_label;
  json::Json args;
};

using CommandAnswer = Result<json::Json>;

// Runs one command and returns its answer, or nullopt when the handler has no
// command of that name. `grants` is what the access check returned.
using CommandHandler = std::function<std::optional<CommandAnswer>(std::string_view command, const json::Json& args,
                                                                  const std::vector<CommandGrant>& grants)>;

struct CallHandlers {
  std::map<std::string, CommandHandler, std::less<>> groups;  // by group: "event", "window", ...
  CommandHandler app;                                         // the application's own commands (handle_command)
};

struct CallGate {
  const AccessTable* table = nullptr;
  std::string invoke_key;  // the key placed in every page
  std::vector<std::string> extra_schemes;
};

enum class CallOutcome {
  Dropped,     // no answer at all
  Refused,     // "Command {} not allowed by ACL"
  Dispatched,  // a handler was asked (its answer may still be "Command {} not found")
};

struct Admission {
  CallOutcome outcome = CallOutcome::Dropped;
  std::optional<CommandAnswer> answer;  // none when dropped
  std::optional<std::vector<CommandGrant>> grants;
};

Admission admit_call(const CallGate& gate, const CommandCall& call, const CallHandlers& handlers);

}  // namespace quillet_lib::shell
