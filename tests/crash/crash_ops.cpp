/*
 * Defines the store operations the crash test runs in a child process, each with a setup, the
 * operation itself, and the versions expected to run and stay pending afterwards. Archives hold
 * four small files marked by a string and are built once into function statics, so they can be
 * built before crash counting begins. operations() lists six operations, and
 * with_and_without_exchange adds a copy with no_exchange set for each whose name contains "over".
 * run_trial follows a start-up trial: activate any pending bundle and start it, and if it fails,
 * make it pending again and restore the current bundle.
 */
#include "crash_ops.hpp"

#include <cstdlib>
#include <system_error>

#include "bundle_manager/install.hpp"
#include "context/launcher_config.hpp"
#include "store_test_util.hpp"
#include "support/app_dirs.hpp"
#include "support/test_util.hpp"

namespace crash_test {
namespace {

namespace fs = std::filesystem;
using quillet_lib::Error;
using quillet_lib::Result;
using quillet_lib::Status;

// Each marker gives different contents at the same four paths, so a bundle's files show which
// archive was installed last.
Archive make_archive(const std::string& marker) {
  Archive a;
  a.files = {{"server.js", "// server " + marker + "\n"},
             {"public/index.html", "<p>" + marker + "</p>\n"},
             {"public/app.js", "console.log('" + marker + "');\n"},
             {"lib/util.js", "module.exports = '" + marker + "';\n"}};
  std::vector<store_test::ZipEntry> entries;
  for (const auto& [name, content] : a.files) entries.emplace_back(name, content);
  a.zip = store_test::make_zip(entries);
  return a;
}

const Archive& old_bundle() {
  // Built once per process; crash_child calls archives_of before arming, so building these is not
  // counted as file system changes.
  static const Archive ARCHIVE = make_archive("one");
  return ARCHIVE;
}
const Archive& new_bundle() {
  static const Archive ARCHIVE = make_archive("two");
  return ARCHIVE;
}
const Archive& new_bundle_again() {
  static const Archive ARCHIVE = make_archive("two, downloaded again");
  return ARCHIVE;
}

Status install(const std::string& version, const Archive& archive, bool activate) {
  // An install error becomes the Status error; the Bundle returned on success is dropped.
  auto installed = bm::install_zip(version, store_test::bytes(archive.zip), activate, {});
  if (!installed) return installed.error();
  return {};
}

fs::path data_dir() {
  return *quillet_lib::app_data_dir(quillet_lib::IDENTIFIER);
}

void clean_store() {
  // Each setup starts from an empty store by removing the whole data folder.
  fs::remove_all(data_dir());
}

// Active 1.0.0, and 2.0.0 downloaded and waiting.
void active_and_pending() {
  clean_store();
  (void)install("1.0.0", old_bundle(), true);
  (void)install("2.0.0", new_bundle(), false);
}

// The operations that replace a bundle folder run a second time on a file
// system that cannot exchange two folders, so they take the other road.
std::vector<Operation> with_and_without_exchange(std::vector<Operation> ops) {
  // The size is taken before the loop so appended copies are not visited and copied again.
  const std::size_t n = ops.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Matches the two operations that install over an existing folder, giving eight operations in
    // all.
    if (ops[i].name.find("over") == std::string::npos) continue;
    Operation copy = ops[i];
    copy.name += " (no folder exchange)";
    copy.no_exchange = true;
    ops.push_back(std::move(copy));
  }
  return ops;
}

}  // namespace

// With nothing pending it starts and keeps the current bundle; with a pending bundle that starts,
// that one stays active; otherwise the pending bundle is set pending again and current set active
// before current is started.
Result<bm::Bundle> run_trial(const bm::Bundle& current, const StartFn& starts) {
  auto pending = bm::activate_pending();
  if (!pending) {
    if (!starts(current)) return quillet_lib::err("current bundle did not start");
    bm::prune_inactive(current);
    return current;
  }
  if (starts(*pending)) {
    // The fallback is cleared only once the new bundle has started, and pruning then keeps that
    // bundle.
    bm::clear_fallback();
    bm::prune_inactive(*pending);
    return *pending;
  }
  // Any store error here ends the trial before current is started.
  if (auto s = bm::set_pending(*pending); !s) return s.error();
  if (auto s = bm::set_active(current); !s) return s.error();
  bm::clear_fallback();
  if (!starts(current)) return quillet_lib::err("current bundle did not start");
  bm::prune_inactive(current);
  return current;
}

fs::path seed_resources() {
  return fs::path(std::getenv("QUILLET_TEST_ROOT")) / "resources";
}

