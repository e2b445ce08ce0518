#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app_updater/replace.hpp"
#include "support/tar_gz.hpp"
#include "support/test_util.hpp"
#include "support/unique_fd.hpp"
#include "updater_test_util.hpp"

using namespace quillet_lib;
using namespace quillet_lib::app_updater;
namespace fs = std::filesystem;

namespace {

// The staging folders go to TMPDIR; a private one shows what is left behind.
class Replace : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "t");
    ::setenv("TMPDIR", (tmp_ / "t").c_str(), 1);
    package_ = updater_test::make_installed_package(apps_.path());
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  std::vector<std::string> staging_left() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_ / "t")) names.push_back(e.path().filename().string());
    return names;
  }

  quillet_test::TempDir tmp_;
  quillet_test::TempDir apps_;
  fs::path package_;
  int elevated_calls_ = 0;
  ElevatedRunner no_admin_ = [this](const std::string&) {
    ++elevated_calls_;
    return Status(err("not expected"));
  };
};

TEST_F(Replace, SwapsTheNewPackageInAndRemovesTheOldOne) {
  auto done = install_package(updater_test::release_archive("new"), package_, "Quillet", no_admin_);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(quillet_test::read_file(package_ / "Quillet"), "new");
  EXPECT_EQ(quillet_test::read_file(package_ / "resources/notes.txt"), "new notes");
  EXPECT_FALSE(fs::exists(package_ / "resources/old.txt"));
  EXPECT_EQ(fs::status(package_).permissions(), fs::perms(0755));
  EXPECT_TRUE(staging_left().empty());
  EXPECT_EQ(elevated_calls_, 0);
}

