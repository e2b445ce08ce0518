// Child processes of the launcher: exit-status texts, lsof's output, the
// handle that owns a child (its pipe is nobody else's, and it is reaped), and
// the environment a child gets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api_bridge/api_bridge.hpp"
#include "support/child_env.hpp"
#include "support/test_util.hpp"
#include "support/unique_fd.hpp"

namespace {

namespace api = quillet_lib::api_bridge;
namespace fs = std::filesystem;

TEST(ExitStatusText, Forms) {
  struct Case {
    int status;
    const char* text;
  };
  const Case cases[] = {
      {W_EXITCODE(0, 0), "exit status: 0"},
      {W_EXITCODE(1, 0), "exit status: 1"},
      {W_EXITCODE(255, 0), "exit status: 255"},
      {W_EXITCODE(0, SIGKILL), "signal: 9 (SIGKILL)"},
      {W_EXITCODE(0, SIGTERM), "signal: 15 (SIGTERM)"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: 6 (SIGABRT) (core dumped)"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: 11 (SIGSEGV) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::exit_status_text(c.status), c.text) << c.status;
}

TEST(PortListeners, ParsesLsofOutput) {
  struct Case {
    const char* output;
    std::vector<std::int32_t> pids;
  };
  const std::int32_t own = 4242;
  const Case cases[] = {
      {"", {}},
      {"123\n456\n", {123, 456}},
      {"123\r\n456", {123, 456}},
      {"  42 \t\n", {42}},
      {"+7\n-3\n", {7, -3}},
      {"++7\n+-7\n-\n+\n\n12a\nabc\n1 2\n", {}},
      {"2147483647\n2147483648\n-2147483648\n-2147483649\n", {2147483647, -2147483647 - 1}},
      {"5\n3\n5\n", {5, 3, 5}},
      {"4242\n17\n4242\n", {17}},
      {"\xff\xfe\n9\n", {9}},
  };
  for (const auto& c : cases) EXPECT_EQ(api::parse_listeners(c.output, own), c.pids) << c.output;
}

// The pipe inode behind a descriptor link such as "pipe:[1234]".
std::string link_of(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd), ec).string();
}

TEST(ChildProcess, StdinPipeReachesOnlyTheChildsStdin) {
  api::SpawnOptions options;
  options.program = "sleep";
  options.args = {"30"};
  options.stdin_pipe = true;
  auto child = api::spawn(options);
  ASSERT_TRUE(child) << child.error();
  const std::string pipe = link_of(child->pid(), 0);
  ASSERT_TRUE(pipe.starts_with("pipe:")) << pipe;

  // The child holds only the reading end: were the writing end inherited,
  // closing ours would never end its input.
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(child->pid()) / "fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd != 0) {
      EXPECT_NE(link_of(child->pid(), fd), pipe) << "fd " << fd;
    }
  }
  // Nor does any process started later.
  const auto later = quillet_test::run_command({"sh", "-c", "ls -l /proc/$$/fd"});
  EXPECT_EQ(later.out.find(pipe), std::string::npos) << later.out;
}

// A variable the launcher sets for itself alone (the web view's GIO modules)
// reaches the programs it starts with the user's value, or not at all.
TEST(ChildProcess, ProgramsGetTheUsersValueOfTheLaunchersOwnVariables) {
  ::setenv("GIO_EXTRA_MODULES", "/user/modules", 1);
  ::unsetenv("QUILLET_TEST_LAUNCHER_ONLY");
  quillet_lib::set_env_for_launcher_only("GIO_EXTRA_MODULES", "/launcher/modules:/user/modules");
  quillet_lib::set_env_for_launcher_only("QUILLET_TEST_LAUNCHER_ONLY", "launcher");
  quillet_lib::set_env_for_launcher_only("GIO_EXTRA_MODULES", "/launcher/again");
  EXPECT_STREQ(std::getenv("GIO_EXTRA_MODULES"), "/launcher/again");

  quillet_test::TempDir dir;
  const fs::path out = dir.path() / "env.txt";
  const quillet_lib::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid()) << "open " << out;
  api::SpawnOptions options;
  options.program = "sh";
  options.args = {"-c", "printf '%s|%s' \"${GIO_EXTRA_MODULES-none}\" \"${QUILLET_TEST_LAUNCHER_ONLY-none}\""};
  options.stdout_fd = fd.get();
  auto child = api::spawn(options);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(quillet_test::read_file(out), "/user/modules|none");

  // The same environment for the programs started by exec of their own.
  quillet_lib::ChildEnvp envp;
  std::vector<std::string> entries;
  for (char** e = envp.get(); *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("GIO_EXTRA_MODULES=") ||
        std::string_view(*e).starts_with("QUILLET_TEST_LAUNCHER_ONLY=")) {
      entries.emplace_back(*e);
    }
  }
  EXPECT_EQ(entries, std::vector<std::string>{"GIO_EXTRA_MODULES=/user/modules"});
}

TEST(ChildProcess, ClosingStdinEndsAReader) {
  api::SpawnOptions options;
  options.program = "/bin/cat";
  options.stdin_pipe = true;
  auto child = api::spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->try_wait());
  child->close_stdin();
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(api::exit_status_text(*status), "exit status: 0");
  // Once reaped, the status stays and no signal can reach a reused id.
  EXPECT_EQ(child->try_wait(), status);
  child->kill();
}

TEST(ChildProcess, DroppedHandleEndsAndReapsTheProcess) {
  pid_t pid = -1;
  {
    api::SpawnOptions options;
    options.program = "sleep";
    options.args = {"30"};
    options.stdin_pipe = true;
    auto child = api::spawn(options);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "the child was not reaped";
}

TEST(ChildProcess, SpawnFailuresAreOsErrors) {
  quillet_test::TempDir dir;
  api::SpawnOptions missing_program;
  missing_program.program = dir / "no-such-program";
  api::SpawnOptions missing_cwd;
  missing_cwd.program = "/bin/true";
  missing_cwd.cwd = dir / "no-such-dir";
  for (const auto* options : {&missing_program, &missing_cwd}) {
    auto child = api::spawn(*options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().text, "No such file or directory (os error 2)");
  }
}

}  // namespace
