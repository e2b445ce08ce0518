#include "shell/fake/fake_shell.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "shell/page_scripts.hpp"
#include "shell/restart.hpp"
#include "shell/user_folders.hpp"

namespace quillet_lib::shell::fake {
namespace {

constexpr const char* NOT_FOUND = "window not found";

std::vector<Monitor> default_monitors() {
  Monitor m;
  m.name = "FAKE-1";
  m.size = {1920, 1080};
  m.work_area_position = {0, 25};
  m.work_area_size = {1920, 1055};
  return {m};
}

std::uint32_t to_physical(double logical, double scale) {
  return static_cast<std::uint32_t>(std::lround(std::max(0.0, logical * scale)));
}

std::string new_page_token() {
  static std::atomic<unsigned> next{0};
  return fmt::format("page-{}", ++next);
}

}  // namespace

// A window handle: every query waits for the main thread, every change is
// queued to it.
class FakeShell::FakeWindow final : public Window {
 public:
  FakeWindow(FakeShell* shell, std::string label) : shell_(shell), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  Result<bool> is_visible() override {
    return get<bool>([](FakeWindowState& w) { return w.visible; });
  }
  Result<bool> is_minimized() override {
    return get<bool>([](FakeWindowState& w) { return w.minimized; });
  }
  Result<bool> is_maximized() override {
    return get<bool>([](FakeWindowState& w) { return w.maximized; });
  }
  Result<bool> is_focused() override {
    return get<bool>([](FakeWindowState& w) { return w.focused; });
  }
  Result<bool> is_decorated() override {
    return get<bool>([](FakeWindowState& w) { return w.config.decorated; });
  }
  Result<bool> is_resizable() override {
    return get<bool>([](FakeWindowState& w) { return w.config.resizable; });
  }
  Result<double> scale_factor() override {
    return get<double>([](FakeWindowState& w) { return w.scale_factor; });
  }
  Result<PhysicalSize> inner_size() override {
    return get<PhysicalSize>([](FakeWindowState& w) { return w.inner_size; });
  }
  Result<PhysicalSize> outer_size() override { return inner_size(); }
  Result<PhysicalPosition> inner_position() override { return outer_position(); }
  Result<PhysicalPosition> outer_position() override {
    return get<PhysicalPosition>([](FakeWindowState& w) { return w.outer_position; });
  }
  Result<std::string> title() override {
    return get<std::string>([](FakeWindowState& w) { return w.config.title; });
  }
  Result<Theme> theme() override {
    return get<Theme>([](FakeWindowState& w) { return w.theme; });
  }
  Result<std::string> url() override {
    return get<std::string>([](FakeWindowState& w) { return w.url; });
  }
  Result<std::optional<Monitor>> current_monitor() override {
    auto pos = outer_position();
    if (!pos) return Error{pos.error()};
    auto monitors = shell_->available_monitors();
    if (!monitors) return Error{monitors.error()};
    for (const auto& m : *monitors) {
      if (pos->x >= m.position.x && pos->x < m.position.x + std::int64_t(m.size.width) && pos->y >= m.position.y &&
          pos->y < m.position.y + std::int64_t(m.size.height)) {
        return std::optional<Monitor>(m);
      }
    }
    return monitors->empty() ? std::nullopt : std::optional<Monitor>(monitors->front());
  }

