// One call from a page through the shell's page-call pipeline (invoke key,
// origin, access check, the shell's own command groups) on the fake shell
// with the launcher's real access table. The input is the calling page's
// address, a line feed, the command's full name, a line feed, and the
// arguments as JSON text; an empty address is the launcher's own page.
// Whatever comes, the call is answered, a refusal is a text, an address with
// a NUL byte is granted nothing, and a number a command took as a name (a
// handler, a listener, a base folder) was a whole number of its range and
// names what the page sent.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "fuzz_support.hpp"
#include "shell/fake/fake_shell.hpp"
#include "shell/ipc.hpp"

using quillet_fuzz::check;
using quillet_fuzz::fail;
namespace json = quillet_lib::json;
namespace shell = quillet_lib::shell;

namespace {

constexpr const char* LAUNCHER_PAGE = "velko://localhost/index.html";
constexpr const char* SERVER_PAGE = "http://127.0.0.1:47291/";

const quillet_lib::AppContext& context() {
  static const quillet_lib::AppContext* const CONTEXT = [] {
    auto made = quillet_lib::run_inner(quillet_lib::build_embedded_assets());
    if (!made) fail("the application context: " + made.error().text);
    return new quillet_lib::AppContext(std::move(made).value());
  }();
  return *CONTEXT;
}

shell::WindowConfig window(std::string label, std::string url) {
  shell::WindowConfig c;
  c.label = std::move(label);
  c.url = std::move(url);
  c.title = "Quillet";
  c.inner_size = {1280, 840};
  c.visible = true;
  return c;
}

// Whether `v` is a number whose value is whole and from `low` to `high`.
// long double holds every 64-bit integer and every double exactly.
bool whole_within(const json::Json& v, long double low, long double high) {
  if (!v.is_number()) return false;
  const auto x = v.get<long double>();
  return std::isfinite(x) && std::trunc(x) == x && x >= low && x <= high;
}

constexpr long double U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr long double INT_LOW = std::numeric_limits<int>::min();
constexpr long double INT_HIGH = std::numeric_limits<int>::max();

const json::Json* arg(const json::Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A listener the page added must hear its event under the handler it named.
void check_listener(shell::fake::FakeShell& fake, const json::Json& args) {
  const json::Json* handler = arg(args, "handler");
  const json::Json* event = arg(args, "event");
  check(handler != nullptr && whole_within(*handler, 0, U32_MAX), "listen took a handler that is no whole u32");
  check(event != nullptr && event->is_string(), "listen took an event that is no text");
  check(fake.emit(event->get<std::string>(), json::Json(nullptr)).ok(), "the listened event cannot be emitted");
  fake.flush();
  const auto state = fake.window_state("main");
  check(state.has_value(), "the calling window is gone");
  bool heard = false;
  for (const auto& d : state->page_events) {
    heard = heard || (d.event == event->get<std::string>() && d.handler == handler->get<long double>());
  }
  check(heard, "the listener did not hear its event under the handler the page named");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quillet_fuzz::silence_stdout();
  (void)context();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t first = bytes.find('\n');
  if (first == std::string_view::npos) return 0;
  const std::size_t second = bytes.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string address(bytes.substr(0, first));
  const std::string command(bytes.substr(first + 1, second - first - 1));
  const json::Json args = json::Json::parse(bytes.substr(second + 1), nullptr, false);
  if (args.is_discarded()) return 0;

  // A shell of its own for every input: nothing one call leaves behind
  // (listeners, window changes) reaches the next.
  shell::fake::FakeShell fake(shell::Builder{}, context());
  check(fake.build().ok(), "the fake shell does not build");
  check(fake.build_window(window("main", LAUNCHER_PAGE)).ok(), "no main window");
  check(fake.build_window(window("other", SERVER_PAGE)).ok(), "no second window");

  shell::fake::PageCallOptions options;
  if (!address.empty()) options.page_url = address;
  const auto answer = fake.page_call("main", command, args, options);
  check(answer.has_value(), "a call with the shell's key got no answer");
  // No page address holds a NUL byte: such a text is nobody's origin, however
  // it begins.
  if (address.find('\0') != std::string::npos && command != shell::CHANNEL_FETCH_COMMAND) {
    check(!answer->ok && answer->value == json::Json("Command " + command + " not allowed by ACL"),
          "an address with a NUL byte was granted a command");
  }
  if (!answer->ok) {
    check(answer->value.is_string(), "a refusal is not a text");
    return 0;
  }
  if (command == "plugin:event|listen") {
    check_listener(fake, args);
  } else if (command == "plugin:event|unlisten") {
    const json::Json* id = arg(args, "eventId");
    check(id != nullptr && whole_within(*id, 0, U32_MAX), "unlisten took an id that is no whole u32");
  } else if (command == "plugin:path|resolve_directory") {
    const json::Json* dir = arg(args, "directory");
    check(dir != nullptr && whole_within(*dir, INT_LOW, INT_HIGH), "resolve_directory took a folder that is no int");
  }
  return 0;
}
