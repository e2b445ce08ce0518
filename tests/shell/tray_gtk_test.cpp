// Status-bar icons on the real GTK shell, on a private Xvfb display: the
// GtkStatusIcon and its GtkMenu as built, the signals a desktop sends turned
// into icon and menu events, and PNG decoding through GdkPixbuf.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "support/test_util.hpp"

namespace quillet_lib::shell {
namespace {

using quillet_test::XServer;

// Views the string's bytes without copying; the span must not outlive the string.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string shipped_icon() {
  return quillet_test::read_file(std::filesystem::path(QUILLET_SOURCE_DIR) / "icons/32x32.png");
}

// Saves a pixbuf in `format` ("png", "jpeg") through GdkPixbuf's own writer.
std::string save(GdkPixbuf* pixbuf, const char* format) {
  // Returns the encoded bytes, or an empty string if GdkPixbuf fails. The argument list after
  // `error` is the key/value option list, which must end in nullptr. The buffer GdkPixbuf
  // allocates is freed with g_free after it has been copied.
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, &error, nullptr))
      << (error ? error->message : "");
  if (error) g_error_free(error);
  std::string out(buffer ? buffer : "", size);
  g_free(buffer);
  return out;
}

// The tables are indexed by the enum values, so their order must follow the enums. Only clicks and
// double-clicks name a button, and only clicks name pressed or released.
std::string describe(const TrayIconEvent& e) {
  static const char* kinds[] = {"click", "double-click", "enter", "move", "leave"};
  static const char* buttons[] = {"left", "right", "middle"};
  std::string out = std::string(kinds[int(e.kind)]) + " " + e.id;
  if (e.kind == TrayIconEventKind::Click || e.kind == TrayIconEventKind::DoubleClick) {
    out += std::string(" ") + buttons[int(e.button)];
  }
  if (e.kind == TrayIconEventKind::Click) {
    out += e.button_state == MouseButtonState::Pressed ? " pressed" : " released";
  }
  return out;
}

// The GdkPixbuf decoder must match the build's embedded RGBA byte for byte, not just in size.
TEST(GtkDecodePng, TheShippedIconDecodesToTheSamePixelsAsTheBuildsOwnDecoder) {
  auto image = gtk::decode_png_image(bytes(shipped_icon()));
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 32u);
  ASSERT_EQ(image->rgba.size(), DEFAULT_WINDOW_ICON_RGBA.size());
  EXPECT_EQ(0, std::memcmp(image->rgba.data(), DEFAULT_WINDOW_ICON_RGBA.data(), image->rgba.size()));
}

TEST(GtkDecodePng, AnImageWithoutAlphaComesOutOpaqueAndOddWidthsKeepNoRowPadding) {
  // 3 x 2 pixels, RGB only: GdkPixbuf pads such rows to 4 bytes.
  GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  ASSERT_NE(rgb, nullptr);
  guchar* pixels = gdk_pixbuf_get_pixels(rgb);
  // For 3 RGB pixels a row holds 9 bytes, and GdkPixbuf rounds the row stride up to 12, so pixels
  // must be addressed through the stride.
  const int stride = gdk_pixbuf_get_rowstride(rgb);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      pixels[y * stride + x * 3 + 0] = guchar(10 * x + y);
      pixels[y * stride + x * 3 + 1] = guchar(100 + x);
      pixels[y * stride + x * 3 + 2] = guchar(200 + y);
    }
  }
  const std::string png = save(rgb, "png");
  g_object_unref(rgb);

  // Tracing one pixel: x=2, y=1 sits at source offset 1*12 + 2*3 = 18 and at RGBA offset (1*3 +
  // 2)*4 = 20. It should read 21, 102, 201, then 255, because the source has no alpha channel.
  auto image = gtk::decode_png_image(bytes(png));
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_EQ(image->width, 3u);
  ASSERT_EQ(image->height, 2u);
  ASSERT_EQ(image->rgba.size(), 3u * 2 * 4);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const std::uint8_t* p = &image->rgba[std::size_t(y * 3 + x) * 4];
      EXPECT_EQ(p[0], 10 * x + y);
      EXPECT_EQ(p[1], 100 + x);
      EXPECT_EQ(p[2], 200 + y);
      EXPECT_EQ(p[3], 255);
    }
  }
}

