// Finding the Node.js runtime: beside the executable, copied out of an
// application package, or `node` on PATH; and the PATH the server gets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "api_bridge/api_bridge.hpp"
#include "context/launcher_config.hpp"
#include "server_test_util.hpp"
#include "support/app_dirs.hpp"
#include "support/test_util.hpp"

namespace {

namespace api = quillet_lib::api_bridge;
namespace fs = std::filesystem;
using quillet_lib::logging::Level;
using quillet_test::LogCapture;
using quillet_test::read_file;
using quillet_test::TempDir;
using quillet_test::write_file;

// Warned whenever no runtime file lies beside the executable, after which plain `node` is used.
const char* const NOT_FOUND = "bundled Node.js runtime not found; falling back to `node` on PATH";

// The application's data folder, whose runtime/node is where a runtime copied out of a package is
// kept.
fs::path data_dir() {
  auto dir = quillet_lib::app_data_dir(quillet_lib::IDENTIFIER);
  EXPECT_TRUE(dir);
  return *dir;
}

// Lays out <root>/<folder>/Quillet with a runtime file beside it.
fs::path lay_out(const fs::path& root, const fs::path& folder, std::string_view runtime) {
  // The contents are placeholders. Only the runtime file's existence and size matter to
  // node_for_executable.
  write_file(root / folder / "Quillet", "launcher");
  write_file(root / folder / "node", runtime);
  return root / folder / "Quillet";
}

// A runtime beside an executable in <name>.app/Contents/MacOS is used from a copy in the data
// folder, not where it lies.
TEST(NodeForSpawn, PackageRuntimeIsCopiedOnlyWhenItsSizeChanges) {
  TempDir root;
  const fs::path exe = lay_out(root.path(), "Quillet.app/Contents/MacOS", "runtime-1");
  const fs::path copy = data_dir() / "runtime/node";
  // No earlier copy may exist, so the first call must copy the runtime and log that it did.
  fs::remove_all(data_dir() / "runtime");
  const std::string copied = "copied bundled Node out of the app bundle → " + copy.string();
  LogCapture log(quillet_lib::api_bridge::TARGET);

  auto first = api::node_for_executable(exe);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, copy);
  EXPECT_EQ(read_file(copy), "runtime-1");
  // The copy is made executable with mode 0755.
  EXPECT_EQ(fs::status(copy).permissions(), static_cast<fs::perms>(0755));
  // The copy is written to node.partial first, and that file must be gone once the copy is in
  // place.
  EXPECT_FALSE(fs::exists(data_dir() / "runtime/node.partial"));
  EXPECT_EQ(log.messages(Level::Info), std::vector<std::string>{copied});

  log.clear();
  auto unchanged = api::node_for_executable(exe);
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(*unchanged, copy);
  EXPECT_TRUE(log.records().empty());

  // An update of the package brought a runtime of another size.
  write_file(exe.parent_path() / "node", "runtime-22");
  // "runtime-1" is 9 bytes and "runtime-22" is 10, so the sizes differ and the copy is replaced
  // and logged again.
  auto resized = api::node_for_executable(exe);
  ASSERT_TRUE(resized) << resized.error();
  EXPECT_EQ(read_file(copy), "runtime-22");
  EXPECT_EQ(log.messages(Level::Info), std::vector<std::string>{copied});

  // Same size, other bytes: only sizes are compared, the copy stays.
  log.clear();
  // "runtime-33" is 10 bytes, the same as "runtime-22", so nothing is copied and nothing is
  // logged.
  write_file(exe.parent_path() / "node", "runtime-33");
  auto same_size = api::node_for_executable(exe);
  ASSERT_TRUE(same_size) << same_size.error();
  EXPECT_EQ(read_file(copy), "runtime-22");
  EXPECT_TRUE(log.records().empty());

  // A partial file left by an interrupted copy is replaced by the next one.
  fs::remove(copy);
  // This leftover is longer than the runtime, so the check shows that it is overwritten, not
  // appended to, before it becomes runtime/node.
  write_file(data_dir() / "runtime/node.partial", "half a runtime and then some");
  auto again = api::node_for_executable(exe);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_file(copy), "runtime-33");
  EXPECT_FALSE(fs::exists(data_dir() / "runtime/node.partial"));
}

