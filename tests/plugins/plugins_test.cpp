#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "context/app_context.hpp"
#include "lib.hpp"
#include "logging/logging.hpp"
#include "shell/fake/fake_shell.hpp"
#include "shell/page_scripts.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/plugins/single_instance.hpp"
#include "support/test_util.hpp"

using namespace quillet_lib;
namespace si = shell::single_instance;

namespace {

AppContext context() {
  auto ctx = run_inner(build_embedded_assets());
  EXPECT_TRUE(ctx.ok());
  return std::move(ctx).value();
}

TEST(Plugins, RegisteredInInitialisationOrderWithTheirPageScripts) {
  const shell::Builder b = app_builder();
  std::vector<std::string> names;
  for (const auto& p : b.plugins) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"log", "notification", "updater", "single-instance"}));
  EXPECT_EQ(b.plugins[0].page_script, shell::LOG_PLUGIN_SCRIPT);
  EXPECT_EQ(b.plugins[1].page_script, shell::NOTIFICATION_PLUGIN_SCRIPT);
  EXPECT_EQ(b.plugins[2].page_script, shell::UPDATER_PLUGIN_SCRIPT);
  EXPECT_TRUE(b.plugins[3].page_script.empty());
}

TEST(Plugins, LogPluginFailureFailsTheBuild) {
  quillet_test::write_file(quillet_test::home() / ".local/state/com.quillet.tanager", "a file, not a folder");
  shell::fake::FakeShell app(app_builder(), context());
  auto built = app.build();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().text, "failed to initialize plugin `log`: Not a directory (os error 20)");
}

// The first instance listens on the fixed socket, hands a later launch to its
// callback on a runtime thread (which brings the main window forward), and
// removes the socket file at the final exit.
TEST(Plugins, ListeningInstance) {
  const std::string path = si::socket_path("com.quillet.tanager");
  si::remove_socket(path);

  std::mutex mu;
  std::vector<std::string> records;
  bool on_main_thread = true;
  shell::fake::FakeShell* fake = nullptr;
  logging::set_observer([&](logging::Level, std::string_view target, std::string_view message) {
    if (message.find("second Quillet instance") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    records.push_back(std::string(target) + " " + std::string(message));
    on_main_thread = fake->is_main_thread();
  });

  shell::fake::FakeShell app(app_builder(), context());
  fake = &app;
  ASSERT_TRUE(app.build().ok());
  EXPECT_TRUE(std::filesystem::exists(quillet_test::home() / ".local/state/com.quillet.tanager/Quillet.log"));
  ASSERT_TRUE(quillet_test::wait_until([&] { return std::filesystem::exists(path); }));

  EXPECT_EQ(si::hand_over(path, si::encode_message("/home/x", {"/opt/Quillet/Quillet"})), si::Outcome::HandedOver);
  ASSERT_TRUE(quillet_test::wait_until([&] {
    std::lock_guard lock(mu);
    return !records.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(records,
              std::vector<std::string>{"quillet_lib second Quillet instance requested; focusing existing window"});
    EXPECT_FALSE(on_main_thread);
  }
  // The callback brings the main window forward: none is open yet, so it is
  // opened on the launcher page. It runs on the listener's thread, which
  // builds the window first and shows it after, so the test waits for the
  // shown window rather than for the window alone.
  ASSERT_TRUE(quillet_test::wait_until([&] {
    auto main = app.window_state("main");
    return main && main->visible;
  })) << "the main window was never shown";
  EXPECT_EQ(app.window_state("main")->url, "velko://localhost/index.html");

  // A later launch that brings a token (and one of this version without)
  // hands it on for the focus the callback asks for, and no further.
  auto lent = [&] {
    std::vector<std::string> out;
    for (const auto& call : app.calls()) {
      if (call.starts_with("lend_activation_token") || call == "set_focus main") out.push_back(call);
    }
    return out;
  };
  const auto before = lent();
  EXPECT_EQ(si::hand_over(path, si::encode_message("/home/x", {"/opt/Quillet/Quillet"}, "")), si::Outcome::HandedOver);
  EXPECT_EQ(si::hand_over(path, si::encode_message("/home/x", {"/opt/Quillet/Quillet"}, "tok-1")),
            si::Outcome::HandedOver);
  ASSERT_TRUE(quillet_test::wait_until([&] { return lent().size() == before.size() + 4; })) << lent().size();
  const auto after = lent();
  EXPECT_EQ(std::vector<std::string>(after.begin() + std::ptrdiff_t(before.size()), after.end()),
            (std::vector<std::string>{"set_focus main", "lend_activation_token tok-1", "set_focus main",
                                      "lend_activation_token none"}));

  shell::RunEvent exit_event;
  exit_event.kind = shell::RunEventKind::Exit;
  app.run_event(exit_event);
  EXPECT_FALSE(std::filesystem::exists(path));
  logging::set_observer(nullptr);
}

}  // namespace
