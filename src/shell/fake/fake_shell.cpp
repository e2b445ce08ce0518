/*
 * Implements the test shell on a dedicated thread that plays the desktop's main thread. post and
 * post_after feed a deque and a time-ordered timer map under one mutex, and loop runs the tasks
 * one at a time with that lock released. Test controls reach the core through on_main, which runs
 * a task inline on that thread and otherwise posts it and waits. FakeWindow and FakeTray keep
 * their state in plain structs that tests copy out. Changes a desktop would report are posted back
 * as window events rather than delivered at once, and every page load gets a fresh page token that
 * filters deliveries.
 */
#include "shell/fake/fake_shell.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "shell/restart.hpp"

namespace quillet_lib::shell::fake {
namespace {

// A 1920 x 1080 monitor whose work area starts 25 px down and is 25 px shorter; the other fields
// keep Monitor's defaults.
std::vector<Monitor> default_monitors() {
  Monitor m;
  m.name = "FAKE-1";
  m.size = {1920, 1080};
  m.work_area_position = {0, 25};
  m.work_area_size = {1920, 1055};
  return {m};
}

// Negative logical lengths clamp to 0 before rounding. Example: 800.4 at scale 1.5 gives 1200.6,
// rounded to 1201.
std::uint32_t to_physical(double logical, double scale) {
  return static_cast<std::uint32_t>(std::lround(std::max(0.0, logical * scale)));
}

// Positions are not clamped, so a window may sit at negative coordinates. Example: 10.5 at scale 2
// gives 21.
PhysicalPosition to_physical(LogicalPosition p, double scale) {
  return {static_cast<std::int32_t>(std::lround(p.x * scale)), static_cast<std::int32_t>(std::lround(p.y * scale))};
}

// The counter is process-wide and atomic, so tokens differ across windows and across shells; the
// first one is "page-1".
std::string new_page_token() {
  static std::atomic<unsigned> next{0};
  return fmt::format("page-{}", ++next);
}

}  // namespace

// A simulated window: its state, changed on the main thread; changes the
// desktop would report come back as queued window events.
class FakeShell::FakeWindow final : public NativeWindow {
 public:
  FakeWindow(FakeShell& shell, FakeWindowState state) : shell_(shell), state(std::move(state)) {}

  bool is_visible() override { return state.visible; }
  bool is_minimized() override { return state.minimized; }
  bool is_maximized() override { return state.maximized; }
  bool is_focused() override { return state.focused; }
  double scale_factor() override { return state.scale_factor; }
  PhysicalSize inner_size() override { return state.inner_size; }
  // Outer size equals inner size: the simulated window has no frame.
  PhysicalSize outer_size() override { return state.inner_size; }
  std::optional<PhysicalPosition> inner_position() override { return outer_position(); }
  // With window_positions off, both positions read as unknown, like a desktop that reports none.
  std::optional<PhysicalPosition> outer_position() override {
    if (!shell_.options_.window_positions) return std::nullopt;
    return state.outer_position;
  }
  std::string title() override { return state.config.title; }
  Theme theme() override { return state.theme; }
  std::string url() override { return state.url; }
  // Picks the monitor whose rectangle holds the window's top-left corner, half-open on the right
  // and bottom. Failing that it takes the first monitor, and with an empty list it returns
  // nothing.
  Result<std::optional<Monitor>> current_monitor() override {
    auto list = shell_.monitors();
    if (!list) return list.error();
    const PhysicalPosition pos = state.outer_position;
    for (const auto& m : list->monitors) {
      // The sums are done in 64 bits, so a position plus a size cannot overflow 32-bit integers.
      if (pos.x >= m.position.x && pos.x < m.position.x + std::int64_t(m.size.width) && pos.y >= m.position.y &&
          pos.y < m.position.y + std::int64_t(m.size.height)) {
        return std::optional<Monitor>(m);
      }
    }
    return list->monitors.empty() ? std::nullopt : std::optional<Monitor>(list->monitors.front());
  }

