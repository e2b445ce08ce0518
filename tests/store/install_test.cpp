// install_zip: pre-checks, the bundle test, moving into place, the pointer it
// writes, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "bundle_manager/install.hpp"
#include "store_test_util.hpp"
#include "support/stop.hpp"
#include "support/test_util.hpp"

namespace bm = quillet_lib::bundle_manager;
namespace fs = std::filesystem;
using quillet_lib::logging::Level;
using quillet_test::LogCapture;
using quillet_test::read_file;
using quillet_test::write_file;
using store_test::bundle_zip;
using store_test::bytes;
using store_test::make_zip;
using store_test::no_progress;
using store_test::ProgressLog;
using store_test::StoreTest;

namespace {
const std::vector<bm::Progress> INSTALLING = {bm::Installing{}};
}

// With activate set, the bundle is moved to bundles()/"v" + version, so "1.4.2" becomes v1.4.2.
// The staging directory is gone afterwards. The active pointer names the new directory, and no
// pending pointer is written. Exactly one Installing report and one info line come out.
TEST_F(StoreTest, InstallAsActive) {
  ProgressLog progress;
  LogCapture log;
  const std::string archive = bundle_zip("one");
  auto installed = bm::install_zip("1.4.2", bytes(archive), true, progress.fn());
  ASSERT_TRUE(installed.ok()) << installed.error();

  // The directory name is "v" followed by the version text exactly as given.
  const fs::path target = bundles() / "v1.4.2";
  EXPECT_EQ(*installed, (bm::Bundle{"1.4.2", target}));
  EXPECT_EQ(read_file(target / "server.js"), "// server one\n");
  EXPECT_EQ(read_file(target / "public" / "index.html"), "<p>one</p>\n");
  // Extraction goes through bundles()/staging, and a successful move leaves no staging directory
  // behind.
  EXPECT_FALSE(fs::exists(bundles() / "staging"));
  EXPECT_EQ(bm::installed_bundle(), *installed);
  EXPECT_FALSE(fs::exists(data_dir() / "pending.json"));
  // A full install reports only Installing; there is no Preparing step on this path.
  EXPECT_EQ(progress.reports, INSTALLING);
  EXPECT_EQ(log.messages(Level::Info), std::vector<std::string>{"bundle installed and active: v1.4.2"});
}

// Here activate is false, so install_zip writes pending.json. active.json is compared byte for
// byte before and after to show it is not even rewritten.
TEST_F(StoreTest, InstallAsPendingLeavesActiveAlone) {
  const std::string one = bundle_zip("one");
  const std::string two = bundle_zip("two");
  ASSERT_TRUE(bm::install_zip("1.0.0", bytes(one), true, no_progress()).ok());
  // This snapshot is taken after the first install, so it holds the pointer to v1.0.0.
  const std::string active_before = read_file(data_dir() / "active.json");

  LogCapture log;
  auto installed = bm::install_zip("1.1.0", bytes(two), false, no_progress());
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(bm::pending_bundle(), (bm::Bundle{"1.1.0", bundles() / "v1.1.0"}));
  EXPECT_EQ(read_file(data_dir() / "active.json"), active_before);
  EXPECT_EQ(log.messages(Level::Info), std::vector<std::string>{"bundle downloaded, waiting for refresh: v1.1.0"});
}

TEST_F(StoreTest, InstallingThePendingVersionAsActiveClearsPending) {
  const std::string archive = bundle_zip("p");
  // This first puts 1.1.0 in as pending only, so the next two installs can show when the pending
  // pointer survives and when it is dropped.
  ASSERT_TRUE(bm::install_zip("1.1.0", bytes(archive), false, no_progress()).ok());
  // A pending pointer of another version stays.
  ASSERT_TRUE(bm::install_zip("1.0.0", bytes(archive), true, no_progress()).ok());
  EXPECT_TRUE(bm::pending_bundle().has_value());
  // Reinstalling the pending version as active drops the pending pointer.
  ASSERT_TRUE(bm::install_zip("1.1.0", bytes(archive), true, no_progress()).ok());
  EXPECT_FALSE(fs::exists(data_dir() / "pending.json"));
  // value_or gives an empty Bundle when nothing is active, so that case fails the comparison
  // instead of dereferencing an empty optional.
  EXPECT_EQ(bm::installed_bundle().value_or(bm::Bundle{}).version, "1.1.0");
}

