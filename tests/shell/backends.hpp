// The two shells behind one face, so that one behaviour suite runs on both:
// the fake always, the GTK shell on a private Xvfb display (skipped without
// one). Each backend says what a status-bar icon shows in the same terms.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "shell/fake/fake_shell.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "support/test_util.hpp"

namespace quillet_lib::shell::testing_backends {

inline AppContext test_context() {
  auto ctx = run_inner(build_embedded_assets());
  EXPECT_TRUE(ctx.ok()) << (ctx.ok() ? "" : ctx.error().text);
  return std::move(ctx).value();
}

// What a status-bar icon shows, as either backend reports it.
struct TrayView {
  std::optional<std::string> tooltip;
  bool visible = false;
  std::uint32_t icon_width = 0;  // 0: no image
  std::uint32_t icon_height = 0;
  bool icon_as_template = false;
  bool menu_on_left_click = false;
  std::vector<std::string> menu_texts;  // as shown: an underscore is no mnemonic
  std::vector<bool> menu_enabled;
};

// The fake shell: its own main thread; the test waits for it.
class FakeBackend {
 public:
  static constexpr bool PUMPS_BY_HAND = false;

  // Empty when the backend can run here; else why not.
  std::string start(Builder builder = {}) {
    fake_ = std::make_unique<fake::FakeShell>(std::move(builder), test_context());
    EXPECT_TRUE(fake_->build().ok());
    return {};
  }
  AppHandle& app() { return *fake_; }
  ShellCore& core() { return *fake_; }
  void pump() { fake_->flush(); }
  void on_main(const std::function<void()>& task) { fake_->on_main(task); }
  void stop() { fake_.reset(); }

  std::optional<TrayView> tray(std::string_view id) {
    auto s = fake_->tray_state(id);
    if (!s) return std::nullopt;
    TrayView v;
    v.tooltip = s->tooltip;
    v.visible = s->visible;
    if (s->icon) {
      v.icon_width = s->icon->width;
      v.icon_height = s->icon->height;
    }
    v.icon_as_template = s->icon_as_template;
    v.menu_on_left_click = s->menu_on_left_click;
    if (s->menu) {
      for (const auto& item : s->menu->items) {
        v.menu_texts.push_back(item.text);
        v.menu_enabled.push_back(item.enabled);
      }
    }
    return v;
  }
  // The user clicks the icon: the press, then the release unless a menu opened.
  void click(std::string_view id, MouseButton button) { fake_->tray_click(id, button); }
  bool menu_open(std::string_view id) {
    for (const auto& c : fake_->calls()) {
      if (c == "open_menu " + std::string(id)) return true;
    }
    return false;
  }
  void close_menus() { fake_->clear_calls(); }
  // The user closes the window.
  void close(std::string_view label) { fake_->close_requested(label); }
  // Every change asked of the shell (the fake records them).
  std::vector<std::string> calls() { return fake_->calls(); }
  void clear_calls() { fake_->clear_calls(); }

 private:
  std::unique_ptr<fake::FakeShell> fake_;
};

// The GTK shell on its own display, driven without its event loop: the test
// thread is the shell's main thread and pumps GTK itself. GTK and the shell
// exist once per process, and ctest runs every test in a process of its own.
class GtkBackend {
 public:
  static constexpr bool PUMPS_BY_HAND = true;

