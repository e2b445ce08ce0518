#include "shell/plugins/plugins.hpp"

#include <cstdlib>
#include <memory>

#include "logging/logging.hpp"
#include "shell/page_scripts.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/restart.hpp"

namespace quillet_lib::shell::plugins {
namespace {

std::vector<std::string> launch_arguments() {
  auto program = current_program();
  return program ? program->args : std::vector<std::string>{};
}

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
  // Shared by the plug-in's two callbacks: the socket this instance listens on.
  auto listening = std::make_shared<std::string>();
  Plugin p;
  p.name = "single-instance";
  p.initialize = [listening, on_second_instance](AppHandle& app) -> Status {
    const std::string path = single_instance::socket_path(app.config().identifier);
    switch (single_instance::hand_over(path, single_instance::current_message(launch_arguments()))) {
      case single_instance::Outcome::HandedOver:
        std::exit(0);
      case single_instance::Outcome::Independent:
        return {};
      case single_instance::Outcome::Listen:
        break;
    }
    *listening = path;
    AppHandle* handle = &app;
    // The listener runs for the life of the process; a failure to start or to
    // bind it only means this instance does not listen.
    (void)app.async_runtime().spawn([path, handle, on_second_instance] {
      auto listener = single_instance::Listener::bind(path);
      if (!listener) return;
      (*listener)->serve([&](const single_instance::Request& r) { on_second_instance(*handle, r.args, r.cwd); });
    });
    return {};
  };
  p.on_event = [listening](AppHandle&, const RunEvent& event) {
    if (event.kind == RunEventKind::Exit && !listening->empty()) single_instance::remove_socket(*listening);
  };
  return p;
}

void show_notification(AppHandle& app, notification::Notification n) {
  (void)app.async_runtime().spawn([n = std::move(n)] { notification::post(n); });
}

}  // namespace quillet_lib::shell::plugins
