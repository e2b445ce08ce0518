// A second launch of the built executable on a Wayland desktop that raises a
// window only for a valid activation token (headless sway with
// focus_on_window_activation focus). The user is in another window that
// covers Quillet's and starts Quillet again from there: the token the desktop
// gives that launch brings the running Quillet's window forward. Skipped
// where sway is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "shell/plugins/single_instance.hpp"
#include "support/sway.hpp"
#include "support/test_util.hpp"

namespace si = quillet_lib::shell::single_instance;

namespace {

const std::string EXE = std::string(QUILLET_BINARY_DIR) + "/Quillet/Quillet";

// Each window sway shows, by its app id (or title), with whether it has the focus.
std::map<std::string, bool> windows_of(const std::string& tree_text) {
  std::map<std::string, bool> out;
  const auto tree = nlohmann::json::parse(tree_text, nullptr, false);
  if (tree.is_discarded()) return out;
  auto walk = [&out](const auto& self, const nlohmann::json& node) -> void {
    if (node.contains("pid")) {
      const auto& app_id = node.value("app_id", nlohmann::json());
      const std::string name = app_id.is_string() ? app_id.get<std::string>() : node.value("name", std::string());
      out[name] = node.value("focused", false);
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
      if (node.contains(children)) {
        for (const auto& child : node[children]) self(self, child);
      }
    }
  };
  walk(walk, tree);
  return out;
}

// The hand-overs the running launcher logged: one line each.
std::size_t hand_overs_logged() {
  const std::string log =
      quillet_test::read_file(quillet_test::home() / ".local/state/com.quillet.tanager/Quillet.log");
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find("second Quillet instance requested", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST(SecondLaunchOnWayland, TheLaunchsTokenBringsTheRunningWindowForward) {
  // Tabbed: the user's window covers Quillet's entirely.
  quillet_test::Sway sway("focus_on_window_activation focus\nworkspace_layout tabbed\n");
  if (!sway.why().empty()) GTEST_SKIP() << sway.why();
  std::filesystem::remove_all(quillet_test::home() / ".local/state/com.quillet.tanager");
  si::remove_socket(si::socket_path("com.quillet.tanager"));
  auto env = sway.client_env();
  env["NO_AT_BRIDGE"] = "1";

  quillet_test::BackgroundProcess quillet({EXE}, env);
  ASSERT_TRUE(quillet_test::wait_until([&] { return windows_of(sway.tree()).contains("com.quillet.tanager"); },
                                       std::chrono::seconds(60)))
      << sway.tree();

  // The user's window opens over Quillet's and takes the focus; a click into
  // it gets the token a desktop launcher would hand to the program it starts.
  quillet_test::BackgroundProcess user({TOKEN_CLIENT}, env);
  const auto token = user.read_line(std::chrono::seconds(30));
  ASSERT_TRUE(token && !token->empty()) << "no activation token";
  auto windows = windows_of(sway.tree());
  ASSERT_TRUE(windows["token-client"]) << sway.tree();
  ASSERT_FALSE(windows["com.quillet.tanager"]);

  // A launch without a token still hands over and ends; the desktop lets
  // Quillet's window take no focus without one.
  auto plain = quillet_test::run_command({EXE, "--plain"}, env);
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_TRUE(quillet_test::wait_until([] { return hand_overs_logged() >= 1; })) << plain.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(windows_of(sway.tree())["com.quillet.tanager"]) << "focus without a token: the test shows nothing";

  auto with_token = quillet_test::run_command({EXE}, [&] {
    auto e = env;
    e["XDG_ACTIVATION_TOKEN"] = *token;
    return e;
  }());
  EXPECT_EQ(with_token.exit_code, 0) << with_token.err;
  EXPECT_TRUE(quillet_test::wait_until([] { return hand_overs_logged() >= 2; })) << with_token.err;
  EXPECT_TRUE(quillet_test::wait_until([&] { return windows_of(sway.tree())["com.quillet.tanager"]; }))
      << "Quillet's window did not take the focus: " << sway.tree();

  si::remove_socket(si::socket_path("com.quillet.tanager"));
}

}  // namespace
