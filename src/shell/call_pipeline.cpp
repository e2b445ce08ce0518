/*
 * Carries page calls from the web view to the launcher's handlers, and shell events to what the
 * builder registered. The invoke key is drawn once at construction and built into the script each
 * page receives. A page call passes the call gate, given the access table and that key, which
 * routes it to a built-in command group or to the application's command handler. The page hears
 * one answer: at once, or later from the handler on any thread.
 */
#include "shell/call_pipeline.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "shell/groups.hpp"
#include "shell/ipc.hpp"
#include "shell/page_scripts.hpp"
#include "shell/scheme.hpp"

namespace quillet_lib::shell {

// "plugin:window|show|x" gives window and show, dropping text after a second bar. Without the
// prefix the whole text is the command with an empty plugin; with it but no bar, the command is
// empty.
CommandName split_command(std::string_view full) {
  constexpr std::string_view prefix = "plugin:";
  if (!full.starts_with(prefix)) return CommandName{"", std::string(full)};
  std::string_view rest = full.substr(prefix.size());
  const auto bar = rest.find('|');
  if (bar == std::string_view::npos) return CommandName{std::string(rest), ""};
  std::string_view command = rest.substr(bar + 1);
  if (const auto next = command.find('|'); next != std::string_view::npos) command = command.substr(0, next);
  return CommandName{std::string(rest.substr(0, bar)), std::string(command)};
}

// A colon before any slash, and not first, marks a URL with its own scheme, kept as it is.
// Anything else is a path under APP_ORIGIN with leading slashes dropped: "/a/b" and "a/b:c" give
// APP_ORIGIN/a/b and APP_ORIGIN/a/b:c.
std::string resolve_page_url(std::string_view url) {
  const auto colon = url.find(':');
  const auto slash = url.find('/');
  if (colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash)) {
    return std::string(url);
  }
  while (url.starts_with('/')) url.remove_prefix(1);
  return std::string(APP_ORIGIN) + "/" + std::string(url);
}

namespace {

std::string first_invoke_key() {
  auto key = new_invoke_key();
  if (!key) {
    // Without a key no page could call anything; nothing can run without randomness anyway.
    std::fprintf(stderr, "could not generate the invoke key: %s\n", key.error().text.c_str());
    std::abort();
  }
  return std::move(key).value();
}

// A failure's value becomes the error text: a JSON string as it stands, any other value as compact
// JSON.
CommandAnswer to_answer(CallAnswer a) {
  if (a.ok) return CommandAnswer(std::move(a.value));
  return CommandAnswer(err(a.value.is_string() ? a.value.get<std::string>() : json::to_compact(a.value)));
}

CallAnswer from_answer(const CommandAnswer& a) {
  if (a) return CallAnswer{true, *a};
  return CallAnswer{false, json::Json(a.error().text)};
}

// Lets a handler answer either while it runs (the answer then travels back
// through the gate) or later, from any thread (straight to the page).
struct PendingCall {
  std::mutex mu;
  // True until the handler returns; meanwhile the first answer given is kept in early for the gate
  // and later ones are dropped.
  bool in_handler = true;
  bool deferred = false;
  std::optional<CallAnswer> early;
  Responder respond;
};

}  // namespace

CallPipeline::CallPipeline(Builder builder, AppContext context)
    : builder_(std::move(builder)), context_(std::move(context)), invoke_key_(first_invoke_key()) {}

// Empty when the global API is off; else this window's API script comes first, then plugin scripts
// in registration order.
std::vector<std::string> CallPipeline::page_scripts(std::string_view window_label) const {
  std::vector<std::string> scripts;
  if (!context_.config.global_api) return scripts;
  scripts.push_back(api_script(invoke_key_, window_label));
  for (const auto& p : builder_.plugins) {
    if (!p.page_script.empty()) scripts.push_back(p.page_script);
  }
  return scripts;
}

// Stops at the first failing plugin, leaving later ones uninitialised; the error names the failing
// one.
Status CallPipeline::init_plugins(AppHandle& app) {
  for (const auto& p : builder_.plugins) {
    if (!p.initialize) continue;
    if (auto s = p.initialize(app); !s) {
      return s.error().context(fmt::format("failed to initialize plugin `{}`: ", p.name));
    }
  }
  return {};
}