// Every failing case, including a valid JPEG and PNGs cut short in the header or in the pixel
// data, must give an error starting with "decode PNG: ".
TEST(GtkDecodePng, AnythingButACompletePngIsAnError) {
  const std::string png = shipped_icon();
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 8, 8);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  const std::string jpeg = save(pixbuf, "jpeg");
  g_object_unref(pixbuf);
  struct Case {
    std::string name;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"text", "this is not an image"},
      {"jpeg", jpeg},
      {"cut in the header", png.substr(0, 20)},
      {"cut in the pixels", png.substr(0, png.size() / 2)},
  };
  for (const auto& c : cases) {
    auto image = gtk::decode_png_image(bytes(c.data));
    ASSERT_FALSE(image.ok()) << c.name;
    // rfind with a start position of 0 can only match at index 0, so this checks that the error
    // starts with the prefix.
    EXPECT_EQ(image.error().rfind("decode PNG: ", 0), 0u) << c.name << ": " << image.error();
  }
}

// The GTK shell on its own display, driven without its event loop: the test
// thread is the shell's main thread and pumps GTK itself. GTK and the shell
// exist once per process, and ctest runs every test in a process of its own.
class GtkTray : public testing::Test {
 protected:
  // The static flag skips any second test in the same process, because the GTK shell can be built
  // only once per process.
  void SetUp() override {
    static bool built_once = false;
    if (built_once) GTEST_SKIP() << "one GTK shell per process: run one test at a time (as ctest does)";
    built_once = true;
    xserver_ = std::make_unique<XServer>();
    // DISPLAY and NO_AT_BRIDGE are set before the shell is built, so GTK reads them when it starts
    // and connects to the private Xvfb display.
    ASSERT_FALSE(xserver_->display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", xserver_->display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    auto ctx = run_inner(build_embedded_assets());
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    auto built = gtk::build(Builder{}, std::move(ctx).value());
    ASSERT_TRUE(built.ok()) << built.error();
    shell_ = std::move(built).value();
    // The handle belongs to the shell in shell_; both are used by every test.
    app_ = &gtk::handle(*shell_);
  }

  void TearDown() override {
    // If SetUp skipped or failed there is no shell to tidy. Otherwise it pops down any menus a
    // test left open and pumps so the popdown is processed.
    if (!shell_) return;
    for (auto* s : {find("quillet-tray"), find("second")}) {
      if (s && s->menu) gtk_menu_popdown(s->menu);
    }
    pump();
  }

  // Runs at most 50 non-blocking iterations, so a steady stream of GTK events cannot keep the test
  // spinning forever.
  static void pump() {
    for (int i = 0; i < 50 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  }

  TrayIconConfig config(std::string id, bool menu_on_left_click = false) {
    auto image = app_->decode_png(bytes(shipped_icon()));
    EXPECT_TRUE(image.ok());
    auto open = menu_item("open", "Open Quillet", true);
    auto quit = menu_item("quit", "Quit", true);
    auto later = menu_item("later", "Check_Later", false);
    auto menu = menu_with_items({*open, *quit, *later});
    EXPECT_TRUE(menu.ok());
    TrayIconConfig c;
    c.id = id;
    c.icon = *image;
    c.tooltip = "Quillet";
    c.menu = *menu;
    c.menu_on_left_click = menu_on_left_click;
    // `id` is copied so each icon's lines name their own icon. The callbacks also check the
    // application and the icon id as they run.
    c.on_menu_event = [this, id](AppHandle& app, const MenuEvent& e) {
      heard_.push_back("menu " + id + " " + e.id);
      EXPECT_EQ(&app, app_);
    };
    c.on_tray_icon_event = [this](TrayIcon& icon, const TrayIconEvent& e) {
      heard_.push_back(describe(e));
      EXPECT_EQ(icon.id(), e.id);
    };
    return c;
  }

  // Returns null when the shell was never built or no icon has this id.
  gtk::StatusIcon* find(std::string_view id) { return shell_ ? shell_->find_status_icon(id) : nullptr; }

  // What a panel sends when the pointer button goes down or up on the icon.
  bool button(gtk::StatusIcon& s, const char* signal, GdkEventType type, guint button) {
    // Builds a button event and emits the signal with an out flag that a handler sets to claim the
    // event. The event is freed after the emit, and the pump runs any work the handler queued
    // before the flag is returned.
    GdkEvent* event = gdk_event_new(type);
    event->button.button = button;
    event->button.time = GDK_CURRENT_TIME;
    gboolean handled = FALSE;
    g_signal_emit_by_name(s.icon, signal, &event->button, &handled);
    gdk_event_free(event);
    pump();
    return handled;
  }

  // False for an icon built without a menu.
  static bool menu_shown(const gtk::StatusIcon& s) { return s.menu && gtk_widget_get_visible(GTK_WIDGET(s.menu)); }

  // g_list_free frees only the list; the menu still owns its widgets.
  static std::vector<GtkWidget*> items(const gtk::StatusIcon& s) {
    std::vector<GtkWidget*> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(s.menu));
    for (GList* l = children; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
    g_list_free(children);
    return out;
  }

  std::unique_ptr<XServer> xserver_;
  std::unique_ptr<gtk::GtkShell> shell_;
  AppHandle* app_ = nullptr;
  std::vector<std::string> heard_;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

TEST_F(GtkTray, TheStatusIconAndItsMenuAreBuiltAsConfigured) {
  auto icon = app_->build_tray_icon(config("quillet-tray"));
  ASSERT_TRUE(icon.ok()) << icon.error();
  EXPECT_EQ(app_->tray_by_id("quillet-tray").get(), icon->get());
  EXPECT_EQ(app_->tray_by_id("second"), nullptr);
  gtk::StatusIcon* s = find("quillet-tray");
  ASSERT_NE(s, nullptr);

  gchar* tooltip = gtk_status_icon_get_tooltip_text(s->icon);
  EXPECT_STREQ(tooltip, "Quillet");
  g_free(tooltip);
  EXPECT_TRUE(gtk_status_icon_get_visible(s->icon));
  ASSERT_EQ(gtk_status_icon_get_storage_type(s->icon), GTK_IMAGE_PIXBUF);
  GdkPixbuf* pixbuf = gtk_status_icon_get_pixbuf(s->icon);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  EXPECT_FALSE(s->icon_as_template);
  EXPECT_FALSE(s->menu_on_left_click);

  const auto entries = items(*s);
  ASSERT_EQ(entries.size(), 3u);
  const std::vector<std::string> labels = {"Open Quillet", "Quit", "Check_Later"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(entries[i])), labels[i]);
    // Labels are set without mnemonics, so "Check_Later" is shown with its underscore as written.
    // The sensitivity check expects only the first two items to be enabled.
    EXPECT_FALSE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(entries[i])));
    EXPECT_EQ(gtk_widget_get_sensitive(entries[i]), i < 2) << labels[i];
  }

  auto again = app_->build_tray_icon(config("quillet-tray"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "a status-bar icon with id `quillet-tray` already exists");
}