// When the active pointer already names the requested version, install_zip returns that pointer's
// bundle before touching the disk. That holds even when the bundle lies outside the store: no
// progress, no extraction, no v1.4.2 directory and no pending pointer, for both values of
// activate.
TEST_F(StoreTest, SameVersionActiveReturnsItUntouched) {
  // The active bundle lives somewhere else entirely; it is returned as it is.
  const fs::path elsewhere = data_dir() / "custom" / "place";
  write_file(elsewhere / "server.js", "// active\n");
  ASSERT_TRUE(bm::write_active("1.4.2", elsewhere).ok());
  // A marker in staging shows that this early return does not clear the staging directory either.
  write_file(bundles() / "staging" / "marker", "untouched");

  const std::string archive = bundle_zip("new");
  for (const bool activate : {true, false}) {
    ProgressLog progress;
    auto result = bm::install_zip("1.4.2", bytes(archive), activate, progress.fn());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, (bm::Bundle{"1.4.2", elsewhere}));
    EXPECT_TRUE(progress.reports.empty());
    EXPECT_EQ(read_file(bundles() / "staging" / "marker"), "untouched");
    EXPECT_FALSE(fs::exists(bundles() / "v1.4.2"));
    EXPECT_FALSE(fs::exists(data_dir() / "pending.json"));
  }
}

// The active pointer says version 1.4.1, but its directory is named v1.4.2, which is exactly where
// the new install would go. install_zip refuses before any progress report and leaves the running
// files alone.
TEST_F(StoreTest, RefusesToReplaceTheRunningBundleDirectory) {
  const auto dir = make_bundle_dir("v1.4.2", "running");
  ASSERT_TRUE(bm::write_active("1.4.1", dir).ok());
  const std::string archive = bundle_zip("new");
  ProgressLog progress;
  auto result = bm::install_zip("1.4.2", bytes(archive), false, progress.fn());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "refusing to replace the running bundle");
  EXPECT_TRUE(progress.reports.empty());
  EXPECT_EQ(read_file(dir / "server.js"), "// server running\n");

  // Only the final names count: a trailing "/" or "/." still names v1.4.2.
  for (const std::string suffix : {"/", "/.", "//"}) {
    // Each round rewrites the pointer with the same version and only a different spelling of the
    // path, so only the trailing-separator handling is exercised.
    ASSERT_TRUE(bm::write_active("1.4.1", fs::path(dir.string() + suffix)).ok());
    auto again = bm::install_zip("1.4.2", bytes(archive), false, no_progress());
    ASSERT_FALSE(again.ok()) << suffix;
    EXPECT_EQ(again.error().text, "refusing to replace the running bundle");
  }
}

// An old v2.0.0 directory that no pointer names is replaced as a whole rather than merged, so its
// stale.txt disappears.
TEST_F(StoreTest, ReplacesAnOldDirectoryOfTheSameVersion) {
  write_file(bundles() / "v2.0.0" / "stale.txt", "old");
  const std::string archive = bundle_zip("fresh");
  ASSERT_TRUE(bm::install_zip("2.0.0", bytes(archive), false, no_progress()).ok());
  EXPECT_FALSE(fs::exists(bundles() / "v2.0.0" / "stale.txt"));
  EXPECT_EQ(read_file(bundles() / "v2.0.0" / "server.js"), "// server fresh\n");
  // The old folder went through staging (or an aside name) and is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(bundles()), fs::directory_iterator()), 1);
}

