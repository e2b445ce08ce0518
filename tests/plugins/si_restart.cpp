// A launcher that restarts, in miniature: the single-instance plug-in on the
// fake shell, then the shell's relaunch of this program, then an exit held
// until the new process has shown what it found (or 20 s have passed).
//
//   si_restart first <identifier> <folder>
//   si_restart second <identifier> <folder>   (started by the first)
//
// In <folder>: "handed-over" when the first process took a hand-over, and
// "second-listening" when the new process became the listening instance.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "context/app_context.hpp"
#include "shell/fake/fake_shell.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/plugins/single_instance.hpp"
#include "shell/restart.hpp"

using namespace quillet_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1];
  const std::string identifier = argv[2];
  const fs::path folder = argv[3];
  const std::string socket = shell::single_instance::socket_path(identifier);

  AppContext context;
  context.config.identifier = identifier;
  shell::Builder builder;
  builder.plugin(
      shell::plugins::single_instance([folder](shell::AppHandle&, const std::vector<std::string>&, const std::string&) {
        std::ofstream(folder / "handed-over") << "yes";
      }));
  shell::fake::FakeShell app(std::move(builder), std::move(context));
  // A hand-over ends the process inside the build.
  if (!app.build().ok()) return 3;
  if (!wait_for([&] { return fs::exists(socket); }, 10s)) return 4;

  if (mode == "second") {
    std::ofstream(folder / "second-listening") << "yes";
    shell::RunEvent exit_event;
    exit_event.kind = shell::RunEventKind::Exit;
    app.run_event(exit_event);
    return 0;
  }

  auto self = shell::current_program();
  if (!self) return 5;
  self->args = {self->args[0], "second", identifier, folder.string()};
  shell::relaunch(*self);
  // A slow exit: this process lives on while the new one starts.
  wait_for([&] { return fs::exists(folder / "second-listening") || fs::exists(folder / "handed-over"); }, 20s);
  std::_Exit(0);
}
