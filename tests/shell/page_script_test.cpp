// The page scripts run in Node (a real JavaScript engine) against a minimal
// window: the global object's members, calls and answers, event listeners,
// the drag region, the plug-in scripts and the bridge's page address.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/event_bus.hpp"
#include "shell/page_scripts.hpp"
#include "support/test_util.hpp"

namespace quillet_lib::shell {
namespace {

// Each test calls run() itself, so each one starts its own Node process and checks only the keys
// it needs from the harness's JSON output.
class PageScripts : public testing::Test {
 protected:
  // Writes five scripts to a fresh temporary directory and passes their paths to the harness in a
  // fixed order: api, bridge, then the log, notification and updater plug-ins. The harness's
  // standard output must be one JSON document.
  nlohmann::json run() {
    quillet_test::TempDir dir;
    // The key holds double quotes, so the check on firstCall's key also shows the key is quoted
    // into the script intact; "main" is the label the drag region reports.
    quillet_test::write_file(dir / "api.js", api_script("key-\"1\"", "main"));
    quillet_test::write_file(dir / "bridge.js", bridge_script());
    quillet_test::write_file(dir / "log.js", LOG_PLUGIN_SCRIPT);
    quillet_test::write_file(dir / "notification.js", NOTIFICATION_PLUGIN_SCRIPT);
    quillet_test::write_file(dir / "updater.js", UPDATER_PLUGIN_SCRIPT);
    const std::string harness = std::string(QUILLET_SOURCE_DIR) + "/tests/shell/page_script_harness.js";
    auto r = quillet_test::run_command({"node", harness, (dir / "api.js").string(), (dir / "bridge.js").string(),
                                        (dir / "log.js").string(), (dir / "notification.js").string(),
                                        (dir / "updater.js").string()});
    // EXPECT rather than ASSERT, so parsing still runs, and a failed run shows the harness's
    // standard error.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }
};

TEST_F(PageScripts, TheGlobalObjectHasItsMembersAndThePluginsAddReadOnlyOnes) {
  const auto out = run();
  EXPECT_EQ(out["members"],
            nlohmann::json({"app", "core", "dpi", "event", "image", "log", "menu", "mocks", "notification", "path",
                            "tray", "updater", "webview", "webviewWindow", "window"}));
  EXPECT_EQ(out["pluginsReadOnly"], true);
}

TEST_F(PageScripts, InvokeCarriesTheKeyAndSettlesWithTheAnswer) {
  const auto out = run();
  EXPECT_EQ(out["firstCall"]["cmd"], "echo");
  EXPECT_EQ(out["firstCall"]["key"], "key-\"1\"");
  EXPECT_EQ(out["firstCall"]["args"], nlohmann::json({{"a", 1}}));
  EXPECT_EQ(out["resolved"], nlohmann::json({{"echo", {{"a", 1}}}}));
  EXPECT_EQ(out["rejected"], "Command fails not allowed by ACL");
}

TEST_F(PageScripts, EventListenersReceiveEventAndPayloadAndCanUnlisten) {
  const auto out = run();
  EXPECT_EQ(out["listenArgs"]["event"], "launcher://status");
  // ASSERT first, so that heard[0] is only read when exactly one event was heard.
  ASSERT_EQ(out["heard"].size(), 1u);
  EXPECT_EQ(out["heard"][0]["event"], "launcher://status");
  EXPECT_EQ(out["heard"][0]["payload"], nlohmann::json({{"seq", 3}}));
  EXPECT_EQ(out["unlistenCall"], nlohmann::json({{"cmd", "plugin:event|unlisten"},
                                                 {"args", {{"event", "launcher://status"}, {"eventId", 42}}}}));
}

TEST_F(PageScripts, TheDragRegionDragsOnAPressAndTogglesOnADoubleClickReleasedInPlace) {
  const auto out = run();
  // Order matters: the press starts dragging first, and only the double click released in place
  // toggles maximizing.
  EXPECT_EQ(out["dragCalls"],
            nlohmann::json({"plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"}));
  EXPECT_EQ(out["dragLabel"], "main");
}

TEST_F(PageScripts, TheBridgeSendsThePagesOwnAddressAndOnlyItsPageGetsEvents) {
  const auto out = run();
  ASSERT_EQ(out["posted"].size(), 2u);
  const auto& call = out["posted"][0];
  EXPECT_EQ(call["cmd"], "ping");
  EXPECT_EQ(call["url"], "http://127.0.0.1:47291/page?x=1");  // not the "url" the page put in its message
  EXPECT_EQ(call["callback"], "9");
  // The token is 32 characters long, and the second post must carry the very same token as the
  // first.
  EXPECT_EQ(call["token"].get<std::string>().size(), 32u);
  EXPECT_EQ(out["posted"][1]["token"], call["token"]);
  EXPECT_EQ(out["bridgeAnswers"], nlohmann::json::array({{{"callback", "9"}, {"ok", true}, {"value", "pong"}}}));
  EXPECT_EQ(out["bridgeEvents"], nlohmann::json::array({{{"event", "y"}}}));
}

TEST(EventDelivery, TheScriptNamesThePageLoadAndQuotesEverything) {
  const std::string s = event_delivery_script("tok'en", "a:b", 3, 4, json::Json{{"x", "</script>\"'"}});
  // The payload is JSON inside a JSON string: the value </script>"' becomes "</script>\"'" in the
  // message, then \"</script>\\\"'\" once quoted as the argument. The single quotes stay bare
  // inside the double-quoted literal.
  EXPECT_EQ(s,
            "window.__velkoDeliver && window.__velkoDeliver(\"tok'en\", "
            "\"{\\\"event\\\":\\\"a:b\\\",\\\"id\\\":3,\\\"handler\\\":4,\\\"payload\\\":{\\\"x\\\":\\\"</"
            "script>\\\\\\\"'\\\"}}\");");
}

}  // namespace
}  // namespace quillet_lib::shell