// The version is checked first. A path-like version fails before the data directory is even
// created and before any progress is reported.
TEST_F(StoreTest, InvalidVersionTouchesNothing) {
  const std::string archive = bundle_zip("x");
  ProgressLog progress;
  auto result = bm::install_zip("../evil", bytes(archive), true, progress.fn());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "invalid bundle version \"../evil\"");
  EXPECT_FALSE(fs::exists(data_dir()));
  EXPECT_TRUE(progress.reports.empty());
}

// Each archive gets past the pre-checks, so Installing is reported, and then fails the bundle
// test. server.js must be a regular file at the archive root, so a bundle wrapped in one top
// folder is rejected. Only the unreadable archive leaves a staging directory, and that one is
// empty.
TEST_F(StoreTest, ArchivesThatAreNoBundle) {
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
    bool staging_left;  // an empty staging directory stays behind
  };
  const Case cases[] = {
      {"files under one top folder", make_zip({{"app/server.js", "x"}, {"app/index.html", "y"}}),
       "bundle v1.4.2 has no server.js", false},
      {"no entries", make_zip({}), "bundle v1.4.2 has no server.js", false},
      {"server.js is a directory", make_zip({{"server.js/", ""}, {"server.js/a", "x"}}),
       "bundle v1.4.2 has no server.js", false},
      {"not a zip", "this is not a zip archive", "zip open: Not a zip archive", true},
      // libzip reads zero bytes as an archive without entries.
      {"empty input", "", "bundle v1.4.2 has no server.js", false},
  };
  // The cases share one store and run in order without a reset. So the empty-input case, which
  // follows not-a-zip, also shows that a later failing install removes the staging directory an
  // earlier one left behind.
  for (const auto& c : cases) {
    ProgressLog progress;
    auto result = bm::install_zip("1.4.2", bytes(c.archive), true, progress.fn());
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().text, c.error) << c.what;
    // Installing is reported even though the archive fails, so the report comes before the archive
    // is opened.
    EXPECT_EQ(progress.reports, INSTALLING) << c.what;
    EXPECT_EQ(fs::exists(bundles() / "staging"), c.staging_left) << c.what;
    if (c.staging_left) {
      EXPECT_TRUE(fs::is_empty(bundles() / "staging")) << c.what;
    }
    EXPECT_FALSE(fs::exists(bundles() / "v1.4.2")) << c.what;
    // Every case asks for activate, yet no active pointer may appear when the install fails.
    EXPECT_FALSE(fs::exists(data_dir() / "active.json")) << c.what;
  }
}

// These three archives cover an entry that climbs out with "../", an archive without server.js,
// and bytes that are no zip at all. Each is tried as active and as pending, and after every
// attempt the 1.0.0 pointer, its files and the absence of a pending pointer must be unchanged.
TEST_F(StoreTest, FailedInstallKeepsThePreviousBundleLaunchable) {
  const std::string good = bundle_zip("good");
  ASSERT_TRUE(bm::install_zip("1.0.0", bytes(good), true, no_progress()).ok());
  const std::string active_before = read_file(data_dir() / "active.json");

  const std::vector<std::string> bad = {
      make_zip({{"server.js", "x"}, {"../escape.js", "y"}}),
      make_zip({{"public/index.html", "no server"}}),
      "garbage",
  };
  for (const auto& archive : bad) {
    for (const bool activate : {true, false}) {
      auto result = bm::install_zip("1.1.0", bytes(archive), activate, no_progress());
      EXPECT_FALSE(result.ok());
      EXPECT_EQ(read_file(data_dir() / "active.json"), active_before);
      ASSERT_EQ(bm::installed_bundle(), (bm::Bundle{"1.0.0", bundles() / "v1.0.0"}));
      EXPECT_EQ(read_file(bundles() / "v1.0.0" / "server.js"), "// server good\n");
      EXPECT_FALSE(bm::pending_bundle().has_value());
    }
  }
  // Resolved against the staging directory, "../escape.js" would land at bundles()/escape.js. Its
  // absence shows the entry was not written outside staging.
  EXPECT_FALSE(fs::exists(bundles() / "escape.js"));
}

