/*
 * These tests run check_now the way the schedule does, against a release server on the test bundle
 * server port, with a fake shell whose resource folder is an installed package. On success the
 * package's launcher binary is replaced, ready_version records the new version and exactly one
 * APP_UPDATE_READY_EVENT is emitted. Once an update is ready, later checks make no further
 * document requests. A failed check only writes to the updater log: nothing is emitted and the old
 * binary stays.
 */
#include <gtest/gtest.h>

#include "app_updater/app_updater.hpp"
#include "app_updater/release.hpp"
#include "context/app_context.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support/test_util.hpp"
#include "updater_test_util.hpp"

using namespace quillet_lib;
using namespace quillet_lib::app_updater;
namespace fs = std::filesystem;

namespace {

// check_now as the schedule runs it: the application's own endpoint, key,
// version and package folder.
TEST(CheckNow, InstallsFromTheConfiguredEndpoint) {
  quillet_test::TempDir apps;
  const auto package = updater_test::make_installed_package(apps.path());
  updater_test::ReleaseServer server(QUILLET_TEST_BUNDLE_SERVER_PORT);
  const auto archive = updater_test::release_archive("new");
  server.set_archive(200, archive);
  // The signature's trusted comment names version 1.1.0, the same version the document announces,
  // so the signed-version check passes.
  server.set_document(200, updater_test::document("1.1.0", {target_keys()[1]}, server.archive_url(),
                                                  updater_test::sign(archive, "timestamp:1\tversion:1.1.0")));

  shell::fake::FakeOptions options;
  options.resource_dir = package;
  shell::fake::FakeShell app(shell::Builder{}, run_inner(build_embedded_assets()).value(), options);
  quillet_test::LogCapture log(quillet_lib::app_updater::TARGET);
  check_now(app);
  EXPECT_TRUE(log.has("launcher v1.1.0 installed; waiting for restart"));
  EXPECT_EQ(ready_version(), std::optional<std::string>("1.1.0"));
  EXPECT_EQ(quillet_test::read_file(package / "Quillet"), "new");
  ASSERT_EQ(app.emitted().size(), 1u);
  EXPECT_EQ(app.emitted()[0].first, APP_UPDATE_READY_EVENT);

  // An update waits: the next scheduled check asks nothing of the server.
  const int requests = server.document_requests();
  check_now(app);
  EXPECT_EQ(server.document_requests(), requests);
}

TEST(CheckNow, FailuresGoToTheLogOnly) {
  quillet_test::TempDir apps;
  const auto package = updater_test::make_installed_package(apps.path());
  updater_test::ReleaseServer server(QUILLET_TEST_BUNDLE_SERVER_PORT);
  // The document has a version and a URL but no signature, so the check fails before any download.
  server.set_document(200, R"({"version":"2.0.0","url":"https://h/a"})");
  shell::fake::FakeOptions options;
  options.resource_dir = package;
  shell::fake::FakeShell app(shell::Builder{}, run_inner(build_embedded_assets()).value(), options);
  quillet_test::LogCapture log(quillet_lib::app_updater::TARGET);
  check_now(app);
  EXPECT_TRUE(
      log.has("launcher update failed: update check: the `signature` field was not set on the updater response"));
  EXPECT_EQ(ready_version(), std::nullopt);
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_EQ(quillet_test::read_file(package / "Quillet"), "old");
}

}  // namespace