TEST_F(Replace, ABrokenArchiveLeavesThePackageAlone) {
  auto done = install_package("not an archive", package_, "Quillet", no_admin_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(quillet_test::read_file(package_ / "Quillet"), "old");
  EXPECT_TRUE(fs::exists(package_ / "resources/old.txt"));
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(Replace, AMissingPackageIsAnError) {
  auto done = install_package(updater_test::release_archive("new"), apps_ / "Gone", "Quillet", no_admin_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text, "No such file or directory (os error 2)");
}

// A release whose package cannot start is refused before the swap; the
// installed package stays as it was and nothing is left behind.
TEST_F(Replace, APackageWithoutARunnableLauncherIsRefused) {
  using quillet_test::TarEntry;
  const TarEntry folder{TarEntry::Dir, "Quillet-2.0.0/", "", 0755};
  const TarEntry resource{TarEntry::File, "Quillet-2.0.0/resources/notes.txt", "new notes", 0644};
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;
  } cases[] = {
      {"missing", {folder, resource}, "the update holds no launcher executable `Quillet`"},
      {"a folder",
       {folder, {TarEntry::Dir, "Quillet-2.0.0/Quillet/", "", 0755}, resource},
       "the update holds no launcher executable `Quillet`"},
      {"not executable",
       {folder, {TarEntry::File, "Quillet-2.0.0/Quillet", "new", 0644}, resource},
       "the update's launcher `Quillet` is not executable"},
      {"a link to nothing",
       {folder, {TarEntry::Symlink, "Quillet-2.0.0/Quillet", "bin/gone", 0777}, resource},
       "the update holds no launcher executable `Quillet`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = install_package(quillet_test::make_tar_gz(c.entries), package_, "Quillet", no_admin_);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().text, c.error);
    EXPECT_EQ(quillet_test::read_file(package_ / "Quillet"), "old");
    EXPECT_TRUE(fs::exists(package_ / "resources/old.txt"));
    EXPECT_FALSE(fs::exists(package_ / "resources/notes.txt"));
    EXPECT_TRUE(staging_left().empty());
  }
  EXPECT_EQ(elevated_calls_, 0);
}

// The staging folders of installs that were killed are removed by the next
// run; anything else in the same folders is left alone.
TEST_F(Replace, LeftoversOfTheInstallersOwnPrefixesAreRemoved) {
  const fs::path tmp = tmp_ / "t";
  // Ours, left by killed installs: a half-unpacked package, an empty backup
  // folder, and one beside the package.
  quillet_test::write_file(tmp / "quillet-updated-app-Ab12Cd" / "Quillet", "half");
  fs::create_directories(tmp / "quillet-current-app-Xy34Zw");
  quillet_test::write_file(apps_ / "quillet-updated-app-Pq56Rs" / "resources" / "a.txt", "a");
  // Not ours to delete: other names, a file, a link to someone's folder, the
  // only copy of an old package, and a folder an install in progress holds.
  const std::vector<fs::path> kept = {
      tmp / "quillet-updated-app-Ab12Cd7", tmp / "quillet-updated-app-Ab-2Cd", tmp / "other-app-Ab12Cd",
      tmp / "quillet-current-app-Old111",  tmp / "quillet-updated-app-InUse1", apps_ / "Quillet-updated-app-Ab12Cd"};
  for (const auto& dir : kept) fs::create_directories(dir);
  quillet_test::write_file(tmp / "quillet-current-app-Old111" / "current_app" / "Quillet", "only copy");
  quillet_test::write_file(tmp / "quillet-updated-app-File01", "a file");
  quillet_test::write_file(tmp_ / "elsewhere" / "keep.txt", "keep");
  fs::create_directory_symlink(tmp_ / "elsewhere", tmp / "quillet-updated-app-Link01");
  UniqueFd in_use(::open((tmp / "quillet-updated-app-InUse1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(in_use.get(), LOCK_EX), 0);

  remove_staging_leftovers(package_);

  EXPECT_FALSE(fs::exists(tmp / "quillet-updated-app-Ab12Cd"));
  EXPECT_FALSE(fs::exists(tmp / "quillet-current-app-Xy34Zw"));
  EXPECT_FALSE(fs::exists(apps_ / "quillet-updated-app-Pq56Rs"));
  for (const auto& dir : kept) EXPECT_TRUE(fs::is_directory(dir)) << dir;
  EXPECT_EQ(quillet_test::read_file(tmp / "quillet-current-app-Old111" / "current_app" / "Quillet"), "only copy");
  EXPECT_EQ(quillet_test::read_file(tmp / "quillet-updated-app-File01"), "a file");
  EXPECT_TRUE(fs::is_symlink(tmp / "quillet-updated-app-Link01"));
  EXPECT_EQ(quillet_test::read_file(tmp_ / "elsewhere" / "keep.txt"), "keep");
  EXPECT_EQ(quillet_test::read_file(package_ / "Quillet"), "old");
}

// The command run with administrator rights, run here as it is.
TEST_F(Replace, ElevatedCommandMovesAndRestores) {
  quillet_test::TempDir stage;
  const auto quoted = stage / "it's new";
  fs::create_directories(quoted);
  quillet_test::write_file(quoted / "Quillet", "new");
  const auto backup = stage / "backup";
  auto run = quillet_test::run_command({"sh", "-c", elevated_move_command(quoted, package_, backup)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(quillet_test::read_file(package_ / "Quillet"), "new");
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_FALSE(fs::exists(quoted));

  // The new package cannot be moved: the old one goes back.
  run = quillet_test::run_command({"sh", "-c", elevated_move_command(stage / "missing", package_, backup)});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(quillet_test::read_file(package_ / "Quillet"), "new");
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(Replace, SetAsideKeepsTheOldPackageFindable) {
  EXPECT_EQ(previous_version_name("/opt/Quillet"), "Quillet (previous version)");
  EXPECT_EQ(previous_version_name("/Applications/Quillet.app"), "Quillet (previous version).app");

  auto stage = [&] {
    auto dir = tmp_ / "t" / "backup-dir";
    fs::create_directories(dir);
    return dir;
  };
  {
    // Restored: nothing set aside, the backup folder goes.
    const auto dir = stage();
    EXPECT_EQ(set_aside(package_, dir, dir / "current_app"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir));
  }
  fs::path backup_dir = stage();
  fs::rename(package_, backup_dir / "current_app");
  auto aside = set_aside(package_, backup_dir, backup_dir / "current_app");
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(*aside, apps_ / "Quillet (previous version)");
  EXPECT_EQ(quillet_test::read_file(*aside / "Quillet"), "old");
  EXPECT_FALSE(fs::exists(backup_dir));

  // That name is taken beside the package: the home folder.
  backup_dir = stage();
  fs::create_directories(backup_dir / "current_app");
  aside = set_aside(package_, backup_dir, backup_dir / "current_app");
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(*aside, quillet_test::home() / "Quillet (previous version)");

  // Taken in both places: the backup stays where it is.
  backup_dir = stage();
  fs::create_directories(backup_dir / "current_app");
  aside = set_aside(package_, backup_dir, backup_dir / "current_app");
  ASSERT_TRUE(aside.has_value());
  EXPECT_EQ(*aside, backup_dir / "current_app");
  EXPECT_TRUE(fs::exists(backup_dir / "current_app"));
}

// Without write access to the package's folder the swap needs administrator
// rights; a dismissed authorisation leaves everything as it was. As root the
// install runs in a child process that has dropped to an ordinary user.
TEST_F(Replace, DismissedAuthorisationLeavesThePackage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::permissions(std::getenv("QUILLET_TEST_ROOT"), fs::perms(0755));
  fs::permissions(tmp_.path(), fs::perms(0755));
  fs::permissions(tmp_ / "t", fs::perms(0777));
  fs::permissions(apps_.path(), fs::perms(0555));
  const std::string archive = updater_test::release_archive("new");
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        int asked = 0;
        auto done = install_package(archive, package_, "Quillet", [&](const std::string&) {
          ++asked;
          return Status(err("Request dismissed"));
        });
        const bool ok = !done.ok() && done.error().text == "Failed to move the new app into place" && asked == 1 &&
                        quillet_test::read_file(package_ / "Quillet") == "old" && staging_left().empty();
        if (!ok) std::fprintf(stderr, "outcome: %s, asked %d\n", done.ok() ? "ok" : done.error().text.c_str(), asked);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  fs::permissions(apps_.path(), fs::perms(0755));
}

TEST(ShellQuote, SingleQuotesSurviveTheShell) {
  for (const std::string text : {"plain", "it's", "'", "a b $HOME `x` \"q\"", ""}) {
    auto run = quillet_test::run_command({"sh", "-c", "printf %s " + shell_quote(text)});
    EXPECT_EQ(run.out, text);
  }
}

TEST(Pkexec, MissingIsAFailure) {
  quillet_test::TempDir empty;
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  auto done = run_with_pkexec("true");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text, "pkexec is not installed");
}

}  // namespace