  std::string start(Builder builder = {}) {
    static bool built_once = false;
    if (built_once) return "one GTK shell per process: run one test at a time (as ctest does)";
    built_once = true;
    xserver_ = std::make_unique<quillet_test::XServer>();
    if (xserver_->display().empty()) return "no display: Xvfb did not start";
    ::setenv("DISPLAY", xserver_->display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    auto built = gtk::build(std::move(builder), test_context());
    if (!built) return "the GTK shell could not be built: " + built.error().text;
    shell_ = std::move(built).value();
    return {};
  }
  AppHandle& app() { return gtk::handle(*shell_); }
  ShellCore& core() { return *shell_; }
  static void pump() {
    for (int i = 0; i < 50 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  }
  void on_main(const std::function<void()>& task) { task(); }
  void clear_calls() {}
  void close(std::string_view label) {
    // What GTK does with the desktop's close request: "delete-event", then
    // the window goes unless a handler kept it.
    if (gtk::WebViewWindow* w = shell_->find(label)) {
      GdkEvent* event = gdk_event_new(GDK_DELETE);
      gboolean kept = FALSE;
      g_signal_emit_by_name(w->window, "delete-event", event, &kept);
      gdk_event_free(event);
      if (!kept) gtk_widget_destroy(GTK_WIDGET(w->window));
    }
    pump();
  }
  void stop() {
    close_menus();
    pump();
  }

  gtk::StatusIcon* status_icon(std::string_view id) { return shell_ ? shell_->find_status_icon(id) : nullptr; }
  gtk::WebViewWindow* window(std::string_view label) { return shell_ ? shell_->find(label) : nullptr; }

  static std::vector<GtkWidget*> items(const gtk::StatusIcon& s) {
    std::vector<GtkWidget*> out;
    if (!s.menu) return out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(s.menu));
    for (GList* l = children; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(children);
    return out;
  }

  std::optional<TrayView> tray(std::string_view id) {
    gtk::StatusIcon* s = status_icon(id);
    if (!s) return std::nullopt;
    TrayView v;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (gchar* tooltip = gtk_status_icon_get_tooltip_text(s->icon)) {
      v.tooltip = tooltip;
      g_free(tooltip);
    }
    v.visible = gtk_status_icon_get_visible(s->icon);
    if (gtk_status_icon_get_storage_type(s->icon) == GTK_IMAGE_PIXBUF) {
      GdkPixbuf* pixbuf = gtk_status_icon_get_pixbuf(s->icon);
      EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
      v.icon_width = std::uint32_t(gdk_pixbuf_get_width(pixbuf));
      v.icon_height = std::uint32_t(gdk_pixbuf_get_height(pixbuf));
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    v.icon_as_template = s->icon_as_template;
    v.menu_on_left_click = s->menu_on_left_click;
    for (GtkWidget* item : items(*s)) {
      EXPECT_FALSE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(item)));
      v.menu_texts.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
      v.menu_enabled.push_back(gtk_widget_get_sensitive(item));
    }
    return v;
  }

  // What a panel sends when the pointer button goes down or up on the icon.
  bool button(gtk::StatusIcon& s, const char* signal, GdkEventType type, guint number) {
    GdkEvent* event = gdk_event_new(type);
    event->button.button = number;
    event->button.time = GDK_CURRENT_TIME;
    gboolean handled = FALSE;
    g_signal_emit_by_name(s.icon, signal, &event->button, &handled);
    gdk_event_free(event);
    pump();
    return handled;
  }
  static guint number_of(MouseButton b) { return b == MouseButton::Left ? 1 : b == MouseButton::Middle ? 2 : 3; }

  void click(std::string_view id, MouseButton b) {
    gtk::StatusIcon* s = status_icon(id);
    ASSERT_NE(s, nullptr);
    button(*s, "button-press-event", GDK_BUTTON_PRESS, number_of(b));
    // An open menu grabs the pointer and takes the release.
    if (!menu_open(id)) button(*s, "button-release-event", GDK_BUTTON_RELEASE, number_of(b));
  }
  bool menu_open(std::string_view id) {
    gtk::StatusIcon* s = status_icon(id);
    return s && s->menu && gtk_widget_get_visible(GTK_WIDGET(s->menu));
  }
  void close_menus() {
    if (!shell_) return;
    for (const auto& [id, open] : opened_menus()) {
      if (open) gtk_menu_popdown(status_icon(id)->menu);
    }
    pump();
  }

 private:
  std::vector<std::pair<std::string, bool>> opened_menus() {
    std::vector<std::pair<std::string, bool>> out;
    for (const char* id : {"quillet-tray", "second", "a", "b", "t0", "t1", "t2", "t3", "t4", "t5"}) {
      out.emplace_back(id, menu_open(id));
    }
    return out;
  }

  std::unique_ptr<quillet_test::XServer> xserver_;
  std::unique_ptr<gtk::GtkShell> shell_;
};

// A fixture over one backend; skips when the backend cannot run here.
template <class B>
class OnBackend : public ::testing::Test {
 protected:
  virtual Builder builder() { return {}; }
  void SetUp() override {
    const std::string why = backend.start(builder());
    if (!why.empty()) GTEST_SKIP() << why;
    started_ = true;
  }
  void TearDown() override {
    if (started_) backend.stop();
  }

  B backend;

 private:
  bool started_ = false;
};

using Backends = ::testing::Types<FakeBackend, GtkBackend>;

struct BackendName {
  template <class B>
  static std::string GetName(int) {
    return std::is_same_v<B, FakeBackend> ? "Fake" : "Gtk";
  }
};

}  // namespace quillet_lib::shell::testing_backends
