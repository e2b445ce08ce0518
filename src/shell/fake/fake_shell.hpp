// A shell without a display for tests: the shell core (shell_core.hpp) on
// primitives that keep a real main thread of their own, record every change
// the launcher asks for, and simulate windows (pages, visibility,
// minimisation, focus, scale factors), monitors and work areas and status-bar
// icons. Tests drive the desktop's side: window and run events, page calls,
// downloads, clicks and menu choices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/builder.hpp"
#include "shell/call_pipeline.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell_core.hpp"
#include "shell/tray.hpp"

namespace quillet_lib::shell::fake {

// What the fake knows of one window.
struct FakeWindowState {
  WindowConfig config;
  bool visible = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  double scale_factor = 1.0;
  PhysicalSize inner_size;
  PhysicalPosition outer_position;
  std::string url;
  std::string page_token;  // changes with every page load
  double zoom = 1.0;
  Theme theme = Theme::Light;
  std::vector<std::string> scripts;  // every script the pages of the window run first
  std::vector<std::string> evaluated;
  // Events handed to the page that is loaded now.
  std::vector<PageDelivery> page_events;
  int presented = 0;  // times raised by show_app
};

// What the fake knows of one status-bar icon.
struct FakeTrayState {
  std::string id;
  std::optional<Image> icon;
  std::optional<std::string> tooltip;
  std::optional<Menu> menu;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
  bool visible = true;
};

struct FakeOptions {
  std::vector<Monitor> monitors;               // default: one 1920 x 1080 monitor, scale 1, work area below a 25 px bar
  double scale_factor = 1.0;                   // of new windows
  std::optional<std::size_t> primary_monitor;  // index into `monitors`; none: the desktop names none
  PhysicalPosition cursor;
  std::filesystem::path resource_dir = "/opt/quillet";
  // False: like Wayland, the desktop tells no window positions and takes none.
  bool window_positions = true;
};

struct PageCallOptions {
  std::optional<std::string> invoke_key;  // default: the shell's key
  std::optional<std::string> page_url;    // default: the window's page
  std::chrono::milliseconds wait{2000};
};

class FakeShell final : public ShellCore, private Platform {
 public:
  FakeShell(Builder builder, AppContext context, FakeOptions options = {});
  ~FakeShell() override;
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  // Recorded (emitted()), then sent as the core sends it.
  Status emit(std::string_view event, const json::Json& payload) override;
  Status emit_to(std::string_view window_label, std::string_view event, const json::Json& payload) override;
  // restart() records the restart, then ends the process with status 0 and
  // the line "fake shell: restart" on standard error (use a death test).

  // --- the application's life -------------------------------------------
  // Initialises the plug-ins (on the calling thread, like the real build).
  Status build(RunEventCallback run_event_callback = {});
  // On the main thread: the setup step, then the ready run event.
  void start();

  // --- test controls (any thread but the fake's main thread) ----------------
  // Runs `task` on the main thread and waits for it.
  void on_main(const std::function<void()>& task);
  // Waits until everything queued so far (and what it queued) has run.
  void flush();
  bool is_main_thread() const { return is_current(); }
  // Main-loop timers armed and not yet due (run_on_main_thread_after).
  std::size_t pending_timers() const;

  std::optional<FakeWindowState> window_state(std::string_view label);
  void update_window(std::string_view label, const std::function<void(FakeWindowState&)>& change);
  void set_monitors(std::vector<Monitor> monitors);
  // Whether the desktop has a status area (it has one unless told otherwise).
  void set_status_area(bool available);

  // Delivers a window event on the main thread and returns it as the handler left it.
  WindowEvent window_event(std::string_view label, WindowEvent event);
  // The user closes the window: close requested, then (unless refused) destroyed.
  void close_requested(std::string_view label);
  void run_event(RunEvent event);

  // A page of the window loads `url` (the bridge sees a new page).
  void load_page(std::string_view label, std::string_view url);
  using CallOptions = PageCallOptions;
  // A call from the page of the window; nothing when no answer arrives in time.
  std::optional<CallAnswer> page_call(std::string_view label, std::string command,
                                      json::Json args = json::Json::object(), CallOptions options = {});

  // A download started by the page of the window: the destination rule, the
  // download callback's request, the file written (with `bytes`) when allowed
  // and successful, and the finish event. Returns the destination.
  std::filesystem::path download(std::string_view label, std::string url, std::string_view suggested_name, bool success,
                                 std::string_view bytes = "data");

  std::optional<FakeTrayState> tray_state(std::string_view id);
  // Delivers a menu event with `item_id` to every menu callback, on the main
  // thread, whether or not any menu has such an item.
  void menu_event(std::string item_id);
  // Delivers an icon event to the callback of the icon it names, on the main thread.
  void tray_event(TrayIconEvent event);
  // The user clicks the icon with `button`: the press, then the menu opens
  // (recorded as "open_menu <id>") for a right click, or a left click when the
  // menu opens on a left click; the open menu takes the release, otherwise the
  // icon gets it.
  void tray_click(std::string_view id, MouseButton button);

  // Every change asked of the shell, in order, as short texts such as
  // "show main", "set_inner_size main 960x640", "navigate main http://...".
  std::vector<std::string> calls();
  void clear_calls();
  std::vector<std::pair<std::string, json::Json>> emitted();
  std::optional<int> exit_code();

 private:
  class FakeWindow;
  class FakeTray;

  // --- Platform ---
  bool is_current() const override;
  Status post(std::function<void()> task) override;
  Status post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void note(std::string_view change) override { record(std::string(change)); }
  bool loop_running() const override;
  Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config,
                                                      const NativeWindowSpec& spec) override;
  Result<MonitorList> monitors() override;
  Result<PhysicalPosition> pointer_position() override { return options_.cursor; }
  Result<std::unique_ptr<NativeTray>> create_tray(const TrayIconConfig& config) override;
  bool has_status_area() override { return status_area_; }
  Result<std::filesystem::path> package_dir() override { return options_.resource_dir; }
  void end_loop() override;
  [[noreturn]] void restart_process() override;

  void loop();
  void record(std::string call);
  FakeWindowState* find(std::string_view label);  // main thread only
  FakeTrayState* find_tray(std::string_view id);  // main thread only
  void queue_event(const std::string& label, WindowEvent event);
  void load_page_on_main(FakeWindowState& window, const std::string& url);

  FakeOptions options_;

  // The main thread and its queue.
  mutable std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool stopping_ = false;
  bool busy_ = false;
  std::thread::id main_id_;
  std::thread main_;

  // Main-thread state.
  bool status_area_ = true;

  std::mutex record_mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, json::Json>> emitted_;
  std::optional<int> exit_code_;
};

}  // namespace quillet_lib::shell::fake