TEST(NodeForSpawn, RuntimeOutsideAPackageIsUsedWhereItLies) {
  // Each folder differs from <name>.app/Contents/MacOS in one part: no .app suffix, Resources
  // instead of MacOS, no Contents, upper-case APP, Other instead of Contents, or .app.d. So the
  // match is exact and case-sensitive.
  const char* const folders[] = {
      "build/Quillet",
      "Quillet/Contents/MacOS",
      "Quillet.app/Contents/Resources",
      "Quillet.app/MacOS",
      "Quillet.APP/Contents/MacOS",
      "Quillet.app/Other/MacOS",
      "Quillet.app.d/Contents/MacOS",
  };
  for (const char* folder : folders) {
    TempDir root;
    const fs::path exe = lay_out(root.path(), folder, "runtime");
    LogCapture log(quillet_lib::api_bridge::TARGET);
    auto runtime = api::node_for_executable(exe);
    ASSERT_TRUE(runtime) << folder << ": " << runtime.error();
    EXPECT_EQ(*runtime, exe.parent_path() / "node") << folder;
    EXPECT_TRUE(log.records().empty()) << folder;
  }
}

TEST(NodeForSpawn, MissingRuntimeFallsBackToPath) {
  TempDir root;
  write_file(root / "with_dir/Quillet", "launcher");
  // A folder named node does not count as a runtime, and neither does an absent executable path
  // (std::nullopt). Each of the three cases falls back to "node" with one warning.
  fs::create_directories(root / "with_dir/node");  // a folder is no runtime
  write_file(root / "without/Quillet", "launcher");
  const std::optional<fs::path> executables[] = {root / "with_dir/Quillet", root / "without/Quillet", std::nullopt};
  for (const auto& exe : executables) {
    LogCapture log(quillet_lib::api_bridge::TARGET);
    auto runtime = api::node_for_executable(exe);
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ(*runtime, fs::path("node"));
    EXPECT_EQ(log.messages(Level::Warn), std::vector<std::string>{NOT_FOUND});
  }
}

// Each case breaks one step of the copy. The error text names that step and ends with the OS error
// in parentheses.
TEST(NodeForSpawn, CopyFailuresNameTheirStep) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& data);
    const char* prefix;
  };
  const Case cases[] = {
      {"data folder is a file", [](const fs::path& data) { write_file(data, "not a folder"); },
       "create runtime dir: Not a directory (os error 20)"},
      {"partial is a folder", [](const fs::path& data) { fs::create_directories(data / "runtime/node.partial/x"); },
       "copy Node runtime: "},
      {"copy target is a folder", [](const fs::path& data) { fs::create_directories(data / "runtime/node/x"); },
       "install Node runtime: "},
  };
  for (const auto& c : cases) {
    TempDir root;
    const fs::path exe = lay_out(root.path(), "Q.app/Contents/MacOS", "runtime");
    std::error_code ec;
    // The data folder is removed and only its parent is recreated, so the arranged obstacle is the
    // one thing that can fail.
    fs::remove_all(data_dir(), ec);
    fs::create_directories(data_dir().parent_path());
    c.arrange(data_dir());
    auto runtime = api::node_for_executable(exe);
    ASSERT_FALSE(runtime) << c.name;
    EXPECT_TRUE(runtime.error().text.starts_with(c.prefix)) << c.name << ": " << runtime.error();
    EXPECT_TRUE(runtime.error().text.ends_with(")")) << c.name << ": " << runtime.error();
    EXPECT_NE(runtime.error().text.find("(os error "), std::string::npos) << c.name << ": " << runtime.error();
  }
  // A failed install leaves the partial copy where it is.
  EXPECT_EQ(read_file(data_dir() / "runtime/node.partial"), "runtime");
}

TEST(ServerPath, RuntimeFolderComesFirst) {
  struct Case {
    const char* path;  // the launcher's PATH; nullptr: unset
    const char* runtime;
    const char* expected;
  };
  // When the runtime has a folder, that folder comes first, then ':' and the launcher's PATH. A
  // bare "node" leaves PATH as it is, and an unset PATH becomes empty. "/node" gives "/". A PATH
  // that is not valid UTF-8 is treated as empty, leaving "/opt/Quillet:".
  const Case cases[] = {
      {"/usr/bin:/bin", "/opt/Quillet/node", "/opt/Quillet:/usr/bin:/bin"},
      {"", "/opt/Quillet/node", "/opt/Quillet:"},
      {nullptr, "/opt/Quillet/node", "/opt/Quillet:"},
      {"/usr/bin:/bin", "node", "/usr/bin:/bin"},
      {nullptr, "node", ""},
      {"/usr/bin", "/node", "/:/usr/bin"},
      {"\xff/bad", "/opt/Quillet/node", "/opt/Quillet:"},
  };
  for (const auto& c : cases) {
    if (c.path != nullptr) {
      ::setenv("PATH", c.path, 1);
    } else {
      ::unsetenv("PATH");
    }
    // PATH is set anew for each case, so no case sees the PATH of the one before.
    EXPECT_EQ(api::server_path(c.runtime), c.expected) << c.runtime << " with PATH " << (c.path ? c.path : "(unset)");
  }
}

}  // namespace
