/*
 * Provides the shared fixtures of the boot tests and reads back what the fake shell saw.
 * place_bundle and seed_package write bundles to disk in the layout an earlier launcher run or an
 * installed package leaves, with a server.js that either loads the shared Node.js fixture server
 * or exits at once with status 3. shell() builds one FakeShell for the whole process on its first
 * call, optionally with a main window on the launcher page. statuses, status_lines and announced
 * decode the shell's emitted events into plain values. wait_boot_end polls those statuses together
 * with BOOTING, and running_version asks the server on port 47291 which bundle it is serving.
 */
#include "boot_test_util.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "context/app_context.hpp"
#include "context/embedded_assets.hpp"
#include "startup/boot.hpp"
#include "store/store_test_util.hpp"
#include "support/test_util.hpp"

namespace boot_test {

namespace bm = quillet_lib::bundle_manager;
namespace fs = std::filesystem;
using quillet_lib::shell::fake::FakeShell;
using quillet_test::read_file;
using quillet_test::run_command;
using quillet_test::write_file;

// Dumping the path as JSON quotes and escapes it into a valid JavaScript string literal. The
// fixture gets the version it is started as from QUILLET_BUNDLE_VERSION.
std::string healthy_server_js() {
  const fs::path serve = fs::path(QUILLET_SOURCE_DIR) / "tests/server/fixtures/lib/serve.js";
  return "require(" + nlohmann::json(serve.string()).dump() + ")(process.env.QUILLET_BUNDLE_VERSION);\n";
}

std::string failing_server_js() {
  // Writes one line to stderr and exits with status 3. The tests match both in the startup error
  // text.
  return "console.error('cannot open the database');\nprocess.exit(3);\n";
}

std::string bundle_archive(const std::string& server_js) {
  // A zip with server.js at its root and one page under public/.
  return store_test::make_zip({{"server.js", server_js}, {"public/index.html", "<p>bundle</p>\n"}});
}

bm::Bundle place_bundle(const std::string& version, bool active, const std::string& server_js) {
  auto root = bm::bundles_root();
  EXPECT_TRUE(root.ok());
  // The folder is named v plus the version: "1.1.0" gives bundles/v1.1.0, the name the pruning
  // checks expect. Only server.js is written into it.
  const fs::path dir = *root / ("v" + version);
  write_file(dir / "server.js", server_js);
  // Failures are reported through EXPECT, so the test keeps going, and the returned Bundle still
  // names the folder.
  auto written = active ? bm::write_active(version, dir) : bm::write_pending(version, dir);
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().text);
  return bm::Bundle{version, dir};
}

fs::path seed_package(const fs::path& root, const std::string& version) {
  fs::path package = root / "Quillet";
  // The seed layout is resources/seed-bundle/ holding a version file, with a trailing newline, and
  // bundle.zip.
  write_file(package / "resources/seed-bundle/version", version + "\n");
  write_file(package / "resources/seed-bundle/bundle.zip", bundle_archive(healthy_server_js()));
  return package;
}

// The lambda runs on the first call only. Every later call returns the same shell and does not
// read its options.
FakeShell& shell(const ShellOptions& options) {
  // Reachable from this pointer for the whole process, so never a leak.
  static FakeShell* fake = [&options] {
    auto context = quillet_lib::run_inner(quillet_lib::build_embedded_assets());
    EXPECT_TRUE(context.ok());
    quillet_lib::shell::fake::FakeOptions fake_options;
    fake_options.resource_dir = options.resource_dir;
    // Of the options, only the resource dir goes into FakeOptions. main_window decides whether a
    // window is built.
    auto* created = new FakeShell({}, std::move(context).value(), std::move(fake_options));
    EXPECT_TRUE(created->build().ok());
    // The window is labelled "main", which is the label the boot's navigate and reload calls
    // address. It opens on the launcher page.
    if (options.main_window) {
      quillet_lib::shell::WindowConfig window;
      window.label = "main";
      window.url = LAUNCHER_PAGE;
      window.title = "Quillet";
      window.visible = true;
      EXPECT_TRUE(created->build_window(window).ok());
    }
    // Forgets the calls made while building the shell, so the window setup does not show up in
    // fake.calls().
    created->clear_calls();
    return created;
  }();
  return *fake;
}

std::vector<quillet_lib::startup::LauncherStatus> statuses(FakeShell& fake) {
  std::vector<quillet_lib::startup::LauncherStatus> out;
  for (const auto& [event, payload] : fake.emitted()) {
    if (event != quillet_lib::startup::STATUS_EVENT) continue;
    quillet_lib::startup::LauncherStatus s;
    s.seq = payload["seq"].get<std::uint64_t>();
    const std::string phase = payload["phase"];
    // The phase is found by comparing its text with each of the six phases. An unknown text leaves
    // LauncherStatus's default phase.
    for (auto p : {quillet_lib::startup::Phase::Checking, quillet_lib::startup::Phase::Downloading,
                   quillet_lib::startup::Phase::Installing, quillet_lib::startup::Phase::Starting,
                   quillet_lib::startup::Phase::Ready, quillet_lib::startup::Phase::Error}) {
      if (quillet_lib::startup::phase_text(p) == phase) s.phase = p;
    }
    s.message = payload["message"];
    // A null progress or detail stays an empty optional, which is what tests expect of statuses
    // without them.
    if (!payload["progress"].is_null()) s.progress = payload["progress"].get<double>();
    if (!payload["detail"].is_null()) s.detail = payload["detail"].get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> status_lines(FakeShell& fake) {
  std::vector<std::string> out;
  for (const auto& s : statuses(fake)) {
    // For example "ready|Opening Quillet…".
    out.push_back(std::string(quillet_lib::startup::phase_text(s.phase)) + "|" + s.message);
  }
  return out;
}

std::vector<std::string> announced(FakeShell& fake) {
  std::vector<std::string> out;
  for (const auto& [event, payload] : fake.emitted()) {
    if (event == quillet_lib::startup::UPDATE_READY_EVENT) out.push_back(payload["version"]);
  }
  return out;
}

// Both conditions are needed. BOOTING alone is still false before the boot thread sets it, and a
// ready or error status alone may be left over from an earlier boot. Gives up after 60 s.
bool wait_boot_end(FakeShell& fake) {
  return quillet_test::wait_until(
      [&] {
        if (quillet_lib::startup::BOOTING.load()) return false;
        const auto all = statuses(fake);
        return !all.empty() && (all.back().phase == quillet_lib::startup::Phase::Ready ||
                                all.back().phase == quillet_lib::startup::Phase::Error);
      },
      std::chrono::seconds(60));
}

std::optional<std::string> running_version() {
  httplib::Client client("127.0.0.1", 47291);
  // A one-second connection timeout keeps a missing server from stalling the test. No response, a
  // status other than 200, or an unparsable body all count as no running version.
  client.set_connection_timeout(std::chrono::seconds(1));
  auto res = client.Get("/api/health");
  if (!res || res->status != 200) return std::nullopt;
  // With exceptions off, a parse failure returns a discarded value instead of throwing.
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body["data"]["bundleVersion"].get<std::string>();
}

}  // namespace boot_test
