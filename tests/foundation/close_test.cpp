// The built executable on a desktop without a status area, where the window's
// close button quits: one close, at several moments of start-up and with every
// core kept busy beside it, ends the launcher (status 0, nothing left
// serving, no failure logged) however far the start-up has come.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/launcher_x_window.hpp"
#include "support/test_util.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string EXE = std::string(QUILLET_BINARY_DIR) + "/Quillet/Quillet";

// Generous for a loaded machine; a quiet one ends well within half a second.
constexpr auto EXIT_BOUND = std::chrono::seconds(10);

std::string log_text() {
  const auto log = quillet_test::home() / ".local/state/com.quillet.tanager/Quillet.log";
  return std::filesystem::exists(log) ? quillet_test::read_file(log) : "";
}

// One busy loop per core for as long as it lives.
class BusyCores {
 public:
  BusyCores() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::alarm(300);  // never outlives a test that was killed
        ::execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCores() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::vector<pid_t> pids_;
};

struct Moment {
  const char* name;
  // Holds once start-up has come that far (the log so far is given).
  std::function<bool(const std::string&)> reached;
};

TEST(CloseWithoutAStatusArea, OneCloseQuitsAtEveryMomentOfStartUp) {
  quillet_test::XServer server;
  if (server.display().empty()) GTEST_SKIP() << "no Xvfb";
  Display* x = XOpenDisplay(server.display().c_str());
  ASSERT_NE(x, nullptr);
  // A window may go between listing it and asking about it.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  const Moment moments[] = {
      {"as soon as the window is shown", [](const std::string&) { return true; }},
      {"while the server starts",
       [](const std::string& log) { return log.find("starting Quillet server") != std::string::npos; }},
      {"once the server is healthy",
       [](const std::string& log) { return log.find("Quillet server listening") != std::string::npos; }},
  };
  const BusyCores busy;
  for (int round = 0; round < 2; ++round) {
    for (const auto& moment : moments) {
      std::filesystem::remove_all(quillet_test::home() / ".local/state/com.quillet.tanager");
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::setenv("DISPLAY", server.display().c_str(), 1);
        // No session bus, hence no status area: the close button quits.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        ::execl(EXE.c_str(), EXE.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      int status = 0;
      bool ended = false;
      auto reap = [&] { return ended || (ended = ::waitpid(pid, &status, WNOHANG) == pid); };
      ::Window w = 0;
      const bool ready = quillet_test::wait_until(
          [&] {
            return reap() || ((w = quillet_test::launcher_main_window(x, true)) != 0 && moment.reached(log_text()));
          },
          std::chrono::seconds(90));
      if (!ready || ended) {
        if (!ended) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
        }
        FAIL() << moment.name << ": start-up did not get there\n" << log_text();
      }

      quillet_test::send_close(x, w);
      const auto asked = Clock::now();
      const bool quit = quillet_test::wait_until(reap, EXIT_BOUND);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
      if (!quit) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << moment.name << " (round " << round << "): the close was lost\n" << log_text();
        continue;
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << moment.name << ": status " << status;
      EXPECT_TRUE(!quillet_test::port_accepts()) << moment.name;
      const std::string log = log_text();
      EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << moment.name << "\n" << log;
      EXPECT_EQ(log.find("still running at exit"), std::string::npos) << moment.name << "\n" << log;
      RecordProperty(std::string(moment.name) + " ms", std::to_string(took.count()));
    }
  }
  XCloseDisplay(x);
}

}  // namespace