  void set_inner_size(LogicalSize size) override {
    const PhysicalSize next{to_physical(size.width, state.scale_factor), to_physical(size.height, state.scale_factor)};
    // An unchanged size queues no Resized event, like a desktop that reports only real changes.
    if (next == state.inner_size) return;
    state.inner_size = next;
    WindowEvent e;
    e.kind = WindowEventKind::Resized;
    e.size = next;
    // The event is posted rather than delivered, so its handlers run after the current main-thread
    // task ends.
    shell_.queue_event(state.config.label, e);
  }
  void set_outer_position(LogicalPosition position) override {
    // Without window positions the request is ignored and no Moved event follows.
    if (!shell_.options_.window_positions) return;
    const PhysicalPosition next = to_physical(position, state.scale_factor);
    if (next == state.outer_position) return;
    state.outer_position = next;
    WindowEvent e;
    e.kind = WindowEventKind::Moved;
    e.position = next;
    shell_.queue_event(state.config.label, e);
  }
  void unminimize() override { state.minimized = false; }
  void show() override { state.visible = true; }
  void hide() override { state.visible = false; }
  void set_focus() override {
    // An already focused window queues no event. Other windows keep their focused flag.
    if (state.focused) return;
    state.focused = true;
    WindowEvent e;
    e.kind = WindowEventKind::Focused;
    e.focused = true;
    shell_.queue_event(state.config.label, e);
  }
  void toggle_maximize() override { state.maximized = !state.maximized; }
  void start_dragging() override {}
  void set_zoom(double factor) override { state.zoom = factor; }
  void eval(const std::string& script) override { state.evaluated.push_back(script); }
  // Navigation becomes a page load right away on the current thread, with a new token and an
  // emptied event list.
  void navigate(const std::string& url) override { shell_.load_page_on_main(state, url); }
  void present() override { ++state.presented; }
  void deliver(const PageDelivery& delivery) override {
    // The bridge hands an event only to the page load that registered for it.
    if (state.page_token == delivery.page_token) state.page_events.push_back(delivery);
  }

 private:
  FakeShell& shell_;

 public:
  FakeWindowState state;
};

class FakeShell::FakeTray final : public NativeTray {
 public:
  explicit FakeTray(FakeTrayState state) : state(std::move(state)) {}
  Status set_icon(const Image& image) override {
    state.icon = image;
    return {};
  }
  void set_icon_as_template(bool is_template) override { state.icon_as_template = is_template; }
  void set_visible(bool visible) override { state.visible = visible; }

  FakeTrayState state;
};

FakeShell::FakeShell(Builder builder, AppContext context, FakeOptions options)
    : ShellCore(std::move(builder), std::move(context), *this), options_(std::move(options)) {
  if (options_.monitors.empty()) options_.monitors = default_monitors();
  // The constructor waits until the thread has stored its id, so is_current answers correctly as
  // soon as construction returns.
  std::promise<void> started;
  main_ = std::thread([this, &started] {
    main_id_ = std::this_thread::get_id();
    started.set_value();
    loop();
  });
  started.get_future().wait();
}

FakeShell::~FakeShell() {
  {
    std::lock_guard lock(queue_mu_);
    // Stopping is set under the queue lock, then the loop wakes, drops what is still queued and
    // returns. join waits for any running task, so no main-thread work overlaps the worker
    // shutdown.
    stopping_ = true;
  }
  queue_cv_.notify_all();
  main_.join();
  // As the real program's exit does: the workers end (or are given up on)
  // before the shell they use goes away.
  async_runtime().stop_workers();
}

// --- the main thread -----------------------------------------------------------

bool FakeShell::is_current() const {
  return std::this_thread::get_id() == main_id_;
}

Status FakeShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mu_);
    // Once shutdown has begun, the task is refused and destroyed unrun together with this call's
    // argument.
    if (stopping_) return err(LOOP_GONE);
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_all();
  return {};
}

Status FakeShell::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(queue_mu_);
    if (stopping_) return err(LOOP_GONE);
    // The multimap is ordered by due time and keeps insertion order among equal times, so begin()
    // is always the earliest timer.
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  queue_cv_.notify_all();
  return {};
}

std::size_t FakeShell::pending_timers() const {
  std::lock_guard lock(queue_mu_);
  return timers_.size();
}

bool FakeShell::loop_running() const {
  std::lock_guard lock(queue_mu_);
  return !stopping_;
}

