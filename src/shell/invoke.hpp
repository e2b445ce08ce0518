// A command call from a page, from its arrival to its answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context/access_table.hpp"
#include "support/json_write.hpp"

namespace quillet_lib::shell {

class AppHandle;

// What the page's pending call ends with: resolved with a value, or rejected
// with an error value (for the launcher's errors a JSON string).
struct CallAnswer {
  bool ok = true;
  json::Json value;
};

// Sends the answer to the calling page, and only to it. Called at most once.
using Responder = std::function<void(CallAnswer)>;

// A call as the page's channel delivers it. `page_url` is the address of the
// calling page as the shell itself observed it, never a value the page chose.
struct PageCall {
  std::string command;
  json::Json args = json::Json::object();
  std::string callback;  // the page's identifier for the pending call
  std::string invoke_key;
  std::string page_url;
  std::string window_label;
  std::string webview_label;
  std::string page_token;  // names one loaded page of the web view (event delivery)
};

// A call that passed the access check, as a handler sees it.
struct Invoke {
  std::string command;  // the full name for the application's commands, the bare name in a group
  json::Json args = json::Json::object();
  std::string window_label;
  std::string webview_label;
  std::string page_token;
  std::vector<CommandGrant> grants;  // what the access check admitted the call with
  AppHandle* app = nullptr;
  Responder respond;

  void resolve(json::Json value) { respond(CallAnswer{true, std::move(value)}); }
  void reject(json::Json value) { respond(CallAnswer{false, std::move(value)}); }
};

// The application's command handler: true when it took the call. A handler
// answers through `respond`, at once or later from any thread.
using InvokeHandler = std::function<bool(Invoke& invoke)>;

}  // namespace quillet_lib::shell
