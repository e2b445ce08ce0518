// Kills a child process before each change it makes to the file system in
// turn, during each store operation, and starts the store afterwards the way
// the boot does: the start-up must always reach a complete bundle, fall back
// where the new bundle does not come up, and clear what the crash left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "bundle_manager/install.hpp"
#include "context/launcher_config.hpp"
#include "crash_ops.hpp"
#include "support/app_dirs.hpp"
#include "support/test_util.hpp"

namespace fs = std::filesystem;
namespace bm = quillet_lib::bundle_manager;
using crash_test::Operation;

namespace {

// The kill points are counted per operation; none of them takes more.
constexpr long MAX_CHANGES = 400;

// What is wrong with a bundle's folder, or nothing when it holds exactly the
// files of one archive of its version.
std::optional<std::string> incomplete(const bm::Bundle& bundle) {
  std::optional<std::string> problem;
  for (const auto& archive : crash_test::archives_of(bundle.version)) {
    std::size_t found = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(bundle.path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file()) ++found;
    }
    bool same = !ec && found == archive.files.size();
    for (const auto& [name, content] : archive.files) {
      same = same && fs::is_regular_file(bundle.path / name) && quillet_test::read_file(bundle.path / name) == content;
    }
    if (same) return std::nullopt;
    problem = "v" + bundle.version + " at " + bundle.path.string() + " is not a complete bundle (" +
              std::to_string(found) + " files)";
  }
  return problem;
}

// Every check after one kill; the first problem found, or nothing.
std::optional<std::string> check_after_crash(const Operation& op) {
  const fs::path data = *quillet_lib::app_data_dir(quillet_lib::IDENTIFIER);
  // Whatever a pointer names right after the crash is complete.
  for (const auto& pointed : {bm::installed_bundle(), bm::pending_bundle()}) {
    if (pointed) {
      if (auto bad = incomplete(*pointed)) return "pointer after crash: " + *bad;
    }
  }

  auto current = bm::startup_bundle(op.with_seed ? std::optional(crash_test::seed_resources()) : std::nullopt, {});
  if (!current && op.download) current = crash_test::download(*op.download);
  if (!current) return "start-up: " + current.error().text;
  const auto starts = [&op](const bm::Bundle& b) {
    for (const auto& v : op.failing) {
      if (b.version == v) return false;
    }
    return fs::is_regular_file(b.path / "server.js");
  };
  auto running = crash_test::run_trial(*current, starts);
  if (!running) return "trial: " + running.error().text;
  if (running->version != op.expect_running) return "runs v" + running->version + ", not v" + op.expect_running;
  if (auto bad = incomplete(*running)) return "running: " + *bad;

  const auto pending = bm::pending_bundle();
  if (op.expect_pending && (!pending || pending->version != *op.expect_pending)) {
    return "v" + *op.expect_pending + " is no longer pending";
  }
  if (pending) {
    if (auto bad = incomplete(*pending)) return "pending: " + *bad;
  }

  // Leftovers: nothing but the pointers in the data folder, nothing but the
  // running and pending bundles in the store.
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name != "active.json" && name != "pending.json" && name != "bundles") return "left in data folder: " + name;
  }
  for (const auto& entry : fs::directory_iterator(data / "bundles")) {
    const std::string name = entry.path().filename().string();
    if (name != running->path.filename() && !(pending && name == pending->path.filename())) {
      return "left in bundles: " + name;
    }
  }
  return std::nullopt;
}

TEST(CrashConsistency, EveryKillPointOfEveryOperation) {
  const std::string child = CRASH_CHILD;
  for (const Operation& op : crash_test::operations()) {
    SCOPED_TRACE(op.name);
    std::vector<std::string> failures;
    long kill_points = 0;
    bool completed = false;
    for (long n = 1; n <= MAX_CHANGES && !completed; ++n) {
      op.setup();
      const auto result = quillet_test::run_command(
          {child, op.name}, {{"QUILLET_CRASH_AT", std::to_string(n)}, {"ASAN_OPTIONS", "detect_leaks=0"}});
      if (result.exit_code == 0) {
        completed = true;
      } else if (result.signal == SIGKILL) {
        ++kill_points;
      } else {
        ADD_FAILURE() << "kill at " << n << ": child ended with " << result.exit_code << "/" << result.signal << "\n"
                      << result.err;
        break;
      }
      if (auto problem = check_after_crash(op)) {
        failures.push_back((completed ? std::string("after completion") : "kill at " + std::to_string(n)) + ": " +
                           *problem);
      }
    }
    EXPECT_TRUE(completed) << "no run completed within " << MAX_CHANGES << " changes";
    EXPECT_GT(kill_points, 0);
    std::string shown;
    for (std::size_t i = 0; i < failures.size() && i < 8; ++i) shown += "\n  " + failures[i];
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kill_points + 1 << " runs went wrong:" << shown;
  }
}

}  // namespace