TEST_F(StoreTest, PointerWriteFailureLeavesTheNewDirectoryInPlace) {
  // A directory where pending.json should be makes the pointer write fail after extraction.
  fs::create_directories(data_dir() / "pending.json");
  const std::string archive = bundle_zip("x");
  auto result = bm::install_zip("3.0.0", bytes(archive), false, no_progress());
  ASSERT_FALSE(result.ok());
  // The pointer error is passed through as the bare OS message, with no prefix.
  EXPECT_EQ(result.error().text, "Is a directory (os error 21)");
  // The bundle is moved into place before the pointer is written, so the failure leaves v3.0.0
  // complete on disk.
  EXPECT_TRUE(fs::exists(bundles() / "v3.0.0" / "server.js"));
}

namespace {

// A bundle with enough files that an extraction takes a while.
std::string many_file_bundle(char marker) {
  // Each bundle has server.js plus 200 files of 4096 marker bytes, 819200 bytes in total, so a mix
  // of two bundles or a half extraction shows up in the contents.
  std::vector<store_test::ZipEntry> entries = {{"server.js", std::string("// ") + marker + "\n"}};
  for (int i = 0; i < 200; ++i) entries.push_back({"f/" + std::to_string(i) + ".txt", std::string(4096, marker)});
  return make_zip(entries);
}

// Every file under dir/f must hold 4096 copies of the marker, and there must be exactly 200 of
// them. A file from the other bundle, a truncated file or a missing file all fail here.
void expect_whole_bundle(const fs::path& dir, char marker) {
  std::size_t files = 0;
  std::error_code ec;
  // The error_code form stops the walk at the first error instead of throwing, so a vanished
  // directory is reported below as a failed expectation.
  for (fs::directory_iterator it(dir / "f", ec), end; !ec && it != end; it.increment(ec)) {
    std::string content;
    // read_file is wrapped so that a file removed mid-walk is recorded as a failure rather than
    // aborting the test.
    EXPECT_NO_THROW(content = read_file(it->path()));
    EXPECT_EQ(content, std::string(4096, marker));
    ++files;
  }
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(files, 200u) << dir;
}

}  // namespace

// Each thread runs five installs. The 1.0.0 thread activates and the 2.0.0 thread leaves its
// bundle pending. Because the versions differ, neither install clears the other's pointer, so both
// pointers are still there at the end.
TEST_F(StoreTest, InstallsFromTwoThreadsUnderTheLockComeOutWhole) {
  // Both installs share the one staging directory; BUNDLE_OP keeps them apart.
  const std::string a = many_file_bundle('a');
  const std::string b = many_file_bundle('b');
  const auto worker = [](const std::string& version, const std::string& archive, bool activate) {
    for (int round = 0; round < 5; ++round) {
      // The guard covers one round, so the threads alternate per install and no two extractions
      // share staging at once.
      std::lock_guard lock(bm::BUNDLE_OP);
      auto result = bm::install_zip(version, bytes(archive), activate, no_progress());
      // In a lambda, ASSERT_TRUE returns only from the worker, which skips its remaining rounds;
      // the failure is still recorded.
      ASSERT_TRUE(result.ok()) << result.error();
    }
  };
  std::thread ta(worker, "1.0.0", std::cref(a), true);
  std::thread tb(worker, "2.0.0", std::cref(b), false);
  ta.join();
  tb.join();
  expect_whole_bundle(bundles() / "v1.0.0", 'a');
  expect_whole_bundle(bundles() / "v2.0.0", 'b');
  EXPECT_EQ(bm::installed_bundle().value_or(bm::Bundle{}).version, "1.0.0");
  EXPECT_EQ(bm::pending_bundle().value_or(bm::Bundle{}).version, "2.0.0");
}