// A failing setup hook ends the process with status 101, writing the message to the log and to
// standard error.
void CallPipeline::run_setup(AppHandle& app) {
  if (!builder_.setup) return;
  if (auto s = builder_.setup(app); !s) {
    const std::string text = "Failed to setup app: error encountered during setup hook: " + s.error().text;
    logging::error(TARGET, "{}", text);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::exit(101);
  }
}

void CallPipeline::deliver_run_event(AppHandle& app, const RunEvent& event) {
  for (const auto& p : builder_.plugins) {
    if (p.on_event) p.on_event(app, event);
  }
  if (run_event_callback_) run_event_callback_(app, event);
}

void CallPipeline::deliver_window_event(AppHandle& app, Window& window, WindowEvent& event) {
  if (builder_.window_event_handler) builder_.window_event_handler(app, window, event);
}

void CallPipeline::deliver_status_area_changed(AppHandle& app, bool available) {
  if (builder_.status_area_handler) builder_.status_area_handler(app, available);
}

void CallPipeline::handle_page_call(AppHandle& app, PageCall call, Responder respond) {
  // The page's promise settles once, whatever a handler does.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto pending = std::make_shared<PendingCall>();
  pending->respond = [answered, respond = std::move(respond)](CallAnswer answer) {
    if (!answered->exchange(true)) respond(std::move(answer));
  };

  // Runs one handler for the gate; `run` returns whether it took the call.
  auto through = [&](std::string_view command, const json::Json& args, const std::vector<CommandGrant>& grants,
                     const std::function<bool(Invoke&)>& run) -> std::optional<CommandAnswer> {
    Invoke invoke{
        std::string(command), args, call.window_label, call.webview_label, call.page_token, grants, &app, nullptr};
    // Answers given while the handler runs are held for the gate; after it returns they go
    // straight to the page.
    invoke.respond = [pending](CallAnswer a) {
      std::unique_lock lock(pending->mu);
      if (pending->in_handler) {
        if (!pending->early) pending->early = std::move(a);
        return;
      }
      lock.unlock();
      pending->respond(std::move(a));
    };
    const bool taken = run(invoke);
    // Clearing in_handler under the lock means an answer from another thread either lands in early
    // before this point or goes straight to the page after it.
    std::lock_guard lock(pending->mu);
    pending->in_handler = false;
    if (!taken) return std::nullopt;
    if (pending->early) return to_answer(std::move(*pending->early));
    pending->deferred = true;  // the handler answers later
    return CommandAnswer(json::Json(nullptr));
  };

  // These handlers capture this call's locals by reference, so they are usable only while
  // admit_call runs.
  CallHandlers handlers;
  for (const char* group : {"event", "app", "window", "webview", "path"}) {
    handlers.groups[group] = [&, group](std::string_view command, const json::Json& args,
                                        const std::vector<CommandGrant>& grants) {
      return through(command, args, grants, [&](Invoke& invoke) {
        GroupContext groups{app, events_};
        return handle_group_command(groups, group, invoke);
      });
    };
  }
  handlers.app = [&](std::string_view command, const json::Json& args, const std::vector<CommandGrant>& grants) {
    return through(command, args, grants,
                   [&](Invoke& invoke) { return builder_.command_handler && builder_.command_handler(invoke); });
  };

  const CallGate gate{&context_.access_table, invoke_key_, {}};
  const CommandCall command_call{call.command,      call.invoke_key,    call.page_url,
                                 call.window_label, call.webview_label, call.args};
  const Admission admission = admit_call(gate, command_call, handlers);
  if (admission.outcome == CallOutcome::Dropped || !admission.answer) return;
  {
    std::lock_guard lock(pending->mu);
    // A deferred call's gate answer is only the null placeholder; the page gets the handler's own
    // later answer instead.
    if (pending->deferred) return;
  }
  pending->respond(from_answer(*admission.answer));
}

}  // namespace quillet_lib::shell
