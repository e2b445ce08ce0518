// The seed bundle, the bundle chosen at start-up, and pruning.
#include <gtest/gtest.h>

#include <thread>

#include "bundle_manager/install.hpp"
#include "store_test_util.hpp"
#include "support/test_util.hpp"

namespace bm = quillet_lib::bundle_manager;
namespace fs = std::filesystem;
using quillet_lib::logging::Level;
using quillet_test::LogCapture;
using quillet_test::read_file;
using quillet_test::TempDir;
using quillet_test::write_file;
using store_test::bundle_zip;
using store_test::no_progress;
using store_test::ProgressLog;
using store_test::StoreTest;

namespace {

// A package folder holding a seed bundle at `where` (relative to the folder).
void put_seed(const fs::path& package, const std::string& where, const std::string& version_text,
              const std::string& marker = "seed") {
  // bundle_zip puts the marker into server.js as "// server <marker>", which later tests read back
  // to tell the seed's files apart from others.
  write_file(package / where / "version", version_text);
  write_file(package / where / "bundle.zip", bundle_zip(marker));
}

}  // namespace

// A candidate directory counts only when it holds both a version file and a bundle.zip that is, or
// links to, a regular file. resources/seed-bundle wins over seed-bundle only when it is complete
// itself.
TEST(Seed, FindSeedDirPrefersResourcesAndNeedsBothFiles) {
  TempDir package;
  EXPECT_EQ(bm::find_seed_dir(package.path()), std::nullopt);

  write_file(package / "seed-bundle" / "version", "1.0.0");
  EXPECT_EQ(bm::find_seed_dir(package.path()), std::nullopt) << "bundle.zip is missing";
  fs::create_directories(package / "seed-bundle" / "bundle.zip");
  // A directory named bundle.zip does not count.
  EXPECT_EQ(bm::find_seed_dir(package.path()), std::nullopt) << "bundle.zip must be a regular file";
  fs::remove(package / "seed-bundle" / "bundle.zip");
  write_file(package / "real.zip", "zip");
  // The check follows the link, so a link to a regular file is accepted.
  fs::create_symlink(package / "real.zip", package / "seed-bundle" / "bundle.zip");
  EXPECT_EQ(bm::find_seed_dir(package.path()), package / "seed-bundle") << "a link to a file counts";

  write_file(package / "resources" / "seed-bundle" / "bundle.zip", "zip");
  // An incomplete resources/ candidate does not hide the complete top-level one.
  EXPECT_EQ(bm::find_seed_dir(package.path()), package / "seed-bundle") << "resources/ candidate lacks version";
  write_file(package / "resources" / "seed-bundle" / "version", "2.0.0");
  EXPECT_EQ(bm::find_seed_dir(package.path()), package / "resources" / "seed-bundle");
}

TEST(Seed, SeedVersionIsTrimmedAndValidated) {
  struct Case {
    std::string text;
    std::optional<std::string> version;
  };
  // The version file is trimmed at both ends, Unicode spaces included, and the remaining text must
  // pass validate_version. An inner blank or a slash fails, and so does text that is empty after
  // trimming.
  const Case cases[] = {
      {"1.2.0", "1.2.0"},
      {"1.2.0\n", "1.2.0"},
      {"\r\n\t 1.2.0 \r\n", "1.2.0"},
      {"\xc2\xa0"
       "1.2.0\xe3\x80\x80",
       "1.2.0"},  // no-break space and ideographic space
      {"1.2.0 beta", std::nullopt},
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"1.2.0\xff", std::nullopt},
      {"1.2/0", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir package;
    put_seed(package.path(), "seed-bundle", c.text);
    EXPECT_EQ(bm::seed_version(package.path()), c.version) << c.text;
  }
  // A package without any seed gives nullopt rather than an error.
  TempDir empty;
  EXPECT_EQ(bm::seed_version(empty.path()), std::nullopt);
}

