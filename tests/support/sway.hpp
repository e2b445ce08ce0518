// A headless sway for one test: a real Wayland compositor with no screen and
// no input devices, started by the test and ended with it.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace quillet_test {

inline std::optional<std::filesystem::path> find_program(const char* name) {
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

// sway refuses to run as root, so a root test runs it as "nobody" with a
// runtime folder of that user's; `config` is the text of sway's configuration.
class Sway {
 public:
  explicit Sway(const std::string& config = "") {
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
    write_file(runtime_ / "config", config);
    std::vector<std::string> argv = {"sway", "-c", (runtime_ / "config").string()};
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      if (!nobody || ::chown(runtime_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        why_ = "cannot hand the runtime folder to nobody";
        return;
      }
      argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    }
    process_ = std::make_unique<BackgroundProcess>(
        argv, std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime_.string()},
                                                 {"WLR_BACKENDS", "headless"},
                                                 {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                                 {"WLR_RENDERER", "pixman"}});
    const bool up = wait_until([this] {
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

  // What a client of this sway needs in its environment.
  std::map<std::string, std::string> client_env() const {
    return {{"XDG_RUNTIME_DIR", runtime_.string()}, {"WAYLAND_DISPLAY", socket_}, {"GDK_BACKEND", "wayland"}};
  }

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
  std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace quillet_test