void FakeShell::loop() {
  std::unique_lock lock(queue_mu_);
  for (;;) {
    const auto ready = [this] { return stopping_ || !queue_.empty(); };
    if (timers_.empty()) {
      // Waits for a task, a stop, or the earliest timer's due time, whichever comes first.
      queue_cv_.wait(lock, ready);
    } else {
      queue_cv_.wait_until(lock, timers_.begin()->first, ready);
    }
    if (stopping_) {
      // Pending tasks and timers are moved out under the lock but destroyed after unlocking. A
      // destructor that calls post then finds stopping_ set and gets LOOP_GONE instead of
      // deadlocking.
      auto dropped = std::move(queue_);
      queue_.clear();
      auto dropped_timers = std::move(timers_);
      timers_.clear();
      lock.unlock();
      dropped.clear();  // unrun queries learn that the loop is gone
      dropped_timers.clear();
      queue_cv_.notify_all();
      return;
    }
    // Timers that are due join the queue, earliest first.
    const auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      queue_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    // A wake-up that finds no due timer and no task goes back to waiting.
    if (queue_.empty()) continue;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // busy_ stays true while the task runs unlocked, so flush cannot return between the pop and
    // the end of the task.
    busy_ = true;
    lock.unlock();
    task();
    // The task and its captures are destroyed before the lock is taken again, so a capture whose
    // destructor posts does not deadlock.
    task = nullptr;
    lock.lock();
    busy_ = false;
    queue_cv_.notify_all();
  }
}

void FakeShell::on_main(const std::function<void()>& task) {
  // On the main thread the task runs inline, because waiting there for a posted task would block
  // the only thread that runs it.
  if (is_current()) return task();
  std::promise<void> done;
  // When post refuses because the loop has stopped, the task does not run and nothing is waited
  // for.
  if (!post([&] {
        task();
        done.set_value();
      })) {
    return;
  }
  done.get_future().wait();
}

void FakeShell::flush() {
  std::unique_lock lock(queue_mu_);
  // Returns once the queue is empty and no task is running. Tasks posted by a running task enter
  // the queue before busy_ clears, so they are waited for as well.
  queue_cv_.wait(lock, [this] { return stopping_ || (queue_.empty() && !busy_); });
}

// --- the primitives ----------------------------------------------------------------

Result<std::unique_ptr<NativeWindow>> FakeShell::create_window(const WindowConfig& config,
                                                               const NativeWindowSpec& spec) {
  FakeWindowState w;
  w.config = config;
  w.scale_factor = options_.scale_factor;
  // Example: an inner width of 800 at scale 1.5 becomes 1200 physical pixels.
  w.inner_size = {to_physical(config.inner_size.width, w.scale_factor),
                  to_physical(config.inner_size.height, w.scale_factor)};
  if (!options_.window_positions) {
    // The desktop places the window where it likes and never tells.
  } else if (config.position) {
    w.outer_position = to_physical(*config.position, w.scale_factor);
  } else if (config.center && !options_.monitors.empty()) {
    const Monitor& m = options_.monitors.front();
    w.outer_position = {
        m.work_area_position.x +
            (static_cast<std::int32_t>(m.work_area_size.width) - static_cast<std::int32_t>(w.inner_size.width)) / 2,
        m.work_area_position.y +
            (static_cast<std::int32_t>(m.work_area_size.height) - static_cast<std::int32_t>(w.inner_size.height)) / 2};
  }
  w.visible = config.visible;
  w.scripts = spec.scripts;
  auto window = std::make_unique<FakeWindow>(*this, std::move(w));
  // The first page load, with its token and its on_page_loaded call, happens here, before the
  // window is returned.
  load_page_on_main(window->state, spec.url);
  return std::unique_ptr<NativeWindow>(std::move(window));
}

Result<MonitorList> FakeShell::monitors() {
  return MonitorList{options_.monitors, options_.primary_monitor};
}

Result<std::unique_ptr<NativeTray>> FakeShell::create_tray(const TrayIconConfig& config) {
  FakeTrayState t;
  t.id = config.id;
  t.icon = config.icon;
  t.tooltip = config.tooltip;
  t.menu = config.menu;
  t.icon_as_template = config.icon_as_template;
  t.menu_on_left_click = config.menu_on_left_click;
  return std::unique_ptr<NativeTray>(std::make_unique<FakeTray>(std::move(t)));
}

