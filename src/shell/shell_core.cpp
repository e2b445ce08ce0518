/*
 * ShellCore implements AppHandle on top of a Platform, keeping the main-thread registries of
 * native windows (by label) and native tray icons (by id). The Window and TrayIcon handles it
 * hands out hold only the shell pointer and a label or id, and look the native object up again on
 * the main thread through query_on_main or change_on_main at each call. Desktop reports (window,
 * page, download, menu and tray events) arrive on the main thread and are passed to the
 * CallPipeline or the TrayRegistry, and are dropped once shutting_down_ is set. Exit runs in
 * order: request_exit (once), the platform's loop ends, finish_exit, then release_windows hands
 * the natives back for teardown.
 */
#include "shell/shell_core.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "shell/png.hpp"
#include "shell/user_folders.hpp"
#include "support/url.hpp"

namespace quillet_lib::shell {

// A window handle: queries wait for the main thread, changes are queued to it.
class ShellCore::CoreWindow final : public Window {
 public:
  // Only the label is kept, and every call resolves it in the registry, so a handle kept after its
  // window was destroyed yields WINDOW_NOT_FOUND rather than reaching a released native window.
  CoreWindow(ShellCore* shell, std::string label) : shell_(shell), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  Result<bool> is_visible() override {
    return get<bool>([](NativeWindow& w) { return w.is_visible(); });
  }
  Result<bool> is_minimized() override {
    return get<bool>([](NativeWindow& w) { return w.is_minimized(); });
  }
  Result<bool> is_maximized() override {
    return get<bool>([](NativeWindow& w) { return w.is_maximized(); });
  }
  Result<bool> is_focused() override {
    return get<bool>([](NativeWindow& w) { return w.is_focused(); });
  }
  Result<bool> is_decorated() override {
    // Decoration and resizability are read from the registry entry filled from the WindowConfig at
    // build time, not asked of the native window.
    return get_entry<bool>([](WindowEntry& e) { return e.decorated; });
  }
  Result<bool> is_resizable() override {
    return get_entry<bool>([](WindowEntry& e) { return e.resizable; });
  }
  Result<double> scale_factor() override {
    return get<double>([](NativeWindow& w) { return w.scale_factor(); });
  }
  Result<PhysicalSize> inner_size() override {
    return get<PhysicalSize>([](NativeWindow& w) { return w.inner_size(); });
  }
  Result<PhysicalSize> outer_size() override {
    return get<PhysicalSize>([](NativeWindow& w) { return w.outer_size(); });
  }
  Result<std::optional<PhysicalPosition>> inner_position() override {
    return get<std::optional<PhysicalPosition>>([](NativeWindow& w) { return w.inner_position(); });
  }
  Result<std::optional<PhysicalPosition>> outer_position() override {
    return get<std::optional<PhysicalPosition>>([](NativeWindow& w) { return w.outer_position(); });
  }
  Result<std::string> title() override {
    return get<std::string>([](NativeWindow& w) { return w.title(); });
  }
  Result<Theme> theme() override {
    return get<Theme>([](NativeWindow& w) { return w.theme(); });
  }
  Result<std::string> url() override {
    return get<std::string>([](NativeWindow& w) { return w.url(); });
  }
  Result<std::optional<Monitor>> current_monitor() override {
    ShellCore* shell = shell_;
    std::string label = label_;
    return query_on_main<std::optional<Monitor>>(shell->platform_, [shell, label]() -> Result<std::optional<Monitor>> {
      NativeWindow* w = shell->native_window(label);
      if (!w) return err(WINDOW_NOT_FOUND);
      return w->current_monitor();
    });
  }

