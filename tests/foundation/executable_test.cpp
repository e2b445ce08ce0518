// The built executable, run as a user would run it.
#include <gtest/gtest.h>

#include "support/test_util.hpp"

namespace {

const std::string kExe = std::string(QUILLET_BINARY_DIR) + "/Quillet/Quillet";

TEST(Executable, LogFolderThatCannotBeCreatedEndsStartUp) {
  quillet_test::TempDir dir;
  // A file where the log folder should be.
  quillet_test::write_file(dir / "state" / "com.quillet.tanager", "not a folder");
  auto r = quillet_test::run_command({kExe}, {{"XDG_STATE_HOME", (dir / "state").string()}});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("error while building Quillet"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(os error "), std::string::npos) << r.err;
}

}  // namespace