  Status set_inner_size(LogicalSize size) override {
    return change(fmt::format("set_inner_size {} {}x{}", label_, size.width, size.height), [size](FakeShell& s,
                                                                                                  FakeWindowState& w) {
      const PhysicalSize next{to_physical(size.width, w.scale_factor), to_physical(size.height, w.scale_factor)};
      if (next == w.inner_size) return;
      w.inner_size = next;
      WindowEvent e;
      e.kind = WindowEventKind::Resized;
      e.size = next;
      s.queue_event(w.config.label, e);
    });
  }
  Status set_outer_position(LogicalPosition position) override {
    return change(fmt::format("set_outer_position {} {},{}", label_, position.x, position.y),
                  [position](FakeShell& s, FakeWindowState& w) {
                    const PhysicalPosition next{static_cast<std::int32_t>(std::lround(position.x * w.scale_factor)),
                                                static_cast<std::int32_t>(std::lround(position.y * w.scale_factor))};
                    if (next == w.outer_position) return;
                    w.outer_position = next;
                    WindowEvent e;
                    e.kind = WindowEventKind::Moved;
                    e.position = next;
                    s.queue_event(w.config.label, e);
                  });
  }
  Status unminimize() override {
    return change("unminimize " + label_, [](FakeShell&, FakeWindowState& w) { w.minimized = false; });
  }
  Status show() override {
    return change("show " + label_, [](FakeShell&, FakeWindowState& w) { w.visible = true; });
  }
  Status hide() override {
    return change("hide " + label_, [](FakeShell&, FakeWindowState& w) { w.visible = false; });
  }
  Status set_focus() override {
    return change("set_focus " + label_, [](FakeShell& s, FakeWindowState& w) {
      if (w.focused) return;
      w.focused = true;
      WindowEvent e;
      e.kind = WindowEventKind::Focused;
      e.focused = true;
      s.queue_event(w.config.label, e);
    });
  }
  Status toggle_maximize() override {
    return change("toggle_maximize " + label_, [](FakeShell&, FakeWindowState& w) { w.maximized = !w.maximized; });
  }
  Status start_dragging() override {
    return change("start_dragging " + label_, [](FakeShell&, FakeWindowState&) {});
  }
  Status set_zoom(double factor) override {
    return change(fmt::format("set_zoom {} {}", label_, factor),
                  [factor](FakeShell&, FakeWindowState& w) { w.zoom = factor; });
  }
  Status eval(std::string_view script) override {
    return change(fmt::format("eval {} {}", label_, script),
                  [s = std::string(script)](FakeShell&, FakeWindowState& w) { w.evaluated.push_back(s); });
  }
  Status navigate(std::string_view url) override {
    return change(fmt::format("navigate {} {}", label_, url),
                  [u = std::string(url)](FakeShell& s, FakeWindowState& w) { s.load_page_on_main(w, u); });
  }

 private:
  template <class T>
  Result<T> get(std::function<T(FakeWindowState&)> read) {
    FakeShell* shell = shell_;
    std::string label = label_;
    return query_on_main<T>(*shell, [shell, label, read]() -> Result<T> {
      FakeWindowState* w = shell->find(label);
      if (!w) return err(NOT_FOUND);
      return read(*w);
    });
  }

  Status change(std::string call, std::function<void(FakeShell&, FakeWindowState&)> apply) {
    FakeShell* shell = shell_;
    std::string label = label_;
    shell->record(std::move(call));
    return change_on_main(*shell, [shell, label, apply]() -> Status {
      FakeWindowState* w = shell->find(label);
      if (!w) return err(NOT_FOUND);
      apply(*shell, *w);
      return {};
    });
  }

  FakeShell* shell_;
  std::string label_;
};

FakeShell::FakeShell(Builder builder, AppContext context, FakeOptions options)
    : runtime_(std::move(builder), std::move(context)), options_(std::move(options)) {
  if (options_.monitors.empty()) options_.monitors = default_monitors();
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
    stopping_ = true;
  }
  queue_cv_.notify_all();
  main_.join();
}

bool FakeShell::is_current() const {
  return std::this_thread::get_id() == main_id_;
}

Status FakeShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mu_);
    if (stopping_) return err(LOOP_GONE);
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_all();
  return {};
}

void FakeShell::loop() {
  std::unique_lock lock(queue_mu_);
  for (;;) {
    queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      auto dropped = std::move(queue_);
      queue_.clear();
      lock.unlock();
      dropped.clear();  // unrun queries learn that the loop is gone
      queue_cv_.notify_all();
      return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    busy_ = false;
    queue_cv_.notify_all();
  }
}

void FakeShell::on_main(const std::function<void()>& task) {
  if (is_current()) return task();
  std::promise<void> done;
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
  queue_cv_.wait(lock, [this] { return stopping_ || (queue_.empty() && !busy_); });
}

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

FakeWindowState* FakeShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

// --- AppHandle ------------------------------------------------------------

Status FakeShell::emit(std::string_view event, const json::Json& payload) {
  {
    std::lock_guard lock(record_mu_);
    emitted_.emplace_back(std::string(event), payload);
  }
  auto deliveries = runtime_.events().dispatch(event, payload);
  return post([this, d = std::move(deliveries)]() mutable { deliver(std::move(d)); });
}

Status FakeShell::emit_to(std::string_view window_label, std::string_view event, const json::Json& payload) {
  {
    std::lock_guard lock(record_mu_);
    emitted_.emplace_back(std::string(event), payload);
  }
  auto deliveries = runtime_.events().dispatch(event, payload, std::string(window_label));
  return post([this, d = std::move(deliveries)]() mutable { deliver(std::move(d)); });
}

void FakeShell::deliver(std::vector<PageDelivery> deliveries) {
  for (auto& d : deliveries) {
    FakeWindowState* w = find(d.window_label);
    // The bridge hands an event only to the page load that registered for it.
    if (w && w->page_token == d.page_token) w->page_events.push_back(std::move(d));
  }
}

