// The built executable, run as a user would run it, on a virtual display.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "shell/plugins/single_instance.hpp"
#include "support/test_util.hpp"

namespace si = quillet_lib::shell::single_instance;

namespace {

const std::string kExe = std::string(QUILLET_BINARY_DIR) + "/Quillet/Quillet";

quillet_test::CommandResult run_quillet(const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv = {"xvfb-run", "-a", kExe};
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
  EXPECT_EQ(requests[0].args, (std::vector<std::string>{kExe, "--from-test", "x y"}));
  EXPECT_TRUE(std::filesystem::exists(quillet_test::home() / ".local/state/com.quillet.tanager/Quillet.log"));
  EXPECT_EQ(r.out.find("started"), std::string::npos) << "the handed-over launch went no further";
}

}  // namespace
