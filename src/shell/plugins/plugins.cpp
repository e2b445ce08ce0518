#include "shell/plugins/plugins.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "logging/logging.hpp"
#include "shell/page_scripts.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/restart.hpp"
#include "support/stop.hpp"

namespace quillet_lib::shell::plugins {
namespace {

std::vector<std::string> launch_arguments() {
  auto program = current_program();
  return program ? program->args : std::vector<std::string>{};
}

// The socket this instance listens on, shared by the plug-in's callbacks,
// its listener task and the step before a restart.
struct ListeningInstance {
  std::mutex mutex;
  std::string path;  // empty: this instance does not listen
  std::shared_ptr<single_instance::Listener> listener;
  bool ended = false;

  // Binds the listener unless the instance has ended meanwhile.
  std::shared_ptr<single_instance::Listener> bind() {
    std::lock_guard lock(mutex);
    if (ended || path.empty()) return nullptr;
    auto bound = single_instance::Listener::bind(path);
    if (!bound) return nullptr;
    listener = std::move(bound).value();
    return listener;
  }

  // Stops taking hand-overs and deletes the socket file; later calls do nothing.
  void end() {
    std::lock_guard lock(mutex);
    if (ended || path.empty()) return;
    ended = true;
    if (listener) listener->stop_listening();
    single_instance::remove_socket(path);
  }
};

}  // namespace

Plugin logging() {
  Plugin p;
  p.name = "log";
  p.initialize = [](AppHandle& app) -> Status {
    auto folder = logging::log_folder(app.config().identifier);
    if (!folder) return err("could not resolve the log folder: no home directory");
    return logging::open_log_file(*folder, app.package_info().name + ".log");
  };
  p.page_script = std::string(LOG_PLUGIN_SCRIPT);
  return p;
}

Plugin notifications() {
  Plugin p;
  p.name = "notification";
  p.page_script = std::string(NOTIFICATION_PLUGIN_SCRIPT);
  return p;
}

Plugin updater() {
  Plugin p;
  p.name = "updater";
  p.page_script = std::string(UPDATER_PLUGIN_SCRIPT);
  return p;
}

Plugin single_instance(SecondInstanceFn on_second_instance) {
  auto instance = std::make_shared<ListeningInstance>();
  // Read now, while the plug-ins are registered: the shell and GTK take the
  // token out of the environment when they start.
  const std::string token = single_instance::launch_activation_token();
  Plugin p;
  p.name = "single-instance";
  p.initialize = [instance, on_second_instance, token](AppHandle& app) -> Status {
    const std::string path = single_instance::socket_path(app.config().identifier);
    switch (single_instance::hand_over(path, single_instance::current_message(launch_arguments(), token))) {
      case single_instance::Outcome::HandedOver:
        app.end_startup_feedback();
        std::exit(0);
      case single_instance::Outcome::Independent:
        return {};
      case single_instance::Outcome::Listen:
        break;
    }
    instance->path = path;
    // A restarted program must find nobody listening here, or it would hand
    // itself over to this ending process and end as well.
    shell::before_relaunch([instance] { instance->end(); });
    AppHandle* handle = &app;
    // The listener runs until the application ends; a failure to start or to
    // bind it only means this instance does not listen.
    (void)app.async_runtime().spawn([instance, handle, on_second_instance] {
      auto listener = instance->bind();
      if (!listener) return;
      std::stop_callback wake(thread_stop_token(), [listener] { listener->stop(); });
      listener->serve([&](const single_instance::Request& r) {
        // The later launch's token lets the desktop raise and focus the window
        // the callback brings forward. It goes to the main thread ahead of the
        // changes the callback asks for there, and is cleared after them, so
        // that no later request spends it.
        const bool token = r.activation_token && !r.activation_token->empty();
        if (token) (void)handle->lend_activation_token(r.activation_token);
        on_second_instance(*handle, r.args, r.cwd);
        if (token) (void)handle->lend_activation_token(std::nullopt);
      });
    });
    return {};
  };
  p.on_event = [instance](AppHandle&, const RunEvent& event) {
    if (event.kind == RunEventKind::Exit) instance->end();
  };
  return p;
}

void show_notification(AppHandle& app, notification::Notification n) {
  (void)app.async_runtime().spawn([n = std::move(n)] { notification::post(n); });
}

}  // namespace quillet_lib::shell::plugins
