// The store operations the crash test interrupts, shared by the test and the
// child process that runs them: how each one's store is prepared, what the
// child does, and what the next start-up must reach afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bundle_manager/store.hpp"
#include "support/result.hpp"

namespace crash_test {

namespace bm = quillet_lib::bundle_manager;

// A small bundle archive and the files it unpacks to.
struct Archive {
  std::string zip;
  std::map<std::string, std::string> files;  // relative path -> content
};

// Whether a bundle's server comes up; stands in for starting the local server.
using StartFn = std::function<bool(const bm::Bundle&)>;

// The boot's road from the bundle the store yields to the running one: promote
// a pending bundle, keep it when it starts and remove the fall-back record,
// else put both pointers back and start the current one; then prune.
quillet_lib::Result<bm::Bundle> run_trial(const bm::Bundle& current, const StartFn& starts);

struct Operation {
  std::string name;
  std::function<void()> setup;                // test process: the store before the operation
  std::function<quillet_lib::Status()> run;   // child process: the operation itself
  bool with_seed = false;                     // the start-up finds the seed bundle
  std::optional<std::string> download;        // version the start-up downloads when nothing is installed
  std::vector<std::string> failing;           // versions whose server does not come up
  std::string expect_running;                 // version the next start-up must run
  std::optional<std::string> expect_pending;  // version still offered afterwards
  bool no_exchange = false;                   // the file system cannot exchange two folders
};

const std::vector<Operation>& operations();

// The archives a version may hold, complete.
const std::vector<Archive>& archives_of(const std::string& version);

// The resource directory holding the seed bundle (under the test root).
std::filesystem::path seed_resources();

// Downloads `version` as the start-up would when nothing is installed.
quillet_lib::Result<bm::Bundle> download(const std::string& version);

}  // namespace crash_test
