// The built executable on a session bus that never answers, as when the
// session's bus daemon hangs: the window still comes on time, the close
// button quits (no status area without a bus), and an exit signal ends the
// launcher at once in every state of start-up.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/launcher_x_window.hpp"
#include "support/test_util.hpp"
#include "support/unique_fd.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string EXE = std::string(QUILLET_BINARY_DIR) + "/Quillet/Quillet";

// The bounds are on the launcher's own work, not on how a machine busy with
// other programs shares its processors: this test and all it starts (the X
// server, the bus, the launcher and its server) run ahead of those where the
// test may raise its priority, as the programs in front of a user do.
const bool AHEAD_OF_THE_MACHINE = ::setpriority(PRIO_PROCESS, 0, -10) == 0;

constexpr auto WINDOW_BOUND = std::chrono::seconds(5);
constexpr auto SIGNAL_BOUND = milliseconds(500);
// The signal's bound plus the teardown of the process on a loaded machine.
constexpr auto REAP_BOUND = std::chrono::seconds(3);
// Generous for a loaded machine: a close saves and stops before the exit.
constexpr auto CLOSE_BOUND = std::chrono::seconds(10);

constexpr const char* GIVEN_UP = "the session bus did not answer";
constexpr const char* SERVER_UP = "Quillet server listening on";

std::filesystem::path log_path() {
  return quillet_test::home() / ".local/state/com.quillet.tanager/Quillet.log";
}

