// The gate of every command call: invoke key, origin, access check, split of
// group names and dispatch.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "context/access_table.hpp"
#include "shell/ipc.hpp"

namespace quillet_lib::shell {
namespace {

const AccessTable& product_table() {
  static const AccessTable TABLE = [] {
    auto built = build_access_table();
    EXPECT_TRUE(built.ok()) << built.error();
    return std::move(built).value();
  }();
  return TABLE;
}

// Handlers that record what reaches them and answer with the command's name.
struct Recorder {
  struct Seen {
    std::string group;  // "" for the application's commands
    std::string command;
    std::size_t grants = 0;
  };
  std::vector<Seen> seen;

  CommandHandler record(const std::string& group) {
    return [this, group](std::string_view command, const json::Json&,
                         const std::vector<CommandGrant>& grants) -> std::optional<CommandAnswer> {
      seen.push_back({group, std::string(command), grants.size()});
      return CommandAnswer(json::Json(std::string(command)));
    };
  }

  CallHandlers handlers() {
    CallHandlers h;
    for (const char* g : {"app", "event", "image", "menu", "notification", "path", "resources", "tray", "webview",
                          "window", "log", "updater", "__VELKO_CHANNEL__"}) {
      h.groups.emplace(g, record(g));
    }
    h.app = record("");
    return h;
  }
};

constexpr const char* KEY = "0123456789abcdef0123456789abcdef";

CommandCall make_call(std::string command, std::string page, std::string window = "main") {
  return CommandCall{std::move(command), KEY, std::move(page), std::move(window), "main", json::Json::object()};
}

CallGate product_gate() {
  return CallGate{&product_table(), KEY, {}};
}

const std::vector<std::string> UPDATE_COMMANDS = {"app_update_ready", "apply_pending_update", "ota_status",
                                                  "pending_update", "restart_to_update"};
const std::vector<std::string> REFUSED_EVERYWHERE = {
    "plugin:window|close",
    "plugin:app|exit",
    "plugin:window|set_size",
    "plugin:webview|create_webview_window",
    "plugin:log|log",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:updater|download_and_install",
    "foo",
    "Launcher_Status",
    "plugin:event|Listen",
    "plugin:event",
    "plugin:event|listen|x",
    "",
};

enum class Page { Embedded, Served, Nobody };

TEST(AdmitCall, AccessMatrix) {
  struct Origin {
    const char* url;
    Page page;
  };
  const Origin origins[] = {
      {"velko://localhost/index.html", Page::Embedded},
      {"velko://localhost", Page::Embedded},
      {"http://127.0.0.1:47291/", Page::Served},
      {"http://127.0.0.1:47291/some/path?x=1#part", Page::Served},
      {"http://localhost:5291/", Page::Served},
      {"http://localhost:5291/some/path?x=1#part", Page::Served},
      {"http://localhost:47291/", Page::Nobody},
      {"http://127.0.0.1:5291/", Page::Nobody},
      {"http://127.0.0.1:8080/", Page::Nobody},
      {"https://127.0.0.1:47291/", Page::Nobody},
      {"https://localhost:5291/", Page::Nobody},
      {"http://example.com/", Page::Nobody},
      {"velko://127.0.0.1/index.html", Page::Nobody},
      {"file:///index.html", Page::Nobody},
      {"velko://LOCALHOST/", Page::Nobody},
      {"velko://LOCALHOST/index.html", Page::Nobody},
      {"HTTP://127.0.0.1:47291/", Page::Served},
      {"http://LOCALHOST:5291/x", Page::Served},
  };
  std::vector<std::string> commands;
  for (const auto& [name, grants] : product_table().grants) commands.push_back(name);
  ASSERT_EQ(commands.size(), 118u);
  commands.insert(commands.end(), REFUSED_EVERYWHERE.begin(), REFUSED_EVERYWHERE.end());

  for (const auto& origin : origins) {
    for (const auto& command : commands) {
      for (const char* window : {"main", "", "some other window"}) {
        SCOPED_TRACE(std::string(origin.url) + " " + command + " window '" + window + "'");
        const bool in_table = product_table().grants.count(command) > 0;
        const bool launcher_only = command == "launcher_status" || command == "launcher_retry";
        const bool allowed =
            in_table && (origin.page == Page::Embedded || (origin.page == Page::Served && !launcher_only));

        Recorder rec;
        const Admission a = admit_call(product_gate(), make_call(command, origin.url, window), rec.handlers());
        ASSERT_TRUE(a.answer.has_value());
        if (allowed) {
          ASSERT_EQ(a.outcome, CallOutcome::Dispatched);
          ASSERT_TRUE(a.answer->ok()) << a.answer->error();
          ASSERT_EQ(rec.seen.size(), 1u);
          if (command.starts_with("plugin:")) {
            const auto bar = command.find('|');
            EXPECT_EQ(rec.seen[0].group, command.substr(7, bar - 7));
            EXPECT_EQ(rec.seen[0].command, command.substr(bar + 1));
          } else {
            EXPECT_EQ(rec.seen[0].group, "");
            EXPECT_EQ(rec.seen[0].command, command);
          }
          EXPECT_EQ(rec.seen[0].grants, 1u);  // exactly the one grant that fits this origin
        } else {
          ASSERT_EQ(a.outcome, CallOutcome::Refused);
          ASSERT_FALSE(a.answer->ok());
          EXPECT_EQ(a.answer->error().text, "Command " + command + " not allowed by ACL");
          EXPECT_TRUE(rec.seen.empty());
          EXPECT_FALSE(a.grants.has_value());
        }
      }
    }
  }
}

TEST(AdmitCall, TheFittingGrantTravelsWithTheCall) {
  const struct {
    const char* url;
    GrantOrigin::Kind kind;
    const char* pattern;
  } cases[] = {
      {"velko://localhost/", GrantOrigin::Kind::EmbeddedPage, ""},
      {"http://127.0.0.1:47291/x", GrantOrigin::Kind::RemotePage, "http://127.0.0.1:47291"},
      {"http://localhost:5291/", GrantOrigin::Kind::RemotePage, "http://localhost:5291"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    const Admission a = admit_call(product_gate(), make_call("ota_status", c.url), rec.handlers());
    ASSERT_TRUE(a.grants.has_value()) << c.url;
    ASSERT_EQ(a.grants->size(), 1u);
    EXPECT_EQ((*a.grants)[0].origin.kind, c.kind);
    if (c.kind == GrantOrigin::Kind::RemotePage) {
      EXPECT_EQ((*a.grants)[0].origin.pattern->text, c.pattern);
    }
  }
}

TEST(AdmitCall, WrongInvokeKeyIsDroppedWithoutAnswer) {
  const std::string expected = KEY;
  std::string one_off = expected;
  one_off.back() = 'e';
  for (const std::string& wrong : {std::string(), expected.substr(0, 16), one_off, expected + "0",
                                   std::string("0123456789ABCDEF0123456789ABCDEF")}) {
    for (const char* page : {"velko://localhost/index.html", "http://127.0.0.1:47291/"}) {
      SCOPED_TRACE(wrong + " from " + page);
      Recorder rec;
      CommandCall call = make_call("ota_status", page);
      call.invoke_key = wrong;
      testing::internal::CaptureStderr();
      const Admission a = admit_call(product_gate(), call, rec.handlers());
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(a.outcome, CallOutcome::Dropped);
      EXPECT_FALSE(a.answer.has_value());
      EXPECT_TRUE(rec.seen.empty());
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_NE(err.find("ota_status"), std::string::npos) << err;
      EXPECT_EQ(err.find(expected), std::string::npos) << "the expected key leaked: " << err;
    }
  }
  // A gate without a key admits nothing, even a call without a key.
  Recorder rec;
  CommandCall call = make_call("ota_status", "velko://localhost/");
  call.invoke_key = "";
  CallGate gate = product_gate();
  gate.invoke_key = "";
  testing::internal::CaptureStderr();
  EXPECT_EQ(admit_call(gate, call, rec.handlers()).outcome, CallOutcome::Dropped);
  testing::internal::GetCapturedStderr();
}

TEST(AdmitCall, ChannelFetchIsNeverRefused) {
  for (const char* page : {"velko://localhost/", "http://127.0.0.1:47291/", "http://example.com/", "garbage"}) {
    Recorder rec;
    const Admission a = admit_call(product_gate(), make_call("plugin:__VELKO_CHANNEL__|fetch", page), rec.handlers());
    EXPECT_EQ(a.outcome, CallOutcome::Dispatched) << page;
    ASSERT_EQ(rec.seen.size(), 1u) << page;
    EXPECT_EQ(rec.seen[0].group, "__VELKO_CHANNEL__");
    EXPECT_EQ(rec.seen[0].command, "fetch");
    EXPECT_EQ(rec.seen[0].grants, 0u);
  }
  // Only that exact name: a look-alike is refused.
  Recorder rec;
  const Admission a =
      admit_call(product_gate(), make_call("plugin:__VELKO_CHANNEL__|fetch2", "velko://localhost/"), rec.handlers());
  EXPECT_EQ(a.outcome, CallOutcome::Refused);
}

TEST(AdmitCall, CallsThatNoHandlerTakesAreNotFound) {
  // No handler for the group, a handler that does not know the command, no
  // application handler at all.
  CallHandlers handlers;
  handlers.groups.emplace("event", [](std::string_view, const json::Json&, const std::vector<CommandGrant>&) {
    return std::optional<CommandAnswer>();
  });
  const struct {
    const char* command;
    const char* text;
  } cases[] = {
      {"plugin:window|start_dragging", "Command start_dragging not found"},
      {"plugin:event|listen", "Command listen not found"},
      {"launcher_status", "Command launcher_status not found"},
      {"plugin:__VELKO_CHANNEL__|fetch", "Command fetch not found"},
  };
  for (const auto& c : cases) {
    const Admission a = admit_call(product_gate(), make_call(c.command, "velko://localhost/index.html"), handlers);
    EXPECT_EQ(a.outcome, CallOutcome::Dispatched) << c.command;
    ASSERT_TRUE(a.answer.has_value());
    ASSERT_FALSE(a.answer->ok());
    EXPECT_EQ(a.answer->error().text, c.text);
  }
  // A handler's own error text goes back unchanged.
  handlers.app = [](std::string_view, const json::Json&, const std::vector<CommandGrant>&) {
    return std::optional<CommandAnswer>(err("No app update is waiting."));
  };
  const Admission a = admit_call(product_gate(), make_call("restart_to_update", "http://127.0.0.1:47291/"), handlers);
  EXPECT_EQ(a.answer->error().text, "No app update is waiting.");
}

// A small table of our own for the rules that the product table does not reach.
AccessTable custom_table(bool app_manifest) {
  AccessTable t;
  t.app_manifest_present = app_manifest;
  auto grant = [](GrantOrigin origin, const std::vector<const char*>& windows,
                  const std::vector<const char*>& webviews) {
    CommandGrant g;
    g.origin = std::move(origin);
    for (const char* w : windows) g.windows.push_back(*LabelPattern::compile(w));
    for (const char* w : webviews) g.webviews.push_back(*LabelPattern::compile(w));
    return g;
  };
  const GrantOrigin embedded{GrantOrigin::Kind::EmbeddedPage, std::nullopt};
  const GrantOrigin served{GrantOrigin::Kind::RemotePage, *OriginPattern::compile("http://127.0.0.1:47291")};
  t.grants["plugin:event|listen|extra"].push_back(grant(embedded, {"*"}, {}));
  t.grants["plugin:window|title"].push_back(grant(embedded, {"settings-*"}, {"side?ar"}));
  t.grants["ota_status"].push_back(grant(embedded, {"*"}, {}));
  t.grants["ota_status"].push_back(grant(served, {"*"}, {}));
  t.denials["ota_status"].push_back(grant(served, {"nothing"}, {}));
  return t;
}

TEST(AdmitCall, RulesOfTheCheck) {
  const AccessTable with_manifest = custom_table(true);
  const AccessTable without_manifest = custom_table(false);
  CallGate gate{&with_manifest, KEY, {}};
  Recorder rec;
  CallHandlers handlers = rec.handlers();

  // A group command's bare name ends at the next "|".
  auto a = admit_call(gate, make_call("plugin:event|listen|extra", "velko://localhost/"), handlers);
  EXPECT_EQ(a.outcome, CallOutcome::Dispatched);
  EXPECT_EQ(rec.seen.back().command, "listen");

  // A web-view pattern admits a call that no window pattern would.
  CommandCall call = make_call("plugin:window|title", "velko://localhost/", "main");
  call.webview_label = "sidebar";
  EXPECT_EQ(admit_call(gate, call, handlers).outcome, CallOutcome::Dispatched);
  call.webview_label = "main";
  EXPECT_EQ(admit_call(gate, call, handlers).outcome, CallOutcome::Refused);
  call.window_label = "settings-1";
  EXPECT_EQ(admit_call(gate, call, handlers).outcome, CallOutcome::Dispatched);

  // A denial fitting the origin wins over a grant, whatever the labels.
  EXPECT_EQ(admit_call(gate, make_call("ota_status", "http://127.0.0.1:47291/"), handlers).outcome,
            CallOutcome::Refused);
  EXPECT_EQ(admit_call(gate, make_call("ota_status", "velko://localhost/"), handlers).outcome, CallOutcome::Dispatched);

  // Without the application's own manifest the embedded page calls
  // application commands unchecked; remote pages and group commands stay checked.
  CallGate open_gate{&without_manifest, KEY, {}};
  EXPECT_EQ(admit_call(open_gate, make_call("launcher_status", "velko://localhost/"), handlers).outcome,
            CallOutcome::Dispatched);
  EXPECT_EQ(admit_call(open_gate, make_call("launcher_status", "http://127.0.0.1:47291/"), handlers).outcome,
            CallOutcome::Refused);
  EXPECT_EQ(admit_call(open_gate, make_call("plugin:window|close", "velko://localhost/"), handlers).outcome,
            CallOutcome::Refused);
}

TEST(CallOrigin, EmbeddedPageOnlyForTheApplicationsOwnSchemeAndHost) {
  const std::vector<std::string> extra = {"quillet-extra"};
  const struct {
    const char* url;
    bool embedded;
    bool embedded_with_extra;
  } cases[] = {
      {"velko://localhost", true, true},
      {"velko://localhost/", true, true},
      {"velko://localhost/index.html?x#y", true, true},
      // The scheme is case-insensitive; the host of this non-special scheme is not.
      {"VELKO://localhost/index.html", true, true},
      {"velko://LOCALHOST/", false, false},
      {"VELKO://LOCALHOST/index.html", false, false},
      {"velko://LocalHost/x", false, false},
      {"velko://localhost:8080/", true, true},
      {"velko://127.0.0.1/", false, false},
      {"velko://localhost.evil.example/", false, false},
      {"velko://evil.example/", false, false},
      {"http://localhost/", false, false},
      {"https://localhost/", false, false},
      {"http://127.0.0.1:47291/", false, false},
      {"quillet-extra://anything/", false, true},
      {"", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : cases) {
    const CallOrigin plain = call_origin(c.url);
    EXPECT_EQ(plain.kind == CallOrigin::Kind::EmbeddedPage, c.embedded) << c.url;
    if (plain.kind == CallOrigin::Kind::RemotePage) {
      EXPECT_EQ(plain.url, c.url);
    }
    EXPECT_EQ(call_origin(c.url, extra).kind == CallOrigin::Kind::EmbeddedPage, c.embedded_with_extra) << c.url;
  }
}

TEST(InvokeKey, FreshRandomKeysOfAtLeast128Bits) {
  std::set<std::string> keys;
  for (int i = 0; i < 32; ++i) {
    auto key = new_invoke_key();
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(key->size(), 64u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
    keys.insert(*key);
  }
  EXPECT_EQ(keys.size(), 32u);
  EXPECT_TRUE(invoke_key_matches(KEY, KEY));
  EXPECT_FALSE(invoke_key_matches(KEY, "0123456789abcdef0123456789abcdeF"));
  EXPECT_FALSE(invoke_key_matches("", ""));
}

}  // namespace
}  // namespace quillet_lib::shell