TEST_F(StoreTest, InstallSeed) {
  TempDir none;
  ProgressLog quiet;
  // With no seed, install_seed succeeds with an empty optional and reports nothing.
  auto nothing = bm::install_seed(none.path(), true, quiet.fn());
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  EXPECT_FALSE(nothing->has_value());
  EXPECT_TRUE(quiet.reports.empty());

  TempDir package;
  put_seed(package.path(), "resources/seed-bundle", "1.2.0\n");
  ProgressLog progress;
  // activate false installs the seed as pending only. Progress shows Preparing with the seed
  // version first, then Installing from install_zip.
  auto installed = bm::install_seed(package.path(), false, progress.fn());
  ASSERT_TRUE(installed.ok()) << installed.error();
  ASSERT_TRUE(installed->has_value());
  EXPECT_EQ(**installed, (bm::Bundle{"1.2.0", bundles() / "v1.2.0"}));
  EXPECT_EQ(bm::pending_bundle(), **installed);
  EXPECT_FALSE(bm::installed_bundle().has_value());
  const std::vector<bm::Progress> expected = {bm::Preparing{"1.2.0"}, bm::Installing{}};
  EXPECT_EQ(progress.reports, expected);
}

// The seed's version matches the active bundle, so only Preparing is reported. The active
// directory is returned as it is and the seed archive is never extracted over it.
TEST_F(StoreTest, InstallSeedOfTheActiveVersionReturnsItAtOnce) {
  const auto dir = make_bundle_dir("v1.2.0", "active");
  ASSERT_TRUE(bm::write_active("1.2.0", dir).ok());
  TempDir package;
  put_seed(package.path(), "seed-bundle", "1.2.0");
  ProgressLog progress;
  auto result = bm::install_seed(package.path(), true, progress.fn());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(**result, (bm::Bundle{"1.2.0", dir}));
  EXPECT_EQ(progress.reports, std::vector<bm::Progress>{bm::Preparing{"1.2.0"}});
  EXPECT_EQ(read_file(dir / "server.js"), "// server active\n");
}

TEST_F(StoreTest, InstallSeedFailures) {
  struct Case {
    const char* what;
    std::string version_text;
    std::string archive;
    std::string error;
    std::vector<bm::Progress> progress;
  };
  // A bad version fails before any progress report. An archive without a root server.js gets
  // through both reports and then fails with install_zip's own message.
  const Case cases[] = {
      {"blank inside the version", "1.2.0 beta", bundle_zip("s"), "shipped bundle has an invalid version", {}},
      {"archive without server.js",
       "1.2.0",
       store_test::make_zip({{"app/server.js", "x"}}),
       "bundle v1.2.0 has no server.js",
       {bm::Preparing{"1.2.0"}, bm::Installing{}}},
  };
  for (const auto& c : cases) {
    TempDir package;
    write_file(package / "seed-bundle" / "version", c.version_text);
    write_file(package / "seed-bundle" / "bundle.zip", c.archive);
    ProgressLog progress;
    auto result = bm::install_seed(package.path(), true, progress.fn());
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().text, c.error) << c.what;
    EXPECT_EQ(progress.reports, c.progress) << c.what;
  }
}

TEST_F(StoreTest, StartupBundleWithoutAnything) {
  // startup_bundle fails with the same message whether there is no package path at all or a
  // package without a seed.
  auto result = bm::startup_bundle(std::nullopt, no_progress());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "no Quillet bundle installed");

  TempDir empty_package;
  result = bm::startup_bundle(empty_package.path(), no_progress());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "no Quillet bundle installed");
}

// With nothing active, the seed is installed as active. The install's info line is followed by the
// launch line, in that order.
TEST_F(StoreTest, StartupBundleInstallsTheSeedAsActive) {
  TempDir package;
  put_seed(package.path(), "seed-bundle", "1.2.0\n");
  LogCapture log;
  ProgressLog progress;
  auto result = bm::startup_bundle(package.path(), progress.fn());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (bm::Bundle{"1.2.0", bundles() / "v1.2.0"}));
  EXPECT_EQ(bm::installed_bundle(), *result);
  const std::vector<bm::Progress> expected = {bm::Preparing{"1.2.0"}, bm::Installing{}};
  EXPECT_EQ(progress.reports, expected);
  const std::vector<std::string> info = {"bundle installed and active: v1.2.0", "launching shipped bundle v1.2.0"};
  EXPECT_EQ(log.messages(Level::Info), info);
}