TEST_F(GtkTray, ImageTemplateFlagAndVisibilityReachTheStatusIcon) {
  ASSERT_TRUE(app_->build_tray_icon(config("quillet-tray")).ok());
  auto icon = app_->tray_by_id("quillet-tray");
  ASSERT_NE(icon, nullptr);
  gtk::StatusIcon* s = find("quillet-tray");

  ASSERT_TRUE(icon->set_visible(false).ok());
  EXPECT_FALSE(gtk_status_icon_get_visible(s->icon));
  // 16*8*4 = 512 bytes fills a 16x8 RGBA image exactly.
  ASSERT_TRUE(icon->set_icon(Image{std::vector<std::uint8_t>(16 * 8 * 4, 0x80), 16, 8}).ok());
  EXPECT_EQ(gdk_pixbuf_get_width(gtk_status_icon_get_pixbuf(s->icon)), 16);
  EXPECT_EQ(gdk_pixbuf_get_height(gtk_status_icon_get_pixbuf(s->icon)), 8);
  ASSERT_TRUE(icon->set_icon_as_template(true).ok());
  EXPECT_TRUE(s->icon_as_template);

  // The refresh: image, template off, visible.
  auto image = app_->decode_png(bytes(shipped_icon()));
  ASSERT_TRUE(image.ok());
  ASSERT_TRUE(icon->set_icon(*image).ok());
  ASSERT_TRUE(icon->set_icon_as_template(false).ok());
  ASSERT_TRUE(icon->set_visible(true).ok());
  EXPECT_TRUE(gtk_status_icon_get_visible(s->icon));
  EXPECT_FALSE(s->icon_as_template);
  EXPECT_EQ(gdk_pixbuf_get_width(gtk_status_icon_get_pixbuf(s->icon)), 32);

  // A 2x2 RGBA image needs 16 bytes, so 5 bytes are refused and the status icon keeps its 32-pixel
  // image.
  EXPECT_FALSE(icon->set_icon(Image{std::vector<std::uint8_t>(5, 0), 2, 2}).ok());
  EXPECT_EQ(gdk_pixbuf_get_width(gtk_status_icon_get_pixbuf(s->icon)), 32);
}