std::string log_text() {
  return std::filesystem::exists(log_path()) ? quillet_test::read_file(log_path()) : "";
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A bus that takes every connection and then never says a word.
class MuteBus {
 public:
  explicit MuteBus(const std::filesystem::path& path) : path_(path) {
    std::filesystem::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) return;
    accepting_ = std::thread([this] {
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        std::lock_guard lock(mutex_);
        clients_.push_back(c);
      }
    });
  }
  ~MuteBus() {
    ::shutdown(fd_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    ::close(fd_);
    for (const int c : clients_) ::close(c);
    std::filesystem::remove(path_);
  }
  MuteBus(const MuteBus&) = delete;
  MuteBus& operator=(const MuteBus&) = delete;

  std::string address() const { return accepting_.joinable() ? "unix:path=" + path_.string() : ""; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<int> clients_;
};

// A real bus daemon of the test's own, stopped: connections queue and are
// never taken, as with a daemon that hangs.
class StoppedBus {
 public:
  StoppedBus() {
    if (auto line = daemon_.read_line()) address_ = *line;
    if (address_.empty() || ::kill(daemon_.pid(), SIGSTOP) != 0) address_.clear();
  }
  ~StoppedBus() = default;
  StoppedBus(const StoppedBus&) = delete;
  StoppedBus& operator=(const StoppedBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  quillet_test::BackgroundProcess daemon_{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
  std::string address_;
};

// The launcher on `display` with the session bus at `bus`; killed at scope
// end if it still runs.
class Launcher {
 public:
  // `a11y_bridge`: whether GTK's accessibility bridge loads (it asks the
  // session bus for its own bus first thing, before the event loop runs).
  Launcher(const std::string& display, const std::string& bus, bool a11y_bridge = true) {
    std::filesystem::remove_all(log_path().parent_path());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("DISPLAY", display.c_str(), 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
      if (!a11y_bridge) ::setenv("NO_AT_BRIDGE", "1", 1);
      ::execl(EXE.c_str(), EXE.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    started_ = Clock::now();
  }
  ~Launcher() {
    if (pid_ > 0 && !ended()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  bool ended() {
    if (!ended_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  bool exited_with_zero() const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }
  int status() const { return status_; }
  pid_t pid() const { return pid_; }
  milliseconds since_start() const { return std::chrono::duration_cast<milliseconds>(Clock::now() - started_); }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
  Clock::time_point started_;
};

struct Peer {
  const char* name;
  // The bus's address, empty when it could not be set up; `keep` holds the
  // bus for the test's length.
  std::function<std::string(std::shared_ptr<void>& keep, const std::filesystem::path& dir)> start;
};

const Peer PEERS[] = {
    {"a server that accepts and never replies",
     [](std::shared_ptr<void>& keep, const std::filesystem::path& dir) {
       auto bus = std::make_shared<MuteBus>(dir / "bus");
       keep = bus;
       return bus->address();
     }},
    {"a stopped bus daemon",
     [](std::shared_ptr<void>& keep, const std::filesystem::path&) {
       auto bus = std::make_shared<StoppedBus>();
       keep = bus;
       return bus->address();
     }},
};

class SilentBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server_.display().empty()) GTEST_SKIP() << "no Xvfb";
    x_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(x_, nullptr);
    // A window may go between listing it and asking about it.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  void TearDown() override {
    if (x_) XCloseDisplay(x_);
  }

  // The main window once it is on screen, or 0 when it is not there within
  // WINDOW_BOUND of the start (or the launcher ended first).
  ::Window window_on_time(Launcher& launcher) {
    ::Window w = 0;
    quillet_test::wait_until(
        [&] { return launcher.ended() || (w = quillet_test::launcher_main_window(x_, true)) != 0; },
        WINDOW_BOUND - launcher.since_start());
    return w;
  }

  struct Ending {
    // From the signal to the launcher's last close of its log: the end of its
    // own exit path (the log is the last thing it closes before it exits).
    milliseconds own;
    // From the signal to the launcher being reaped, which adds the kernel's
    // teardown of a large sanitized process: on a loaded machine that alone
    // can take most of a second.
    milliseconds reaped;
  };

  // Sends `signal` and waits for the launcher to be reaped.
  static Ending end_with(Launcher& launcher, int signal) {
    const quillet_lib::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    const bool watched = watch.valid() && ::inotify_add_watch(watch.get(), log_path().c_str(), IN_CLOSE_WRITE) >= 0;
    const auto sent = Clock::now();
    std::optional<Clock::time_point> last_close;
    ::kill(launcher.pid(), signal);
    quillet_test::wait_until(
        [&] {
          alignas(inotify_event) char events[4096];
          while (watched && ::read(watch.get(), events, sizeof events) > 0) last_close = Clock::now();
          return launcher.ended();
        },
        std::chrono::seconds(30));
    const auto reaped = Clock::now();
    // Closes the kernel makes at the teardown come last of all; the reap
    // bounds the time either way.
    alignas(inotify_event) char events[4096];
    if (watched && ::read(watch.get(), events, sizeof events) > 0 && !last_close) last_close = reaped;
    const auto since = [&](Clock::time_point t) { return std::chrono::duration_cast<milliseconds>(t - sent); };
    return {since(last_close.value_or(reaped)), since(reaped)};
  }

  quillet_test::XServer server_;
  Display* x_ = nullptr;
  quillet_test::TempDir dir_;
};

TEST_F(SilentBus, TheWindowComesOnTimeAndCloseQuits) {
  for (const Peer& peer : PEERS) {
    SCOPED_TRACE(peer.name);
    std::shared_ptr<void> keep;
    const std::string bus = peer.start(keep, dir_.path());
    ASSERT_FALSE(bus.empty()) << "the bus could not be set up";
    Launcher launcher(server_.display(), bus);
    const ::Window w = window_on_time(launcher);
    ASSERT_NE(w, 0u) << "no window within " << WINDOW_BOUND.count() << " s\n" << log_text();
    RecordProperty(std::string(peer.name) + ": window ms", std::to_string(launcher.since_start().count()));

    quillet_test::send_close(x_, w);
    ASSERT_TRUE(quillet_test::wait_until([&] { return launcher.ended(); }, CLOSE_BOUND)) << "the close did not quit\n"
                                                                                         << log_text();
    EXPECT_TRUE(launcher.exited_with_zero()) << "status " << launcher.status();
    EXPECT_TRUE(!quillet_test::port_accepts()) << "the local server was stopped";
    const std::string log = log_text();
    EXPECT_EQ(count(log, GIVEN_UP), 1u) << log;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  }
}

TEST_F(SilentBus, AnExitSignalEndsTheLauncherAtOnceInEveryState) {
  RecordProperty("ahead of the machine", AHEAD_OF_THE_MACHINE ? "yes" : "no");
  struct Moment {
    const char* name;
    std::function<bool(Launcher&)> reached;
    bool a11y_bridge = true;
  };
  const Moment moments[] = {
      // The log opens once the exit signals have their handlers, and before
      // the bus is asked; the window comes after.
      {"while it waits for the bus", [](Launcher&) { return std::filesystem::exists(log_path()); }},
      // Once the local server has answered as healthy: a signal while node
      // is still starting waits, by design, for node to see its input end
      // (the server's stop has its own bound, which the quit tests hold).
      {"once the window is shown and the local server runs",
       [this](Launcher& launcher) {
         return window_on_time(launcher) != 0 &&
                quillet_test::wait_until([] { return log_text().find(SERVER_UP) != std::string::npos; },
                                         std::chrono::seconds(30));
       }},
      // Without the bridge start-up gets past GTK's start to where the event
      // loop has taken the signals over, whatever waits for the bus there.
      {"a second into start-up without the accessibility bridge",
       [](Launcher& launcher) {
         return launcher.since_start() >= std::chrono::seconds(1) && std::filesystem::exists(log_path());
       },
       false},
  };
  for (const Peer& peer : PEERS) {
    for (const Moment& moment : moments) {
      for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(std::string(peer.name) + ", " + moment.name + ", " + strsignal(signal));
        std::shared_ptr<void> keep;
        const std::string bus = peer.start(keep, dir_.path());
        ASSERT_FALSE(bus.empty()) << "the bus could not be set up";
        Launcher launcher(server_.display(), bus, moment.a11y_bridge);
        if (!quillet_test::wait_until([&] { return launcher.ended() || moment.reached(launcher); }, WINDOW_BOUND) ||
            launcher.ended()) {
          ADD_FAILURE() << "start-up did not get there: "
                        << (launcher.ended() ? "ended with status " + std::to_string(launcher.status()) : "no window")
                        << "\n"
                        << log_text();
          continue;
        }
        const Ending took = end_with(launcher, signal);
        const std::string what = std::string(peer.name) + ", " + moment.name + ", " + strsignal(signal);
        RecordProperty(what + " ms", std::to_string(took.own.count()));
        RecordProperty(what + " reaped ms", std::to_string(took.reaped.count()));
        EXPECT_LE(took.own, SIGNAL_BOUND) << log_text();
        EXPECT_LE(took.reaped, REAP_BOUND) << log_text();
        EXPECT_TRUE(launcher.exited_with_zero()) << "status " << launcher.status();
      }
    }
  }
}

}  // namespace