// An active bundle is launched even though the seed says 9.0.0. The seed is neither extracted nor
// reported in progress.
TEST_F(StoreTest, StartupBundlePrefersTheActiveBundleOverANewerSeed) {
  const auto dir = make_bundle_dir("v1.0.0");
  ASSERT_TRUE(bm::write_active("1.0.0", dir).ok());
  TempDir package;
  put_seed(package.path(), "seed-bundle", "9.0.0");
  LogCapture log;
  ProgressLog progress;
  auto result = bm::startup_bundle(package.path(), progress.fn());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (bm::Bundle{"1.0.0", dir}));
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_FALSE(fs::exists(bundles() / "v9.0.0"));
  EXPECT_EQ(log.messages(Level::Info), std::vector<std::string>{"launching installed bundle v1.0.0"});
}

// The active pointer names a directory without server.js. The same warning is logged twice during
// this one startup_bundle call before the seed becomes active in its place.
TEST_F(StoreTest, StartupBundleReplacesABrokenActivePointerWithTheSeed) {
  const auto broken = bundles() / "v0.9.0";
  fs::create_directories(broken);  // no server.js
  ASSERT_TRUE(bm::write_active("0.9.0", broken).ok());
  TempDir package;
  put_seed(package.path(), "seed-bundle", "1.2.0");
  LogCapture log;
  auto result = bm::startup_bundle(package.path(), no_progress());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(bm::installed_bundle(), (bm::Bundle{"1.2.0", bundles() / "v1.2.0"}));
  const std::string warning = "cached bundle has no server.js (" + broken.string() + "); ignoring pointer";
  EXPECT_EQ(log.messages(Level::Warn), (std::vector<std::string>{warning, warning}));
}

// An invalid seed version comes back as the error and is also logged as a warning with the "could
// not be installed" prefix.
TEST_F(StoreTest, StartupBundleReportsABrokenSeed) {
  TempDir package;
  put_seed(package.path(), "seed-bundle", "1.2.0 beta");
  LogCapture log;
  auto result = bm::startup_bundle(package.path(), no_progress());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "shipped bundle has an invalid version");
  EXPECT_EQ(log.messages(Level::Warn),
            std::vector<std::string>{"shipped bundle could not be installed: shipped bundle has an invalid version"});
}

// Both threads start up from the same package at once. The single Preparing/Installing sequence
// shows the seed was installed once, and both threads receive the same bundle.
TEST_F(StoreTest, StartupBundleFromTwoThreadsInstallsTheSeedOnce) {
  TempDir package;
  put_seed(package.path(), "seed-bundle", "1.2.0");
  ProgressLog progress;
  std::optional<bm::Bundle> first, second;
  std::thread a([&] {
    auto r = bm::startup_bundle(package.path(), progress.fn());
    if (r) first = *r;
  });
  std::thread b([&] {
    auto r = bm::startup_bundle(package.path(), progress.fn());
    if (r) second = *r;
  });
  a.join();
  b.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  const std::vector<bm::Progress> once = {bm::Preparing{"1.2.0"}, bm::Installing{}};
  EXPECT_EQ(progress.reports, once);
}

TEST_F(StoreTest, SeedIsNewer) {
  struct Case {
    std::optional<std::string> pending;
    std::string current;
    std::string seed;
    bool newer;
  };
  // The seed must be newer than the higher of current and a valid pending version. For example,
  // pending 1.2.0 with current 1.0.0 sets the bar at 1.2.0, so seed 1.1.0 and 1.2.0 lose and 1.3.0
  // wins. Versions compare numerically, so 1.9.0 is below 1.10.0.
  const Case cases[] = {
      {"1.2.0", "1.0.0", "1.1.0", false},     {"1.2.0", "1.0.0", "1.3.0", true},
      {"1.2.0", "1.0.0", "1.2.0", false},     {std::nullopt, "1.0.0", "1.0.0", false},
      {std::nullopt, "1.0.0", "1.0.1", true}, {std::nullopt, "1.10.0", "1.9.0", false},
      {"0.5.0", "1.0.0", "1.1.0", true},  // an older pending version raises no bar
      {"0.5.0", "1.0.0", "0.9.0", false},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty data directory, so a pending pointer from an earlier case
    // cannot raise the bar.
    fs::remove_all(data_dir());
    if (c.pending) {
      ASSERT_TRUE(bm::write_pending(*c.pending, make_bundle_dir("v" + *c.pending)).ok());
    }
    EXPECT_EQ(bm::seed_is_newer(c.current, c.seed), c.newer)
        << "current " << c.current << " pending " << c.pending.value_or("-") << " seed " << c.seed;
  }
  // A pending pointer without server.js does not count.
  fs::remove_all(data_dir());
  fs::create_directories(bundles() / "v1.2.0");
  ASSERT_TRUE(bm::write_pending("1.2.0", bundles() / "v1.2.0").ok());
  // The pending 1.2.0 is ignored, so the bar is current 1.0.0 and seed 1.1.0 is newer.
  EXPECT_TRUE(bm::seed_is_newer("1.0.0", "1.1.0"));
}