std::uint64_t FakeShell::listen(std::string event, EventCallback callback) {
  return runtime_.events().listen(std::move(event), std::move(callback));
}

void FakeShell::unlisten(std::uint64_t id) {
  runtime_.events().unlisten(id);
}

std::shared_ptr<Window> FakeShell::get_window(std::string_view label) {
  auto exists =
      query_on_main<bool>(*this, [this, l = std::string(label)]() -> Result<bool> { return find(l) != nullptr; });
  if (!exists || !*exists) return nullptr;
  return std::make_shared<FakeWindow>(this, std::string(label));
}

std::vector<std::shared_ptr<Window>> FakeShell::windows() {
  auto labels = query_on_main<std::vector<std::string>>(*this, [this]() -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  });
  std::vector<std::shared_ptr<Window>> out;
  if (labels) {
    for (auto& l : *labels) out.push_back(std::make_shared<FakeWindow>(this, l));
  }
  return out;
}

Result<std::shared_ptr<Window>> FakeShell::build_window(WindowConfig config) {
  record("build_window " + config.label);
  auto built = query_on_main<std::string>(*this, [this, config = std::move(config)]() mutable -> Result<std::string> {
    if (find(config.label)) return err(fmt::format("a window with label `{}` already exists", config.label));
    FakeWindowState w;
    w.scale_factor = options_.scale_factor;
    w.inner_size = {to_physical(config.inner_size.width, w.scale_factor),
                    to_physical(config.inner_size.height, w.scale_factor)};
    if (config.position) {
      w.outer_position = {static_cast<std::int32_t>(std::lround(config.position->x * w.scale_factor)),
                          static_cast<std::int32_t>(std::lround(config.position->y * w.scale_factor))};
    } else if (config.center && !options_.monitors.empty()) {
      const Monitor& m = options_.monitors.front();
      w.outer_position = {
          m.work_area_position.x +
              (static_cast<std::int32_t>(m.work_area_size.width) - static_cast<std::int32_t>(w.inner_size.width)) / 2,
          m.work_area_position.y +
              (static_cast<std::int32_t>(m.work_area_size.height) - static_cast<std::int32_t>(w.inner_size.height)) /
                  2};
    }
    w.visible = config.visible;
    w.scripts = runtime_.page_scripts(config.label);
    for (const auto& s : config.initialization_scripts) w.scripts.push_back(s);
    const std::string label = config.label;
    const std::string url = resolve_page_url(config.url);
    w.config = std::move(config);
    auto& stored = windows_.emplace(label, std::move(w)).first->second;
    load_page_on_main(stored, url);
    return label;
  });
  if (!built) return Error{built.error()};
  return std::shared_ptr<Window>(std::make_shared<FakeWindow>(this, *built));
}

Result<std::vector<Monitor>> FakeShell::available_monitors() {
  return query_on_main<std::vector<Monitor>>(*this, [this]() -> Result<std::vector<Monitor>> {
    if (monitors_fail_) return err("monitors unavailable");
    return options_.monitors;
  });
}

