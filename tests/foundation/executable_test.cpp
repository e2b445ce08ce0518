// The built executable, run as a user would run it, on a virtual display.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

TEST(Executable, SecondLaunchHandsOverAfterOpeningTheLog) {
  const std::string path = si::socket_path("com.quillet.tanager");
  si::remove_socket(path);
  auto listener = si::Listener::bind(path);
  ASSERT_TRUE(listener.ok()) << listener.error();
  std::mutex mu;
  std::vector<si::Request> requests;
  std::thread serving([&] {
    (*listener)->serve([&](const si::Request& r) {
      std::lock_guard lock(mu);
      requests.push_back(r);
    });
  });

  auto r = run_quillet({"--from-test", "x y"});
  (*listener)->stop();
  serving.join();
  si::remove_socket(path);

  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].args, (std::vector<std::string>{EXE, "--from-test", "x y"}));
  EXPECT_TRUE(std::filesystem::exists(quillet_test::home() / ".local/state/com.quillet.tanager/Quillet.log"));
  EXPECT_EQ(r.out.find("started"), std::string::npos) << "the handed-over launch went no further";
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
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(47291);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

}  // namespace