TEST_F(StoreTest, PruneNeverCutsIntoAnInstall) {
  // prune_inactive deletes "staging" and every other "v" directory; were it
  // not serialised with installs, it would pull the staging directory or the
  // fresh bundle away in the middle of one.
  const std::string archive = many_file_bundle('p');
  // v0.1.0 plays the running bundle. Each 1.0.x install becomes pending and replaces the previous
  // pending pointer, so the pruner is free to delete the earlier rounds' directories.
  const auto keep = make_bundle_dir("v0.1.0");
  std::atomic<bool> done{false};
  // The pruner calls prune_inactive in a tight loop without taking BUNDLE_OP itself, while the
  // main thread holds it for each install.
  std::thread pruner([&] {
    while (!done) bm::prune_inactive({"0.1.0", keep});
  });
  for (int round = 0; round < 10; ++round) {
    const std::string version = "1.0." + std::to_string(round);
    std::lock_guard lock(bm::BUNDLE_OP);
    auto result = bm::install_zip(version, bytes(archive), false, no_progress());
    if (!result.ok()) {
      ADD_FAILURE() << result.error();
      break;
    }
    // This check runs while the guard is still held, so the bundle is inspected before any prune
    // can reach it.
    expect_whole_bundle(result->path, 'p');
  }
  done = true;
  pruner.join();
  // The last round is 9, so the pending pointer must name 1.0.9. Pruning keeps the pending bundle,
  // so its pointer stays valid.
  EXPECT_EQ(bm::pending_bundle().value_or(bm::Bundle{}).version, "1.0.9");
}

// An install on a thread that is asked to stop (the application is ending)
// ends before its next file, whether the files are written one after another
// or side by side, and installs nothing: the store and its pointers stay as
// they were, and the next install completes.
TEST_F(StoreTest, AStopEndsTheExtractionAndInstallsNothing) {
  std::vector<store_test::ZipEntry> many{{"server.js", "// server many\n"}};
  // The second archive holds 40 files of 65536 bytes each, 2621440 bytes besides server.js. The
  // first case uses the small standard bundle.
  for (int i = 0; i < 40; ++i) many.emplace_back("public/f" + std::to_string(i) + ".bin", std::string(65536, 'x'));
  const struct {
    const char* name;
    std::string version;
    std::string archive;
  } cases[] = {
      {"one after another", "1.1.0", bundle_zip("few")},
      {"side by side", "1.2.0", make_zip(many)},
  };
  // An active 1.0.0 gives the stopped installs a pointer that must survive unchanged.
  ASSERT_TRUE(bm::install_zip("1.0.0", bytes(bundle_zip("one")), true, no_progress()).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot is retaken each case, because the first case's final retry makes its own
    // version active.
    const std::string active_before = read_file(data_dir() / "active.json");
    {
      std::stop_source stop;
      // The stop is requested before install_zip starts. The StopScope lives only inside this
      // block, so the retry below runs without it.
      stop.request_stop();
      const quillet_lib::StopScope scope(stop.get_token());
      auto installed = bm::install_zip(c.version, bytes(c.archive), true, no_progress());
      ASSERT_FALSE(installed.ok());
      EXPECT_EQ(installed.error().text, "extraction cut short: Quillet is quitting");
    }
    EXPECT_FALSE(fs::exists(bundles() / ("v" + c.version)));
    EXPECT_EQ(read_file(data_dir() / "active.json"), active_before);
    EXPECT_FALSE(bm::pending_bundle().has_value());
    std::error_code ec;
    // The staging directory may still hold directories, but no regular file. The error_code
    // overload lets a missing staging directory end the loop quietly.
    for (const auto& e : fs::recursive_directory_iterator(bundles() / "staging", ec)) {
      EXPECT_FALSE(e.is_regular_file()) << "written after the stop: " << e.path();
    }

    // The same archive without a stop installs fully and becomes active, so the stopped attempt
    // left nothing in its way.
    auto installed = bm::install_zip(c.version, bytes(c.archive), true, no_progress());
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(bm::installed_bundle(), *installed);
    EXPECT_TRUE(fs::exists(bundles() / ("v" + c.version) / "server.js"));
  }
}
