/*
 * Checks unpack_release, which writes a gzip tar archive into a folder, using archives built in
 * memory by make_tar_gz. The tests look at the folder afterwards: the archive's top folder is
 * dropped while modes and both kinds of link are kept. No entry may land outside the folder, a
 * stop already requested ends the unpack with nothing written, and input that is not a whole gzip
 * tar is an error.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>
#include <stop_token>

#include "app_updater/unpack.hpp"
#include "support/stop.hpp"
#include "support/tar_gz.hpp"
#include "support/test_util.hpp"
#include "updater_test_util.hpp"

using namespace quillet_lib::app_updater;
using quillet_test::TarEntry;
namespace fs = std::filesystem;

namespace {

// The top folder's name is arbitrary; the hard link names its target with that folder's prefix and
// still resolves once the prefix is gone.
TEST(Unpack, DropsThePackageFolderNameAndKeepsModesAndLinks) {
  quillet_test::TempDir dir;
  const auto archive = quillet_test::make_tar_gz({
      {TarEntry::Dir, "Whatever.d/", "", 0755},
      {TarEntry::File, "Whatever.d/Quillet", "#!/bin/sh\n", 0755},
      {TarEntry::File, "Whatever.d/deep/er/file.txt", "deep", 0600},
      {TarEntry::Symlink, "Whatever.d/current", "deep/er", 0777},
      {TarEntry::Hardlink, "Whatever.d/copy.txt", "Whatever.d/deep/er/file.txt", 0600},
  });
  auto done = unpack_release(archive, dir.path());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(quillet_test::read_file(dir / "Quillet"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dir / "Quillet").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(quillet_test::read_file(dir / "deep/er/file.txt"), "deep");
  EXPECT_EQ(fs::read_symlink(dir / "current"), "deep/er");
  EXPECT_EQ(quillet_test::read_file(dir / "copy.txt"), "deep");
  // The top folder itself is not recreated inside dir.
  EXPECT_FALSE(fs::exists(dir / "Whatever.d"));
}

// An unpack on a thread that is asked to stop (the application is ending)
// writes nothing more.
TEST(Unpack, AStopEndsIt) {
  quillet_test::TempDir dir;
  const auto archive = quillet_test::make_tar_gz({
      {TarEntry::Dir, "Quillet/", "", 0755},
      {TarEntry::File, "Quillet/Quillet", "#!/bin/sh\n", 0755},
      {TarEntry::File, "Quillet/node", std::string(1 << 20, 'n'), 0755},
  });
  // The stop is requested before unpacking, and StopScope puts that token in effect for the call,
  // so the unpack ends with the quitting message.
  std::stop_source stop;
  stop.request_stop();
  const quillet_lib::StopScope scope(stop.get_token());
  auto done = unpack_release(archive, dir.path());
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text, "unpack cut short: Quillet is quitting");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Each case aims outside pkg a different way: ".." steps, an absolute name, a file written through
// a link that points out, and a hard link to a file in the sibling outside folder.
TEST(Unpack, NothingIsWrittenOutsideTheFolder) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
  } cases[] = {
      {"parent step", {{TarEntry::File, "Quillet/../../escaped.txt", "x"}}},
      {"parent step deeper", {{TarEntry::File, "Quillet/sub/../../../escaped.txt", "x"}}},
      {"absolute", {{TarEntry::File, "/escaped.txt", "x"}}},
      {"through a symbolic link",
       {{TarEntry::Symlink, "Quillet/out", "../outside", 0777}, {TarEntry::File, "Quillet/out/escaped.txt", "x"}}},
      {"hard link to a file outside", {{TarEntry::Hardlink, "Quillet/passwd", "../../outside/secret.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillet_test::TempDir root;
    fs::create_directories(root / "pkg");
    fs::create_directories(root / "outside");
    quillet_test::write_file(root / "outside/secret.txt", "secret");
    auto done = unpack_release(quillet_test::make_tar_gz(c.entries), root / "pkg");
    EXPECT_FALSE(done.ok());
    EXPECT_FALSE(fs::exists(root / "escaped.txt"));
    EXPECT_FALSE(fs::exists(root / "outside/escaped.txt"));
    EXPECT_FALSE(fs::exists(root.path().parent_path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists("/escaped.txt"));
  }
}

TEST(Unpack, RejectsWhatIsNotAGzipTar) {
  quillet_test::TempDir dir;
  EXPECT_FALSE(unpack_release("plain text, not an archive", dir.path()).ok());
  // Cut off inside the data of a file that does not compress.
  std::mt19937 random(7);
  // Seeded noise hardly compresses, so halving the archive cuts inside the file's data rather than
  // in the gzip trailer. The fixed seed keeps the archive identical on every run.
  std::string noise(200000, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  const auto archive = quillet_test::make_tar_gz({{TarEntry::File, "Quillet/noise", noise}});
  EXPECT_FALSE(unpack_release(archive.substr(0, archive.size() / 2), dir.path()).ok());
}

}  // namespace
