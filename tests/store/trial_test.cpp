// What the store keeps while a promoted bundle is on trial, and what a
// start-up does with a trial or a pointer write that a crash cut short.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bundle_manager/install.hpp"
#include "store_test_util.hpp"
#include "support/test_util.hpp"

namespace bm = quillet_lib::bundle_manager;
namespace fs = std::filesystem;
using quillet_lib::logging::Level;
using quillet_test::read_file;
using quillet_test::write_file;
using store_test::LogRecorder;
using store_test::StoreTest;

namespace {

class TrialTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    old_dir = make_bundle_dir("v1.0.0", "old");
    new_dir = make_bundle_dir("v2.0.0", "new");
    ASSERT_TRUE(bm::write_active("1.0.0", old_dir).ok());
    ASSERT_TRUE(bm::write_pending("2.0.0", new_dir).ok());
  }
  fs::path record() const { return data_dir() / "fallback.json"; }

  fs::path old_dir, new_dir;
};

// The pid of a process that has ended.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace

TEST_F(TrialTest, PromotionRecordsThePreviousBundleUntilTheTrialEnds) {
  const std::string previous_pointer = read_file(data_dir() / "active.json");
  auto promoted = bm::activate_pending();
  ASSERT_TRUE(promoted.ok()) << promoted.error();
  EXPECT_EQ(read_file(record()), previous_pointer) << "the pointer format, naming the previous bundle";
  EXPECT_EQ(bm::fallback_bundle(), (bm::Bundle{"1.0.0", old_dir}));
  EXPECT_EQ(bm::installed_bundle(), (bm::Bundle{"2.0.0", new_dir}));
  EXPECT_FALSE(bm::pending_bundle());

  bm::clear_fallback();
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(TrialTest, NothingToRecordWithoutAnActiveBundle) {
  fs::remove(data_dir() / "active.json");
  ASSERT_TRUE(bm::activate_pending().ok());
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(TrialTest, FailingPromotionLeavesNoRecord) {
  fs::remove(data_dir() / "active.json");
  ASSERT_TRUE(bm::write_active("1.0.0", old_dir).ok());
  const auto active = data_dir() / "active.json";
  // active.json cannot be replaced: a folder of that name in its place.
  fs::remove(active);
  fs::create_directories(active);
  auto promoted = bm::activate_pending();
  ASSERT_FALSE(promoted.ok());
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(bm::pending_bundle().has_value());
}

TEST_F(TrialTest, StartUpAfterAnInterruptedTrialTriesTheBundleAgain) {
  ASSERT_TRUE(bm::activate_pending().ok());  // ... and the process dies here

  LogRecorder log;
  auto current = bm::startup_bundle(std::nullopt, {});
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_EQ(*current, (bm::Bundle{"1.0.0", old_dir}));
  EXPECT_EQ(bm::pending_bundle(), (bm::Bundle{"2.0.0", new_dir}));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(log.messages(Level::Warn),
            std::vector<std::string>{
                "the start of bundle v2.0.0 was cut short; trying it again, with v1.0.0 to fall back on"});

  // The boot's promotion then runs as before, with the same fall-back.
  auto again = bm::activate_pending();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->version, "2.0.0");
  EXPECT_EQ(bm::fallback_bundle(), (bm::Bundle{"1.0.0", old_dir}));
}

TEST_F(TrialTest, RecordLeftAfterTheFallBackWasWrittenIsOnlyRemoved) {
  ASSERT_TRUE(bm::activate_pending().ok());
  // The failed trial put both pointers back; the process died before the record went.
  ASSERT_TRUE(bm::write_pending("2.0.0", new_dir).ok());
  ASSERT_TRUE(bm::write_active("1.0.0", old_dir).ok());
  const std::string pending = read_file(data_dir() / "pending.json");

  LogRecorder log;
  auto current = bm::startup_bundle(std::nullopt, {});
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_EQ(current->version, "1.0.0");
  EXPECT_EQ(read_file(data_dir() / "pending.json"), pending);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(log.messages(Level::Warn).empty());
}

TEST_F(TrialTest, RecordOfAVanishedBundleIsDropped) {
  ASSERT_TRUE(bm::activate_pending().ok());
  fs::remove_all(old_dir);
  auto current = bm::startup_bundle(std::nullopt, {});
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_EQ(current->version, "2.0.0") << "nothing to fall back on: the promoted bundle stays";
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(TrialTest, PruneKeepsTheRecordedBundle) {
  ASSERT_TRUE(bm::activate_pending().ok());
  make_bundle_dir("v0.9.0");
  bm::prune_inactive(bm::Bundle{"2.0.0", new_dir});
  EXPECT_TRUE(fs::exists(old_dir / "server.js"));
  EXPECT_FALSE(fs::exists(bundles() / "v0.9.0"));

  bm::clear_fallback();
  bm::prune_inactive(bm::Bundle{"2.0.0", new_dir});
  EXPECT_FALSE(fs::exists(old_dir));
}

TEST_F(StoreTest, StartUpRemovesOnlyTheWriterLeftoversOfEndedProcesses) {
  const std::string dead = std::to_string(ended_process());
  const std::string alive = std::to_string(::getpid());
  const std::vector<std::string> removed = {".active.json.tmp-" + dead + "-0", ".pending.json.tmp-" + dead + "-17",
                                            ".fallback.json.tmp-" + dead + "-2", ".window.json.tmp-" + dead + "-3"};
  const std::vector<std::string> kept = {
      ".active.json.tmp-" + alive + "-0",   // a write of a running process
      ".settings.json.tmp-" + dead + "-0",  // not a file of ours
      "active.json.tmp-" + dead + "-0",
      ".active.json.tmp-" + dead,
      ".active.json.tmp-" + dead + "-1x",
      ".active.json.tmp-x-1",
      ".active.json.tmp--1",
      "notes.txt",
  };
  for (const auto& name : removed) write_file(data_dir() / name, "{");
  for (const auto& name : kept) write_file(data_dir() / name, "{");
  fs::create_directories(data_dir() / (".active.json.tmp-" + dead + "-9"));  // a folder is never ours

  (void)bm::startup_bundle(std::nullopt, {});
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(data_dir() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(data_dir() / name)) << name;
  EXPECT_TRUE(fs::exists(data_dir() / (".active.json.tmp-" + dead + "-9")));
}

TEST_F(StoreTest, StartUpPutsBackAFolderMovedAsideByACutShortInstall) {
  // Where folders cannot be exchanged, an install moves the old folder aside
  // and then the new one in; a kill in between leaves the pointer dangling.
  const auto dir = make_bundle_dir("v1.0.0", "whole");
  ASSERT_TRUE(bm::write_active("1.0.0", dir).ok());
  fs::rename(dir, bundles() / "v1.0.0~old");
  auto current = bm::startup_bundle(std::nullopt, {});
  ASSERT_TRUE(current.ok()) << current.error();
  EXPECT_EQ(read_file(dir / "server.js"), "// server whole\n");
  EXPECT_FALSE(fs::exists(bundles() / "v1.0.0~old"));
}