  Status set_inner_size(LogicalSize size) override {
    return change(fmt::format("set_inner_size {} {}x{}", label_, size.width, size.height),
                  [size](NativeWindow& w) { w.set_inner_size(size); });
  }
  Status set_outer_position(LogicalPosition p) override {
    return change(fmt::format("set_outer_position {} {},{}", label_, p.x, p.y),
                  [p](NativeWindow& w) { w.set_outer_position(p); });
  }
  Status unminimize() override {
    return change("unminimize " + label_, [](NativeWindow& w) { w.unminimize(); });
  }
  Status show() override {
    return change("show " + label_, [](NativeWindow& w) { w.show(); });
  }
  Status hide() override {
    return change("hide " + label_, [](NativeWindow& w) { w.hide(); });
  }
  Status set_focus() override {
    return change("set_focus " + label_, [](NativeWindow& w) { w.set_focus(); });
  }
  Status toggle_maximize() override {
    return change("toggle_maximize " + label_, [](NativeWindow& w) { w.toggle_maximize(); });
  }
  Status start_dragging() override {
    return change("start_dragging " + label_, [](NativeWindow& w) { w.start_dragging(); });
  }
  Status set_zoom(double factor) override {
    return change(fmt::format("set_zoom {} {}", label_, factor), [factor](NativeWindow& w) { w.set_zoom(factor); });
  }
  Status eval(std::string_view script) override {
    // The script is copied into an owned string because the string_view may not outlive a change
    // that is queued to the main thread.
    return change(fmt::format("eval {} {}", label_, script), [s = std::string(script)](NativeWindow& w) { w.eval(s); });
  }
  Status navigate(std::string_view url) override {
    // The note is made before the URL is resolved and checked, so a rejected URL is noted too;
    // resolving and parsing run on the calling thread, so an invalid URL fails here and nothing is
    // queued.
    shell_->platform_.note(fmt::format("navigate {} {}", label_, url));
    const std::string resolved = resolve_page_url(url);
    if (auto parsed = parse_url(resolved); !parsed) {
      return parsed.error().context(fmt::format("invalid URL `{}`: ", resolved));
    }
    return apply([resolved](NativeWindow& w) { w.navigate(resolved); });
  }

 private:
  template <class T>
  Result<T> get(std::function<T(NativeWindow&)> read) {
    // Adapts a read of the native window to a read of its registry entry, so both kinds of query
    // share one lookup and one not-found path.
    return get_entry<T>([read = std::move(read)](WindowEntry& e) { return read(*e.native); });
  }

  template <class T>
  Result<T> get_entry(std::function<T(WindowEntry&)> read) {
    ShellCore* shell = shell_;
    std::string label = label_;
    // The shell pointer and label are captured as copies rather than through this, so the task
    // does not depend on the handle object itself.
    return query_on_main<T>(shell->platform_, [shell, label, read]() -> Result<T> {
      WindowEntry* e = shell->entry(label);
      if (!e) return err(WINDOW_NOT_FOUND);
      return read(*e);
    });
  }

  Status change(const std::string& note, std::function<void(NativeWindow&)> act) {
    shell_->platform_.note(note);
    // The note always comes before the change is applied, so even a change that fails with
    // WINDOW_NOT_FOUND is noted.
    return apply(std::move(act));
  }

  // Fails at once when the window is known to be gone; otherwise the change is
  // applied on the main thread (queued from other threads).
  Status apply(std::function<void(NativeWindow&)> act) {
    ShellCore* shell = shell_;
    std::string label = label_;
    // Copies of the shell pointer and label, not this, go into the task, so a change queued from
    // another thread does not use this handle after it may have been released.
    return change_on_main(shell->platform_, [shell, label, act = std::move(act)]() -> Status {
      NativeWindow* w = shell->native_window(label);
      if (!w) return err(WINDOW_NOT_FOUND);
      act(*w);
      return {};
    });
  }

  ShellCore* shell_;
  std::string label_;
};

// A status-bar icon handle: changes are queued to the main thread.
class ShellCore::CoreTray final : public TrayIcon {
 public:
  CoreTray(ShellCore* shell, std::string id) : shell_(shell), id_(std::move(id)) {}

  const std::string& id() const override { return id_; }
  AppHandle& app_handle() override { return *shell_; }