Result<std::optional<Monitor>> FakeShell::primary_monitor() {
  auto ms = available_monitors();
  if (!ms) return Error{ms.error()};
  if (ms->empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(ms->front());
}

Result<PhysicalPosition> FakeShell::cursor_position() {
  return query_on_main<PhysicalPosition>(*this, [this]() -> Result<PhysicalPosition> { return options_.cursor; });
}

Status FakeShell::show_app() {
  record("show_app");
  return {};
}

Status FakeShell::run_on_main_thread(std::function<void()> task) {
  return run_on_main(*this, std::move(task));
}

void FakeShell::exit(int code) {
  record(fmt::format("exit {}", code));
  (void)run_on_main_thread([this, code] {
    runtime_.request_exit_code(code);
    RunEvent requested;
    requested.kind = RunEventKind::ExitRequested;
    requested.code = code;
    runtime_.deliver_run_event(*this, requested);
    RunEvent final_event;
    final_event.kind = RunEventKind::Exit;
    runtime_.deliver_run_event(*this, final_event);
    std::lock_guard lock(record_mu_);
    exit_code_ = code;
  });
}

void FakeShell::restart() {
  record("restart");
  logging::debug(TARGET, "{}",
                 is_current() ? "restart triggered on the main thread" : "restart triggered from a separate thread");
  // What must be given up before a new process starts is given up here too;
  // the fake starts no process.
  prepare_relaunch();
  std::fprintf(stderr, "fake shell: restart\n");
  std::fflush(stderr);
  std::_Exit(0);
}

// --- life and simulation ----------------------------------------------------

Status FakeShell::build(RunEventCallback run_event_callback) {
  runtime_.set_run_event_callback(std::move(run_event_callback));
  return runtime_.init_plugins(*this);
}

void FakeShell::start() {
  on_main([this] {
    runtime_.run_setup(*this);
    RunEvent ready;
    ready.kind = RunEventKind::Ready;
    runtime_.deliver_run_event(*this, ready);
  });
}

std::optional<FakeWindowState> FakeShell::window_state(std::string_view label) {
  std::optional<FakeWindowState> out;
  on_main([&] {
    if (auto* w = find(label)) out = *w;
  });
  return out;
}

void FakeShell::update_window(std::string_view label, const std::function<void(FakeWindowState&)>& change) {
  on_main([&] {
    if (auto* w = find(label)) change(*w);
  });
}

void FakeShell::set_monitors(std::vector<Monitor> monitors) {
  on_main([&] { options_.monitors = std::move(monitors); });
}

void FakeShell::set_monitors_fail(bool fail) {
  on_main([&] { monitors_fail_ = fail; });
}

void FakeShell::set_cursor(PhysicalPosition cursor) {
  on_main([&] { options_.cursor = cursor; });
}

void FakeShell::queue_event(const std::string& label, WindowEvent event) {
  (void)post([this, label, event]() mutable {
    if (!find(label)) return;
    FakeWindow handle(this, label);
    runtime_.deliver_window_event(*this, handle, event);
  });
}

WindowEvent FakeShell::window_event(std::string_view label, WindowEvent event) {
  on_main([&] {
    if (!find(label)) return;
    FakeWindow handle(this, std::string(label));
    runtime_.deliver_window_event(*this, handle, event);
    if (event.kind == WindowEventKind::Focused) find(label)->focused = event.focused;
  });
  return event;
}

void FakeShell::destroy_window(const std::string& label) {
  if (!find(label)) return;
  FakeWindow handle(this, label);
  WindowEvent destroyed;
  destroyed.kind = WindowEventKind::Destroyed;
  windows_.erase(label);
  runtime_.events().forget_pages(label);
  runtime_.deliver_window_event(*this, handle, destroyed);
}

void FakeShell::close_requested(std::string_view label) {
  on_main([&] {
    if (!find(label)) return;
    FakeWindow handle(this, std::string(label));
    WindowEvent close;
    close.kind = WindowEventKind::CloseRequested;
    runtime_.deliver_window_event(*this, handle, close);
    if (!close.close_prevented) destroy_window(std::string(label));
  });
}

void FakeShell::run_event(RunEvent event) {
  on_main([&] { runtime_.deliver_run_event(*this, event); });
}

void FakeShell::load_page_on_main(FakeWindowState& w, const std::string& url) {
  w.url = url;
  w.page_token = new_page_token();
  w.page_events.clear();
  runtime_.events().forget_pages(w.config.label);
}

void FakeShell::load_page(std::string_view label, std::string_view url) {
  on_main([&] {
    if (auto* w = find(label)) load_page_on_main(*w, std::string(url));
  });
}

std::optional<CallAnswer> FakeShell::page_call(std::string_view label, std::string command, json::Json args,
                                               CallOptions options) {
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
    call.invoke_key = options.invoke_key.value_or(runtime_.invoke_key());
    call.page_url = options.page_url.value_or(w->url);
    call.window_label = std::string(label);
    call.webview_label = std::string(label);
    call.page_token = w->page_token;
    sent = true;
    runtime_.handle_page_call(*this, std::move(call), [answer](CallAnswer a) { answer->set_value(std::move(a)); });
  });
  if (!sent) return std::nullopt;
  if (future.wait_for(options.wait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::filesystem::path FakeShell::download(std::string_view label, std::string url, std::string_view suggested_name,
                                          bool success, std::string_view bytes) {
  std::filesystem::path destination;
  on_main([&] {
    FakeWindowState* w = find(label);
    if (!w) return;
    DownloadHandler handler = w->config.on_download;
    DownloadEvent requested;
    requested.kind = DownloadEventKind::Requested;
    requested.url = url;
    const auto dir = downloads_dir();
    if (dir) {
      std::error_code ec;
      std::filesystem::create_directories(*dir, ec);
    }
    requested.destination = download_destination(dir, suggested_name);
    const bool allowed = handler ? handler(*this, requested) : true;
    destination = requested.destination;
    if (!allowed) return;
    if (success) {
      std::ofstream out(destination, std::ios::binary);
      out << bytes;
    }
    DownloadEvent finished;
    finished.kind = DownloadEventKind::Finished;
    finished.url = url;
    finished.success = success;
    if (handler) handler(*this, finished);
  });
  return destination;
}

}  // namespace quillet_lib::shell::fake
