// The GTK shell under a real Wayland compositor (sway, headless, started by
// the test): the desktop tells a client no window positions, so the shell
// reports none, and the window carries the app id that the installed desktop
// entry is named by. Skipped where sway is not installed.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "backends.hpp"

namespace quillet_lib::shell {
namespace {

std::optional<std::filesystem::path> find_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// A headless sway for this test process. sway refuses to run as root, so a
// root test runs it as "nobody" with a runtime folder of that user's.
class Sway {
 public:
  Sway() {
    if (!find_program("sway")) {
      why_ = "sway is not installed";
      return;
    }
    char dir_template[] = "/tmp/quillet-wayland-XXXXXX";
    if (!::mkdtemp(dir_template)) {
      why_ = "no runtime folder";
      return;
    }
    runtime_ = dir_template;
    std::vector<std::string> argv = {"sway", "-c", "/dev/null"};
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (!nobody || ::chown(runtime_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        why_ = "cannot hand the runtime folder to nobody";
        return;
      }
      argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
    process_ = std::make_unique<quillet_test::BackgroundProcess>(
        argv, std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime_.string()},
                                                 {"WLR_BACKENDS", "headless"},
                                                 {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                                 {"WLR_RENDERER", "pixman"}});
    const bool up = quillet_test::wait_until([this] {
      for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("wayland-") && !name.ends_with(".lock")) socket_ = name;
        if (name.starts_with("sway-ipc.")) ipc_ = entry.path();
      }
      return !socket_.empty() && !ipc_.empty();
    });
    if (!up) why_ = "sway did not start";
  }
  ~Sway() {
    process_.reset();
    std::error_code ec;
    std::filesystem::remove_all(runtime_, ec);
  }
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // Empty when sway runs; else why not.
  const std::string& why() const { return why_; }
  const std::filesystem::path& runtime() const { return runtime_; }
  const std::string& socket() const { return socket_; }

  // What sway reports of its windows, as JSON text.
  std::string tree() const {
    const std::string command = "SWAYSOCK='" + ipc_.string() + "' swaymsg -t get_tree";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

 private:
  std::string why_;
  std::filesystem::path runtime_;
  std::string socket_;
  std::filesystem::path ipc_;
  std::unique_ptr<quillet_test::BackgroundProcess> process_;
};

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