  Status set_icon(Image image) override {
    // The image is checked on the calling thread, so a malformed image fails at once and nothing
    // is queued.
    if (auto s = check_image(image); !s) return s;
    // The note is made before the image moves into the change.
    const std::string note = fmt::format("set_icon {} {}x{}", id_, image.width, image.height);
    // The tray action returns Status, so whatever the native set_icon reports becomes the result
    // of the change.
    return change(note, [image = std::move(image)](NativeTray& t) { return t.set_icon(image); });
  }
  Status set_icon_as_template(bool is_template) override {
    return change(fmt::format("set_icon_as_template {} {}", id_, is_template), [is_template](NativeTray& t) {
      t.set_icon_as_template(is_template);
      return Status{};
    });
  }
  Status set_visible(bool visible) override {
    return change(fmt::format("set_visible {} {}", id_, visible), [visible](NativeTray& t) {
      t.set_visible(visible);
      return Status{};
    });
  }

 private:
  Status change(const std::string& note, std::function<Status(NativeTray&)> act) {
    ShellCore* shell = shell_;
    std::string id = id_;
    shell->platform_.note(note);
    // The native tray is looked up by id in tray_natives_ when the task runs; an id with no native
    // gives TRAY_NOT_FOUND.
    return change_on_main(shell->platform_, [shell, id, act = std::move(act)]() -> Status {
      NativeTray* t = shell->native_tray(id);
      if (!t) return err(TRAY_NOT_FOUND);
      return act(*t);
    });
  }

