// The built executable, run as a user would run it, on a virtual display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/plugins/single_instance.hpp"
#include "support/test_util.hpp"

namespace si = quillet_lib::shell::single_instance;

namespace {

const std::string EXE = std::string(QUILLET_BINARY_DIR) + "/Quillet/Quillet";

quillet_test::CommandResult run_quillet(const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv = {"xvfb-run", "-a", EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  return quillet_test::run_command(argv, env);
}

TEST(Executable, LogFolderThatCannotBeCreatedEndsStartUp) {
  quillet_test::TempDir dir;
  // A file where the log folder should be.
  quillet_test::write_file(dir / "state" / "com.quillet.tanager", "not a folder");
  auto r = run_quillet({}, {{"XDG_STATE_HOME", (dir / "state").string()}});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("error while building Quillet"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(os error 20)"), std::string::npos) << r.err;
}

// A running instance's side of the hand-over, played by the test.
class RunningInstance {
 public:
  RunningInstance() {
    si::remove_socket(path_);
    auto bound = si::Listener::bind(path_);
    EXPECT_TRUE(bound.ok()) << bound.error();
    if (!bound) return;
    listener_ = std::move(bound).value();
    serving_ = std::thread([this] {
      listener_->serve([this](const si::Request& r) {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      });
    });
  }
  ~RunningInstance() {
    if (listener_) listener_->stop();
    if (serving_.joinable()) serving_.join();
    si::remove_socket(path_);
  }
  RunningInstance(const RunningInstance&) = delete;
  RunningInstance& operator=(const RunningInstance&) = delete;

  std::vector<si::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  const std::string path_ = si::socket_path("com.quillet.tanager");
  std::unique_ptr<si::Listener> listener_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<si::Request> requests_;
};

// A second launch hands over to the running instance and ends, whether it is
// started on the desktop or from a shell with no display at all (over SSH):
// only a first instance needs one.
TEST(Executable, SecondLaunchHandsOverAfterOpeningTheLog) {
  struct Case {
    const char* name;
    std::vector<std::string> launcher;  // what runs the executable
  };
  const Case cases[] = {
      {"on a display", {"xvfb-run", "-a"}},
      {"without a display", {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"}},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(quillet_test::home() / ".local/state/com.quillet.tanager");
    RunningInstance running;
    std::vector<std::string> argv = c.launcher;
    argv.insert(argv.end(), {EXE, "--from-test", "x y"});
    auto r = quillet_test::run_command(argv);

    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    const auto requests = running.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].args, (std::vector<std::string>{EXE, "--from-test", "x y"})) << c.name;
    EXPECT_TRUE(std::filesystem::exists(quillet_test::home() / ".local/state/com.quillet.tanager/Quillet.log"))
        << c.name;
    EXPECT_EQ(r.out.find("started"), std::string::npos) << c.name << ": the handed-over launch went no further";
  }
}

// Whether the process runs the launcher and has its own handler for SIGTERM
// in place: the launcher installs it before anything else, so from here on a
// SIGTERM is the launcher's to answer. The executable is read first, as an
// exec drops the handlers of the program before it (the forked test).
bool launcher_catches_sigterm(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  if (!std::filesystem::equivalent(proc + "/exe", EXE, ec)) return false;
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long caught = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caught >> (SIGTERM - 1) & 1U) != 0;
  }
  return false;
}

// A request to end (SIGTERM, as at logout) at any moment of start-up ends the
// launcher with status 0: before its loop runs at once, later through the
// usual exit. The first moment is as early as the test can tell that the
// launcher may answer it: its handler is in place (before then the process is
// still loading, and the default action ends it).
TEST(Executable, SigtermAtAnyMomentOfStartUpEndsWithZero) {
  quillet_test::XServer x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb";
  for (const auto delay : {0, 0, 0, 50, 200, 500}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("DISPLAY", x.display().c_str(), 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execl(EXE.c_str(), EXE.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(quillet_test::wait_until([pid] { return launcher_catches_sigterm(pid); }, std::chrono::seconds(60)));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    EXPECT_EQ(code, 0) << "after " << delay << " ms";
  }
  // Nothing is left serving.
  EXPECT_FALSE(quillet_test::port_accepts());
}

// The launcher as "bash scripts/run-quillet" starts it: the shipped sample
// bundle becomes the local server; the process stays in its event loop until
// asked to end (SIGTERM is an exit request like "Quit"), and then saves the
// window's geometry, stops the server and exits with 0.
TEST(Executable, RunsTheSampleBundleUntilAskedToEnd) {
  const auto log = quillet_test::home() / ".local/state/com.quillet.tanager/Quillet.log";
  const std::string script =
      "\"$QUILLET_EXE\" >/dev/null 2>&1 & pid=$!\n"
      "i=0\n"
      "until grep -q 'Quillet server listening on http://127.0.0.1:47291' \"$QUILLET_LOG\" 2>/dev/null; do\n"
      "  i=$((i+1)); [ $i -gt 400 ] && { echo 'no server'; kill -KILL $pid; exit 3; }\n"
      "  kill -0 $pid 2>/dev/null || { echo 'ended early'; exit 4; }\n"
      "  sleep 0.1\n"
      "done\n"
      "sleep 1\n"
      "kill -0 $pid 2>/dev/null || { echo 'ended early'; exit 4; }\n"
      "kill -TERM $pid\n"
      "wait $pid\n"
      "echo \"exit=$?\"\n";
  auto r = quillet_test::run_command({"xvfb-run", "-a", "sh", "-c", script},
                                     {{"QUILLET_EXE", EXE}, {"QUILLET_LOG", log.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err << quillet_test::read_file(log);
  EXPECT_NE(r.out.find("exit=0"), std::string::npos) << r.out << quillet_test::read_file(log);

  // The exit request saved the geometry of the main window that was open.
  EXPECT_TRUE(std::filesystem::exists(quillet_test::home() / ".config/com.quillet.tanager/window.json"));
  // And nothing serves on the port any more.
  EXPECT_FALSE(quillet_test::port_accepts());
}

}  // namespace
