// Helpers of the boot tests: a fake shell that lives as long as the test
// process (boot and check threads keep its handle), bundles whose server.js
// runs the shared Node.js fixture server, the bundle server of the test
// configuration, and the launcher statuses the shell saw.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bundle_manager/store.hpp"
#include "shell/fake/fake_shell.hpp"
#include "startup/status.hpp"
#include "support/bundle_server.hpp"
#include "support/test_util.hpp"

namespace boot_test {

inline const std::string BUNDLE_SERVER = quillet_test::BundleServer::base();
inline constexpr const char* SERVER_ROOT = "http://127.0.0.1:47291/";
inline constexpr const char* LAUNCHER_PAGE = "velko://localhost/index.html";

// The server.js of a bundle that comes up healthy for the version it is
// started as, and of one that exits at once with a line of output.
std::string healthy_server_js();
std::string failing_server_js();

// A bundle archive (zip) holding `server_js` and a page.
std::string bundle_archive(const std::string& server_js);

// Installs bundles/v<version> with `server_js` and points active.json or
// pending.json at it, as an earlier run of the launcher would have left it.
quillet_lib::bundle_manager::Bundle place_bundle(const std::string& version, bool active,
                                                 const std::string& server_js = healthy_server_js());

// A package folder holding a seed bundle of `version` under resources/.
std::filesystem::path seed_package(const std::filesystem::path& root, const std::string& version);

// The fake shell of this test process, built once and never destroyed:
// detached boot, check and schedule threads hold its handle to the end.
struct ShellOptions {
  bool main_window = true;
  std::filesystem::path resource_dir = "/nonexistent/quillet-package";
};
quillet_lib::shell::fake::FakeShell& shell(const ShellOptions& options = {});

// The launcher statuses emitted so far, in order.
std::vector<quillet_lib::startup::LauncherStatus> statuses(quillet_lib::shell::fake::FakeShell& fake);
// "phase|message" of each status, for compact comparisons.
std::vector<std::string> status_lines(quillet_lib::shell::fake::FakeShell& fake);
// The versions announced as quillet://update-ready.
std::vector<std::string> announced(quillet_lib::shell::fake::FakeShell& fake);

// Waits until the boot thread has published its last status ("ready" or
// "error") and released BOOTING.
bool wait_boot_end(quillet_lib::shell::fake::FakeShell& fake);

// The version the local server on port 47291 reports as healthy, if any.
std::optional<std::string> running_version();

using Signed = quillet_test::SignedArchive;

// The test configuration's bundle server, offering bundles that come up
// healthy.
struct BundleServer : quillet_test::BundleServer {
  BundleServer() : quillet_test::BundleServer([](const std::string&) { return bundle_archive(healthy_server_js()); }) {}
};

}  // namespace boot_test