TEST_F(GtkTray, ChangesFromAnotherThreadAreQueuedToTheMainThread) {
  ASSERT_TRUE(app_->build_tray_icon(config("quillet-tray")).ok());
  gtk::StatusIcon* s = find("quillet-tray");
  std::thread worker([&] {
    auto icon = app_->tray_by_id("quillet-tray");
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->set_visible(false).ok());
  });
  worker.join();
  // The worker has finished, yet the change is still waiting for the main loop, so GTK has not
  // applied it.
  EXPECT_TRUE(gtk_status_icon_get_visible(s->icon));  // not yet: queued
  // Keeps pumping GTK until the queued hide reaches the status icon.
  ASSERT_TRUE(quillet_test::wait_until([&] {
    pump();
    return !gtk_status_icon_get_visible(s->icon);
  }));
}

TEST_F(GtkTray, ButtonsBecomeClickEventsAndOnlyARightPressOpensTheMenu) {
  ASSERT_TRUE(app_->build_tray_icon(config("quillet-tray")).ok());
  gtk::StatusIcon* s = find("quillet-tray");

  // An unclaimed left press returns false. A button-8 press and a lone right release are sent
  // later; the first is dropped and the second is reported without opening a menu.
  EXPECT_FALSE(button(*s, "button-press-event", GDK_BUTTON_PRESS, 1));
  EXPECT_FALSE(menu_shown(*s));
  button(*s, "button-release-event", GDK_BUTTON_RELEASE, 1);
  button(*s, "button-press-event", GDK_2BUTTON_PRESS, 1);
  button(*s, "button-press-event", GDK_BUTTON_PRESS, 2);
  button(*s, "button-release-event", GDK_BUTTON_RELEASE, 2);
  button(*s, "button-press-event", GDK_BUTTON_PRESS, 8);  // a side button: not reported
  button(*s, "button-release-event", GDK_BUTTON_RELEASE, 3);
  EXPECT_FALSE(menu_shown(*s));
  // A left press that GTK turns into "activate" opens nothing either.
  g_signal_emit_by_name(s->icon, "activate");
  pump();
  EXPECT_FALSE(menu_shown(*s));

  EXPECT_TRUE(button(*s, "button-press-event", GDK_BUTTON_PRESS, 3));
  EXPECT_TRUE(menu_shown(*s));
  EXPECT_EQ(heard_, (std::vector<std::string>{"click quillet-tray left pressed", "click quillet-tray left released",
                                              "double-click quillet-tray left", "click quillet-tray middle pressed",
                                              "click quillet-tray middle released", "click quillet-tray right released",
                                              "click quillet-tray right pressed"}));
}