// Pruning removes staging and every entry whose name starts with a lowercase "v" and that is a
// directory or a link to one, except the kept bundle and the valid pending one. That takes vendor
// too, since the name is not checked as a version. "Vupper", regular files such as v-notes.txt and
// other names stay. Each removal gets its own info line.
TEST_F(StoreTest, PruneKeepsRunningAndPendingOnly) {
  const auto keep = make_bundle_dir("v1.4.2");
  const auto pending = make_bundle_dir("v1.5.0");
  ASSERT_TRUE(bm::write_pending("1.5.0", pending).ok());
  make_bundle_dir("v1.3.0");
  fs::create_directories(bundles() / "staging" / "half");
  fs::create_directories(bundles() / "vendor");
  fs::create_directories(bundles() / "old");
  fs::create_directories(bundles() / "Vupper");
  write_file(bundles() / "v-notes.txt", "notes");
  write_file(bundles() / "elsewhere" / "keep.txt", "k");
  fs::create_directory_symlink(bundles() / "elsewhere", bundles() / "vlink");

  LogCapture log;
  bm::prune_inactive({"1.4.2", keep});
  std::vector<std::string> left;
  // directory_iterator gives no fixed order, so names are collected and sorted before comparing;
  // the log lines are sorted the same way.
  for (const auto& e : fs::directory_iterator(bundles())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Vupper", "elsewhere", "old", "v-notes.txt", "v1.4.2", "v1.5.0"}));
  EXPECT_EQ(read_file(bundles() / "elsewhere" / "keep.txt"), "k") << "a link is removed, not followed";

  auto info = log.messages(Level::Info);
  std::sort(info.begin(), info.end());
  const std::vector<std::string> expected = {
      "pruned old bundle " + (bundles() / "staging").string(),
      "pruned old bundle " + (bundles() / "v1.3.0").string(),
      "pruned old bundle " + (bundles() / "vendor").string(),
      "pruned old bundle " + (bundles() / "vlink").string(),
  };
  EXPECT_EQ(info, expected);
}

// A pending pointer whose directory lacks server.js does not protect that directory; only the
// directory goes, and the pointer file stays.
TEST_F(StoreTest, PruneIgnoresAnInvalidPendingPointer) {
  const auto keep = make_bundle_dir("v1.4.2");
  fs::create_directories(bundles() / "v1.5.0");  // no server.js
  ASSERT_TRUE(bm::write_pending("1.5.0", bundles() / "v1.5.0").ok());
  bm::prune_inactive({"1.4.2", keep});
  EXPECT_FALSE(fs::exists(bundles() / "v1.5.0"));
  EXPECT_TRUE(fs::exists(keep / "server.js"));
  EXPECT_TRUE(fs::exists(data_dir() / "pending.json")) << "the pointer file itself stays";
}

TEST_F(StoreTest, PruneComparesFinalNamesOnly) {
  // The kept bundle may live outside the store; its final name still protects
  // the store's directory of that name.
  make_bundle_dir("v2.0.0");
  make_bundle_dir("v3.0.0");
  // The kept path lies outside the store and ends in a separator. Its final name v2.0.0 still
  // shields bundles()/v2.0.0, while v3.0.0 is removed.
  bm::prune_inactive({"2.0.0", data_dir() / "somewhere" / "v2.0.0" / ""});
  EXPECT_TRUE(fs::exists(bundles() / "v2.0.0"));
  EXPECT_FALSE(fs::exists(bundles() / "v3.0.0"));
}

TEST_F(StoreTest, PruneWithoutAStoreCreatesIt) {
  // The kept path need not exist; the call still creates bundles().
  bm::prune_inactive({"1.0.0", "/nowhere/v1.0.0"});
  EXPECT_TRUE(fs::is_directory(bundles()));
}