void FakeShell::end_loop() {
  // The fake's loop goes on for the test; the application has ended.
  finish_exit();
  // The code is read from the core after finish_exit and kept under record_mu_, so tests can read
  // it from any thread.
  std::lock_guard lock(record_mu_);
  exit_code_ = ShellCore::exit_code();
}

void FakeShell::restart_process() {
  logging::debug(TARGET, "{}",
                 is_current() ? "restart triggered on the main thread" : "restart triggered from a separate thread");
  // What must be given up before a new process starts is given up here too;
  // the fake starts no process.
  prepare_relaunch();
  // std::_Exit runs no destructors and no atexit handlers, so the loop thread is never joined. The
  // line is flushed by hand before the process ends.
  std::fprintf(stderr, "fake shell: restart\n");
  std::fflush(stderr);
  std::_Exit(0);
}

// --- records -------------------------------------------------------------------

void FakeShell::record(std::string call) {
  std::lock_guard lock(record_mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> FakeShell::calls() {
  std::lock_guard lock(record_mu_);
  return calls_;
}

void FakeShell::clear_calls() {
  std::lock_guard lock(record_mu_);
  calls_.clear();
}

std::vector<std::pair<std::string, json::Json>> FakeShell::emitted() {
  std::lock_guard lock(record_mu_);
  return emitted_;
}

std::optional<int> FakeShell::exit_code() {
  std::lock_guard lock(record_mu_);
  return exit_code_;
}

Status FakeShell::emit(std::string_view event, const json::Json& payload) {
  {
    // The event is recorded before delivery, so a listener that emits again shows up after it in
    // emitted().
    std::lock_guard lock(record_mu_);
    emitted_.emplace_back(std::string(event), payload);
  }
  return ShellCore::emit(event, payload);
}

Status FakeShell::emit_to(std::string_view window_label, std::string_view event, const json::Json& payload) {
  {
    // Recorded without the window label, so emitted() does not tell emit_to apart from emit.
    std::lock_guard lock(record_mu_);
    emitted_.emplace_back(std::string(event), payload);
  }
  return ShellCore::emit_to(window_label, event, payload);
}

// --- life and simulation ----------------------------------------------------

FakeWindowState* FakeShell::find(std::string_view label) {
  // Native windows here come from create_window, which makes FakeWindow objects. A null result
  // yields null.
  auto* w = static_cast<FakeWindow*>(native_window(label));
  return w ? &w->state : nullptr;
}

FakeTrayState* FakeShell::find_tray(std::string_view id) {
  auto* t = static_cast<FakeTray*>(native_tray(id));
  return t ? &t->state : nullptr;
}

Status FakeShell::build(RunEventCallback run_event_callback) {
  // The run-event callback is stored before the plug-ins are initialised, on the calling thread
  // rather than through on_main.
  set_run_event_callback(std::move(run_event_callback));
  return init_plugins();
}

void FakeShell::start() {
  on_main([this] { start_app(); });
}

std::optional<FakeWindowState> FakeShell::window_state(std::string_view label) {
  std::optional<FakeWindowState> out;
  on_main([&] {
    // The state is copied on the main thread, so the caller gets a snapshot instead of a reference
    // the loop may change.
    if (auto* w = find(label)) out = *w;
  });
  return out;
}

void FakeShell::update_window(std::string_view label, const std::function<void(FakeWindowState&)>& change) {
  on_main([&] {
    // An unknown label leaves the change unrun.
    if (auto* w = find(label)) change(*w);
  });
}

void FakeShell::set_monitors(std::vector<Monitor> monitors) {
  on_main([&] { options_.monitors = std::move(monitors); });
}

void FakeShell::set_status_area(bool available) {
  on_main([&] {
    status_area_ = available;
    // Handlers are told on every call, even when the value is unchanged.
    on_status_area_changed();
  });
}

void FakeShell::queue_event(const std::string& label, WindowEvent event) {
  (void)post([this, label, event]() mutable { on_window_event(label, event); });
}

WindowEvent FakeShell::window_event(std::string_view label, WindowEvent event) {
  on_main([&] {
    if (!find(label)) return;
    // The event is passed by reference, so whatever the handlers set, such as prevent_close, comes
    // back to the caller.
    on_window_event(std::string(label), event);
    // The focused flag is updated after the handlers run, only for Focused events, and only if the
    // window still exists.
    if (auto* w = find(label); w && event.kind == WindowEventKind::Focused) w->focused = event.focused;
  });
  return event;
}

void FakeShell::close_requested(std::string_view label) {
  on_main([&] {
    const std::string l(label);
    // Destroyed follows only when on_close_requested returns true, that is, when the close was not
    // refused.
    if (find(l) && on_close_requested(l)) on_window_destroyed(l);
  });
}

void FakeShell::run_event(RunEvent event) {
  on_main([&] { deliver_run_event(event); });
}

void FakeShell::load_page_on_main(FakeWindowState& w, const std::string& url) {
  w.url = url;
  // A new token on each load means deliveries addressed to the previous page no longer match in
  // deliver.
  w.page_token = new_page_token();
  w.page_events.clear();
  on_page_loaded(w.config.label);
}

void FakeShell::load_page(std::string_view label, std::string_view url) {
  on_main([&] {
    if (auto* w = find(label)) load_page_on_main(*w, std::string(url));
  });
}

std::optional<CallAnswer> FakeShell::page_call(std::string_view label, std::string command, json::Json args,
                                               CallOptions options) {
  // The promise is shared with the responder, so an answer that arrives after this call stopped
  // waiting still has somewhere to go.
  auto answer = std::make_shared<std::promise<CallAnswer>>();
  auto future = answer->get_future();
  bool sent = false;
  on_main([&] {
    FakeWindowState* w = find(label);
    if (!w) return;
    PageCall call;
    call.command = std::move(command);
    call.args = std::move(args);
    call.callback = "1";
    call.invoke_key = options.invoke_key.value_or(invoke_key());
    call.page_url = options.page_url.value_or(w->url);
    call.page_token = w->page_token;
    sent = true;
    on_page_call(std::string(label), std::move(call), [answer](CallAnswer a) { answer->set_value(std::move(a)); });
  });
  // No window means nothing was sent and no answer is awaited.
  if (!sent) return std::nullopt;
  // A dropped call and a slow answer both come back as nothing once options.wait runs out (2000 ms
  // by default).
  if (future.wait_for(options.wait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::filesystem::path FakeShell::download(std::string_view label, std::string url, std::string_view suggested_name,
                                          bool success, std::string_view bytes) {
  std::filesystem::path destination;
  on_main([&] {
    const std::string l(label);
    if (!find(l)) return;
    const auto decision = on_download_requested(l, url, suggested_name);
    // The destination is returned even for a refused download, so tests can check what the rule
    // chose.
    destination = decision.destination;
    if (!decision.allowed) return;
    // A failed download writes no file but is still reported as finished; a refused one is
    // reported as neither.
    if (success) {
      std::ofstream out(destination, std::ios::binary);
      out << bytes;
    }
    on_download_finished(l, url, success);
  });
  return destination;
}

std::optional<FakeTrayState> FakeShell::tray_state(std::string_view id) {
  std::optional<FakeTrayState> out;
  on_main([&] {
    if (auto* t = find_tray(id)) out = *t;
  });
  return out;
}

void FakeShell::menu_event(std::string item_id) {
  on_main([&] { on_menu_event(item_id); });
}

void FakeShell::tray_event(TrayIconEvent event) {
  on_main([&] { on_tray_icon_event(event); });
}

void FakeShell::tray_click(std::string_view id, MouseButton button) {
  on_main([&] {
    const FakeTrayState* found = find_tray(id);
    if (!found) return;
    // The state is copied because the press handler may change or remove the icon.
    const FakeTrayState state = *found;
    TrayIconEvent event;
    event.kind = TrayIconEventKind::Click;
    event.id = state.id;
    event.button = button;
    event.button_state = MouseButtonState::Pressed;
    on_tray_icon_event(event);
    // Example: a right click on an icon with a menu records "open_menu <id>" and sends no release.
    // A left click with menu_on_left_click false sends a press and then a release.
    const bool opens_menu =
        state.menu && (button == MouseButton::Right || (button == MouseButton::Left && state.menu_on_left_click));
    if (opens_menu) {
      record("open_menu " + state.id);
      return;
    }
    event.button_state = MouseButtonState::Released;
    on_tray_icon_event(event);
  });
}

}  // namespace quillet_lib::shell::fake