  ShellCore* shell_;
  std::string id_;
};

// The constructor only stores the platform reference and calls nothing on it, which allows a
// platform that is constructed after the core.
ShellCore::ShellCore(Builder builder, AppContext context, Platform& platform)
    : pipeline_(std::move(builder), std::move(context)), platform_(platform) {}

ShellCore::~ShellCore() = default;

ShellCore::WindowEntry* ShellCore::entry(std::string_view label) {
  // windows_ uses std::less<>, so a string_view label is looked up without building a std::string.
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

NativeWindow* ShellCore::native_window(std::string_view label) {
  WindowEntry* e = entry(label);
  return e ? e->native.get() : nullptr;
}

NativeTray* ShellCore::native_tray(std::string_view id) {
  auto it = tray_natives_.find(id);
  return it == tray_natives_.end() ? nullptr : it->second.get();
}

std::vector<std::string> ShellCore::window_labels() const {
  std::vector<std::string> out;
  // Labels come out sorted, since windows_ is a std::map.
  for (const auto& [label, e] : windows_) out.push_back(label);
  return out;
}

std::shared_ptr<Window> ShellCore::handle(std::string label) {
  // No existence check is made here; callers check first, and each call makes a new handle object.
  return std::make_shared<CoreWindow>(this, std::move(label));
}

// --- events ----------------------------------------------------------------

Status ShellCore::send(std::vector<PageDelivery> deliveries) {
  // On the main thread the pages get the event before emit returns; from
  // another thread it is queued there.
  return run_on_main(platform_, [this, d = std::move(deliveries)] {
    for (const auto& delivery : d) {
      // A delivery whose window is no longer registered is skipped silently.
      if (NativeWindow* w = native_window(delivery.window_label)) w->deliver(delivery);
    }
  });
}

Status ShellCore::emit(std::string_view event, const json::Json& payload) {
  // Once the loop no longer runs, nothing is dispatched and the call fails with LOOP_GONE.
  if (!platform_.loop_running()) return err(LOOP_GONE);
  return send(pipeline_.events().dispatch(event, payload));
}

Status ShellCore::emit_to(std::string_view window_label, std::string_view event, const json::Json& payload) {
  if (!platform_.loop_running()) return err(LOOP_GONE);
  return send(pipeline_.events().dispatch(event, payload, std::string(window_label)));
}

std::uint64_t ShellCore::listen(std::string event, EventCallback callback) {
  return pipeline_.events().listen(std::move(event), std::move(callback));
}

void ShellCore::unlisten(std::uint64_t id) {
  pipeline_.events().unlisten(id);
}

// --- windows -----------------------------------------------------------------

std::shared_ptr<Window> ShellCore::get_window(std::string_view label) {
  // windows_ is main-thread state, so existence is asked on the main thread; a failed query and a
  // missing window both give nullptr.
  auto exists =
      query_on_main<bool>(platform_, [this, l = std::string(label)]() -> Result<bool> { return entry(l) != nullptr; });
  if (!exists || !*exists) return nullptr;
  return handle(std::string(label));
}

std::vector<std::shared_ptr<Window>> ShellCore::windows() {
  auto labels = query_on_main<std::vector<std::string>>(
      platform_, [this]() -> Result<std::vector<std::string>> { return window_labels(); });
  std::vector<std::shared_ptr<Window>> out;
  // A failed query yields an empty list rather than an error.
  if (labels) {
    for (auto& l : *labels) out.push_back(handle(l));
  }
  return out;
}

Result<std::shared_ptr<Window>> ShellCore::build_window(WindowConfig config) {
  platform_.note("build_window " + config.label);
  // The shutdown check, duplicate check, URL check, native creation and registration run in one
  // main-thread task, so two builders racing with the same label cannot both register; a second
  // "main" fails with "a window with label `main` already exists".
  auto built = query_on_main<std::string>(platform_, [this, config = std::move(config)]() -> Result<std::string> {
    if (shutting_down_) return err(LOOP_GONE);
    if (entry(config.label)) return err(fmt::format("a window with label `{}` already exists", config.label));
    NativeWindowSpec spec;
    spec.url = resolve_page_url(config.url);
    if (auto parsed = parse_url(spec.url); !parsed) {
      return parsed.error().context(fmt::format("invalid URL `{}`: ", spec.url));
    }
    // The pipeline's page scripts for this label come first, and the config's initialization
    // scripts are appended after them.
    spec.scripts = pipeline_.page_scripts(config.label);
    for (const auto& s : config.initialization_scripts) spec.scripts.push_back(s);
    auto native = platform_.create_window(config, spec);
    if (!native) return native.error();
    windows_.emplace(config.label,
                     WindowEntry{config.resizable, config.decorated, config.on_download, std::move(native).value()});
    return config.label;
  });
  // On any failure no handle is made and the error is passed back unchanged.
  if (!built) return built.error();
  return handle(*built);
}

void ShellCore::on_window_event(const std::string& label, WindowEvent& event) {
  // Events during shutdown or for a label no longer registered are dropped; handlers get a
  // temporary handle built on the stack.
  if (shutting_down_ || !entry(label)) return;
  CoreWindow window(this, label);
  pipeline_.deliver_window_event(*this, window, event);
}

bool ShellCore::on_close_requested(const std::string& label) {
  // A window the registry does not know is let close; otherwise handlers may set close_prevented,
  // and the window closes only when none did.
  if (!entry(label)) return true;
  CoreWindow window(this, label);
  WindowEvent close;
  close.kind = WindowEventKind::CloseRequested;
  pipeline_.deliver_window_event(*this, window, close);
  return !close.close_prevented;
}

void ShellCore::on_window_destroyed(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;  // released by the shell itself
  // The native window is moved out before the entry is erased, so it stays alive until this
  // function returns while the registry, and so every handle, already treats it as gone.
  auto native = std::move(it->second.native);
  windows_.erase(it);
  // Page listeners end even during shutdown; only the Destroyed event and the exit request are
  // skipped then.
  pipeline_.events().forget_pages(label);
  if (shutting_down_) return;
  CoreWindow window(this, label);
  WindowEvent destroyed;
  destroyed.kind = WindowEventKind::Destroyed;
  pipeline_.deliver_window_event(*this, window, destroyed);
  // The last window closed by the user asks the application to end.
  if (windows_.empty()) request_exit(std::nullopt);
}

void ShellCore::on_page_loaded(const std::string& label, std::string_view page_token) {
  // The page token names the load that now shows; the event bus drops the listeners of the
  // window's other pages.
  pipeline_.events().forget_pages(label, page_token);
}

void ShellCore::on_page_call(const std::string& label, PageCall call, Responder respond) {
  // Both labels are overwritten with the reporting window's label, whatever the page call carried.
  call.window_label = label;
  call.webview_label = label;
  pipeline_.handle_page_call(*this, std::move(call), std::move(respond));
}

ShellCore::DownloadDecision ShellCore::on_download_requested(const std::string& label, const std::string& url,
                                                             std::string_view suggested_name) {
  const auto dir = downloads_dir();
  if (dir) {
    std::error_code ec;
    // A failure is left in ec and ignored; the download still goes ahead with the computed
    // destination.
    std::filesystem::create_directories(*dir, ec);  // the web view would fail to write into a missing folder
  }
  DownloadEvent event;
  event.kind = DownloadEventKind::Requested;
  event.url = url;
  event.destination = download_destination(dir, suggested_name);
  WindowEntry* e = entry(label);
  // A window that is gone, or one built without a download callback, allows every download.
  DownloadHandler handler = e ? e->on_download : DownloadHandler{};
  const bool allowed = handler ? handler(*this, event) : true;
  // The destination is read back from the event after the handler has run, not taken from the
  // value computed before it.
  return DownloadDecision{event.destination, allowed};
}

void ShellCore::on_download_finished(const std::string& label, const std::string& url, bool success) {
  WindowEntry* e = entry(label);
  // A download that finishes after its window left the registry reaches no handler.
  DownloadHandler handler = e ? e->on_download : DownloadHandler{};
  if (!handler) return;
  DownloadEvent event;
  event.kind = DownloadEventKind::Finished;
  event.url = url;
  event.success = success;
  handler(*this, event);
}

// --- the desktop ---------------------------------------------------------------

Result<std::vector<Monitor>> ShellCore::available_monitors() {
  return query_on_main<std::vector<Monitor>>(platform_, [this]() -> Result<std::vector<Monitor>> {
    auto list = platform_.monitors();
    if (!list) return list.error();
    return std::move(list->monitors);
  });
}

Result<std::optional<Monitor>> ShellCore::primary_monitor() {
  return query_on_main<std::optional<Monitor>>(platform_, [this]() -> Result<std::optional<Monitor>> {
    auto list = platform_.monitors();
    if (!list) return list.error();
    // The primary index is used only when it is within the list: with two monitors and primary 3,
    // the first monitor is returned instead.
    if (list->primary && *list->primary < list->monitors.size())
      return std::optional<Monitor>(list->monitors[*list->primary]);
    // Without a primary monitor named, the first one stands in.
    if (list->monitors.empty()) return std::optional<Monitor>();
    return std::optional<Monitor>(list->monitors.front());
  });
}

Result<PhysicalPosition> ShellCore::cursor_position() {
  return query_on_main<PhysicalPosition>(platform_, [this] { return platform_.pointer_position(); });
}

Status ShellCore::show_app() {
  platform_.note("show_app");
  return change_on_main(platform_, [this]() -> Status {
    for (auto& [label, e] : windows_) {
      // Only windows that are visible are presented; hidden windows stay hidden.
      if (e.native->is_visible()) e.native->present();
    }
    return {};
  });
}

Status ShellCore::lend_activation_token(std::optional<std::string> token) {
  platform_.note(token ? "lend_activation_token " + *token : "lend_activation_token none");
  return change_on_main(platform_, [this, token = std::move(token)]() -> Status {
    platform_.set_activation_token(token);
    return {};
  });
}

Status ShellCore::run_on_main_thread(std::function<void()> task) {
  return run_on_main(platform_, std::move(task));
}

Status ShellCore::run_on_main_thread_after(std::chrono::milliseconds delay, std::function<void()> task) {
  // Delayed tasks go straight to the platform's timer and not through run_on_main.
  return platform_.post_after(delay, std::move(task));
}

// --- status-bar icons ------------------------------------------------------------

Result<std::shared_ptr<TrayIcon>> ShellCore::build_tray_icon(TrayIconConfig config) {
  platform_.note("build_tray_icon " + config.id);
  auto built =
      query_on_main<std::string>(platform_, [this, config = std::move(config)]() mutable -> Result<std::string> {
        if (shutting_down_) return err(LOOP_GONE);
        if (trays_.contains(config.id))
          return err(fmt::format("a status-bar icon with id `{}` already exists", config.id));
        if (config.icon) {
          if (auto s = check_image(*config.icon); !s) return s.error();
        }
        auto native = platform_.create_tray(config);
        if (!native) return native.error();
        // The native icon is stored before the handle is registered, so a change made on the new
        // handle finds it.
        tray_natives_.insert_or_assign(config.id, std::move(native).value());
        // The first built icon records the availability as a baseline; before that, status_area_
        // is empty, so the first on_status_area_changed always counts as a change and is
        // delivered.
        if (!status_area_) status_area_ = platform_.has_status_area();
        trays_.add(std::make_shared<CoreTray>(this, config.id), std::move(config.on_menu_event),
                   std::move(config.on_tray_icon_event));
        return config.id;
      });
  if (!built) return built.error();
  // The caller gets the handle that the registry holds, looked up by the id returned from the
  // task.
  return trays_.find(*built);
}

bool ShellCore::status_area_available() {
  auto available = query_on_main<bool>(platform_, [this]() -> Result<bool> { return platform_.has_status_area(); });
  // A failed query counts as no status area.
  return available && *available;
}

void ShellCore::on_menu_event(const std::string& item_id) {
  if (shutting_down_) return;
  trays_.deliver_menu_event(*this, MenuEvent{item_id});
}

void ShellCore::on_tray_icon_event(const TrayIconEvent& event) {
  if (shutting_down_) return;
  trays_.deliver_icon_event(event);
}

void ShellCore::on_status_area_changed() {
  if (shutting_down_) return;
  const bool available = platform_.has_status_area();
  // Only real changes are passed on: a known true followed by a report of true does nothing.
  if (status_area_ == available) return;
  status_area_ = available;
  pipeline_.deliver_status_area_changed(*this, available);
}

Result<Image> ShellCore::decode_png(std::span<const std::uint8_t> png) {
  return decode_png_image(png);
}

// --- the application's life ---------------------------------------------------------

void ShellCore::start_app() {
  // Setup always runs before the Ready run event.
  pipeline_.run_setup(*this);
  RunEvent ready;
  ready.kind = RunEventKind::Ready;
  pipeline_.deliver_run_event(*this, ready);
}

void ShellCore::request_exit(std::optional<int> code) {
  // The workers hear of it at once, before the main thread gets to it: from
  // here on none of them starts what the exit would only have to undo (a
  // server, a fall-back to another bundle) or reports its cut-short work as
  // a failure.
  async_.request_stop();
  (void)run_on_main(platform_, [this, code] {
    if (exit_requested_) return;
    exit_requested_ = true;
    // An exit the desktop asked for carries no code and ends with 0.
    exit_code_.store(code.value_or(0));
    RunEvent requested;
    requested.kind = RunEventKind::ExitRequested;
    requested.code = code;
    pipeline_.deliver_run_event(*this, requested);
    platform_.end_loop();
  });
}

void ShellCore::exit(int code) {
  platform_.note(fmt::format("exit {}", code));
  request_exit(code);
}

void ShellCore::finish_exit() {
  // Delivered after the platform's loop has ended, as the last run event.
  RunEvent final_event;
  final_event.kind = RunEventKind::Exit;
  pipeline_.deliver_run_event(*this, final_event);
}

void ShellCore::restart() {
  platform_.note("restart");
  platform_.restart_process();
  std::abort();  // a platform's restart never returns
}

std::vector<std::unique_ptr<NativeWindow>> ShellCore::release_windows() {
  // Set first, so the desktop reports that follow (including on_window_destroyed, which then finds
  // nothing) are ignored.
  shutting_down_ = true;
  std::vector<std::unique_ptr<NativeWindow>> out;
  auto windows = std::move(windows_);
  // A moved-from map is only valid but unspecified, so it is cleared to be certainly empty.
  windows_.clear();
  for (auto& [label, e] : windows) {
    pipeline_.events().forget_pages(label);
    out.push_back(std::move(e.native));
  }
  return out;
}

}  // namespace quillet_lib::shell
