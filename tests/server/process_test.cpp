// Child processes of the launcher: exit-status texts, lsof's output, and the
// handle that owns a child (its pipe is nobody else's, and it is reaped).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "api_bridge/api_bridge.hpp"
#include "support/test_util.hpp"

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