Result<bm::Bundle> download(const std::string& version) {
  std::lock_guard lock(bm::BUNDLE_OP);
  // Installs the first archive of the version as active while holding BUNDLE_OP.
  return bm::install_zip(version, store_test::bytes(archives_of(version).front().zip), true, {});
}

const std::vector<Archive>& archives_of(const std::string& version) {
  static const std::vector<Archive> ONE{old_bundle()};
  static const std::vector<Archive> TWO{new_bundle(), new_bundle_again()};
  // Any version other than "1.0.0" gets the two 2.0.0 archives; the second is what the reinstall
  // operations use.
  return version == "1.0.0" ? ONE : TWO;
}

namespace {

Operation first_start_installs_seed() {
  return {
      .name = "first start installs the seed",
      .setup =
          [] {
            clean_store();
            // The seed folder holds a version file and old_bundle's zip, which startup_bundle
            // installs on an empty store; 1.0.0 is expected to run.
            const fs::path seed = seed_resources() / "seed-bundle";
            quillet_test::write_file(seed / "version", "1.0.0\n");
            quillet_test::write_file(seed / "bundle.zip", old_bundle().zip);
          },
      .run =
          [] {
            auto b = bm::startup_bundle(seed_resources(), {});
            return b ? Status{} : Status{b.error()};
          },
      .with_seed = true,
      .download = std::nullopt,
      .failing = {},
      .expect_running = "1.0.0",
      .expect_pending = std::nullopt,
      .no_exchange = false,
  };
}

Operation download_over_pending_folder() {
  return {
      .name = "download installs as active over the pending bundle's folder",
      .setup =
          [] {
            clean_store();
            (void)install("2.0.0", new_bundle(), false);
          },
      .run = [] { return install("2.0.0", new_bundle_again(), true); },
      .with_seed = false,
      .download = "2.0.0",
      .failing = {},
      .expect_running = "2.0.0",
      .expect_pending = std::nullopt,
      .no_exchange = false,
  };
}

Operation update_over_own_folder() {
  return {
      .name = "update installs as pending over its own folder",
      .setup = active_and_pending,
      .run = [] { return install("2.0.0", new_bundle_again(), false); },
      .with_seed = false,
      .download = std::nullopt,
      .failing = {},
      .expect_running = "2.0.0",
      .expect_pending = std::nullopt,
      .no_exchange = false,
  };
}

Operation trial_that_starts() {
  return {
      .name = "trial of a pending bundle that starts",
      .setup = active_and_pending,
      .run =
          [] {
            // The active 1.0.0 is the current bundle; every start succeeds, so the pending 2.0.0
            // is kept.
            auto r = run_trial(*bm::installed_bundle(), [](const bm::Bundle&) { return true; });
            return r ? Status{} : Status{r.error()};
          },
      .with_seed = false,
      .download = std::nullopt,
      .failing = {},
      .expect_running = "2.0.0",
      .expect_pending = std::nullopt,
      .no_exchange = false,
  };
}

Operation trial_that_fails() {
  return {
      .name = "trial of a pending bundle that fails",
      .setup = active_and_pending,
      .run =
          [] {
            // Only 2.0.0 fails to start, so the trial falls back: 1.0.0 must run and 2.0.0 be
            // pending again.
            auto r = run_trial(*bm::installed_bundle(), [](const bm::Bundle& b) { return b.version != "2.0.0"; });
            return r ? Status{} : Status{r.error()};
          },
      .with_seed = false,
      .download = std::nullopt,
      .failing = {"2.0.0"},
      .expect_running = "1.0.0",
      .expect_pending = "2.0.0",
      .no_exchange = false,
  };
}

Operation prune() {
  return {
      .name = "prune",
      .setup =
          [] {
            active_and_pending();
            // Extra folders beside the installed ones, filled with old_bundle's files, for
            // prune_inactive to meet in the bundles folder.
            for (const char* name : {"v0.9.0", "staging", "v2.0.0~old"}) {
              for (const auto& [file, content] : old_bundle().files) {
                quillet_test::write_file(data_dir() / "bundles" / name / file, content);
              }
            }
          },
      .run =
          [] {
            bm::prune_inactive(*bm::installed_bundle());
            return Status{};
          },
      .with_seed = false,
      .download = std::nullopt,
      .failing = {},
      .expect_running = "2.0.0",
      .expect_pending = std::nullopt,
      .no_exchange = false,
  };
}

}  // namespace

const std::vector<Operation>& operations() {
  static const std::vector<Operation> OPERATIONS = with_and_without_exchange({
      first_start_installs_seed(),
      download_over_pending_folder(),
      update_over_own_folder(),
      trial_that_starts(),
      trial_that_fails(),
      prune(),
  });
  return OPERATIONS;
}

}  // namespace crash_test
