// The GTK shell under a real Wayland compositor (sway, headless, started by
// the test): the desktop tells a client no window positions, so the shell
// reports none, and the window carries the app id that the installed desktop
// entry is named by. Skipped where sway is not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "backends.hpp"
#include "support/sway.hpp"

namespace quillet_lib::shell {
namespace {

using quillet_test::Sway;

TEST(WaylandShell, TellsNoWindowPositionAndCarriesTheEntrysAppId) {
  Sway sway;
  if (!sway.why().empty()) GTEST_SKIP() << sway.why();
  ::unsetenv("DISPLAY");
  ::setenv("XDG_RUNTIME_DIR", sway.runtime().c_str(), 1);
  ::setenv("WAYLAND_DISPLAY", sway.socket().c_str(), 1);
  ::setenv("GDK_BACKEND", "wayland", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto built = gtk::build(Builder{}, testing_backends::test_context());
  ASSERT_TRUE(built.ok()) << built.error();
  AppHandle& app = gtk::handle(**built);

  WindowConfig config;
  config.label = "main";
  config.url = "index.html";
  config.title = "Quillet";
  config.inner_size = {960, 640};
  config.position = LogicalPosition{100, 100};  // the compositor places it anyway
  config.visible = true;
  auto window = app.build_window(config);
  ASSERT_TRUE(window.ok()) << window.error();
  gtk::WebViewWindow* native = (*built)->find("main");
  ASSERT_TRUE(native);
  ASSERT_TRUE(quillet_test::wait_until([&] {
    testing_backends::GtkBackend::pump();
    return gtk_widget_get_mapped(GTK_WIDGET(native->window));
  }));

  auto outer = (*window)->outer_position();
  ASSERT_TRUE(outer.ok()) << outer.error();
  EXPECT_EQ(*outer, std::nullopt);
  auto inner = (*window)->inner_position();
  ASSERT_TRUE(inner.ok()) << inner.error();
  EXPECT_EQ(*inner, std::nullopt);
  auto size = (*window)->inner_size();
  ASSERT_TRUE(size.ok());
  EXPECT_GT(size->width, 0u) << "the size is told";

  const std::string tree = sway.tree();
  EXPECT_NE(tree.find("\"app_id\": \"com.quillet.tanager\""), std::string::npos) << tree;
}

}  // namespace
}  // namespace quillet_lib::shell