TEST_F(GtkTray, WithTheMenuOnALeftClickTheLeftPressAndActivateOpenIt) {
  ASSERT_TRUE(app_->build_tray_icon(config("quillet-tray", true)).ok());
  gtk::StatusIcon* s = find("quillet-tray");
  EXPECT_TRUE(s->menu_on_left_click);
  // With menu_on_left_click set, the left press is claimed and opens the menu. After the popdown,
  // "activate" reopens it without any event being heard.
  EXPECT_TRUE(button(*s, "button-press-event", GDK_BUTTON_PRESS, 1));
  EXPECT_TRUE(menu_shown(*s));
  gtk_menu_popdown(s->menu);
  pump();
  ASSERT_FALSE(menu_shown(*s));
  g_signal_emit_by_name(s->icon, "activate");
  pump();
  EXPECT_TRUE(menu_shown(*s));
  EXPECT_EQ(heard_, (std::vector<std::string>{"click quillet-tray left pressed"}));
}

TEST_F(GtkTray, ThePopupMenuRequestOpensTheMenu) {
  ASSERT_TRUE(app_->build_tray_icon(config("quillet-tray")).ok());
  gtk::StatusIcon* s = find("quillet-tray");
  // The popup-menu signal carries a button and a time; it opens the menu without any click being
  // reported.
  g_signal_emit_by_name(s->icon, "popup-menu", 3u, guint(GDK_CURRENT_TIME));
  pump();
  EXPECT_TRUE(menu_shown(*s));
  EXPECT_TRUE(heard_.empty());
}

TEST_F(GtkTray, AChosenItemReachesTheMenuCallbackOfEveryIconAndEventsStayWithTheirIcon) {
  ASSERT_TRUE(app_->build_tray_icon(config("quillet-tray")).ok());
  auto no_menu = config("second");
  no_menu.menu.reset();
  ASSERT_TRUE(app_->build_tray_icon(no_menu).ok());
  gtk::StatusIcon* first = find("quillet-tray");
  gtk::StatusIcon* second = find("second");
  ASSERT_EQ(second->menu, nullptr);

  button(*first, "button-press-event", GDK_BUTTON_PRESS, 3);
  ASSERT_TRUE(menu_shown(*first));
  const auto entries = items(*first);
  // Quit is chosen before Open. Each choice reaches the menu callback of both icons, including
  // "second", whose menu is null.
  gtk_menu_item_activate(GTK_MENU_ITEM(entries[1]));  // "Quit"
  gtk_menu_item_activate(GTK_MENU_ITEM(entries[0]));  // "Open Quillet"
  pump();
  // A right press on an icon without a menu is reported and opens nothing.
  EXPECT_FALSE(button(*second, "button-press-event", GDK_BUTTON_PRESS, 3));
  button(*second, "button-release-event", GDK_BUTTON_RELEASE, 1);
  EXPECT_EQ(heard_, (std::vector<std::string>{"click quillet-tray right pressed", "menu quillet-tray quit",
                                              "menu second quit", "menu quillet-tray open", "menu second open",
                                              "click second right pressed", "click second left released"}));
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace
}  // namespace quillet_lib::shell
