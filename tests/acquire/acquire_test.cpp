// Bundle acquisition against a real bundle server process on the test
// configuration's port, with archives signed at test time by the openssl tool
// with the key pair whose public half this test build compiles in.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "bundle_manager/acquire.hpp"
#include "bundle_manager/install.hpp"
#include "context/build_config.hpp"
#include "store/store_test_util.hpp"
#include "support/bundle_server.hpp"
#include "support/log_capture.hpp"
#include "support/test_util.hpp"

namespace bm = quillet_lib::bundle_manager;
using quillet_lib::logging::Level;
using quillet_test::read_file;
using quillet_test::run_command;
using quillet_test::TempDir;
using quillet_test::write_file;
using store_test::bundle_zip;
using store_test::ProgressLog;

namespace {

// Root URL of the test bundle server; fetch_failure and the ota_status test both derive the
// manifest address from it by appending "/manifest.json".
const std::string BASE = quillet_test::BundleServer::base();

using Signed = quillet_test::SignedArchive;
using quillet_test::sign_archive;

// The test configuration's bundle server, offering the store tests' small
// bundles marked "bundle <version>".
struct BundleServer : quillet_test::BundleServer {
  // The base server calls this factory with each offered version to build the archive body, so a
  // served bundle holds "bundle <version>" while install() and seed() use "local" and "seed",
  // keeping the three sources apart.
  BundleServer() : quillet_test::BundleServer([](const std::string& v) { return bundle_zip("bundle " + v); }) {}
};

// Fixture over StoreTest, which supplies bundles() and data_dir(); it adds captured logs, a
// scratch resources folder and a mutex-guarded list of versions passed to the update-ready
// callback, which may be called from other threads.
class Acquire : public store_test::StoreTest {
 protected:
  // Installs `version` as the active (or pending) bundle without the server.
  bm::Bundle install(const std::string& version, bool activate = true) {
    const std::string zip = bundle_zip("local " + version);
    // bm::BUNDLE_OP is held for the whole install_zip call, so this direct install cannot
    // interleave with another bundle operation that takes the same lock.
    std::lock_guard lock(bm::BUNDLE_OP);
    // With activate false the bundle becomes the pending one rather than the active one; the tests
    // call install(v, false) to set up a pending version.
    auto b = bm::install_zip(version, store_test::bytes(zip), activate, bm::ignore_progress);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().text);
    return *b;
  }
  // A package folder whose seed bundle has version `version`.
  std::filesystem::path seed(const std::string& version) {
    // The version file is written with a trailing newline, and PrepareSeedNewerThanTheManifest
    // still expects the seed to be read as "1.4.0".
    auto dir = resources_.path() / "Quillet";
    write_file(dir / "resources" / "seed-bundle" / "version", version + "\n");
    write_file(dir / "resources" / "seed-bundle" / "bundle.zip", bundle_zip("seed " + version));
    return dir;
  }
  // Returns a copy taken under announce_mu_, so a caller can inspect it while callbacks may still
  // append.
  std::vector<std::string> announced() {
    std::lock_guard lock(announce_mu_);
    return announced_;
  }
  // Each call of the returned callback appends one version to announced_ under the same mutex that
  // announced() takes.
  bm::UpdateReadyFn on_ready() {
    return [this](const std::string& v) {
      std::lock_guard lock(announce_mu_);
      announced_.push_back(v);
    };
  }
  std::vector<std::string> infos() const { return log_.messages(Level::Info); }
  std::vector<std::string> warnings() const { return log_.messages(Level::Warn); }

  quillet_test::LogCapture log_;
  TempDir resources_;
  std::mutex announce_mu_;
  std::vector<std::string> announced_;
};

// Expected text when nothing listens on the port. It appears both in the hard error with no cache
// and in the warning when a cached bundle is kept.
std::string fetch_failure() {
  return "manifest fetch failed: error sending request for url (" + BASE + "/manifest.json)";
}

// --- ensure_bundle -----------------------------------------------------------

TEST_F(Acquire, EnsureDownloadsVerifiesAndActivatesWithReportsInOrder) {
  BundleServer server;
  const Signed s = server.offer("2.0.0");
  ProgressLog progress;
  auto b = bm::ensure_bundle("1.0.3", progress.fn());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->version, "2.0.0");
  EXPECT_EQ(bm::installed_bundle(), *b);

  const auto& r = progress.reports;
  // Four positions are checked below: first, second, second to last and last, so fewer reports
  // would index out of range.
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r.front(), bm::Progress(bm::Checking{}));
  // Downloading carries {bytes done, total}, and the total is the size of the signed archive the
  // server sends. The first download report starts at 0 and the second to last reaches the full
  // size.
  EXPECT_EQ(r[1], bm::Progress(bm::Downloading{0, s.bytes.size()}));
  EXPECT_EQ(r[r.size() - 2], bm::Progress(bm::Downloading{s.bytes.size(), s.bytes.size()}));
  EXPECT_EQ(r.back(), bm::Progress(bm::Installing{}));
  // ensure_bundle never emits the Preparing stage; only Checking, Downloading and Installing
  // appear here.
  for (const auto& p : r) EXPECT_FALSE(std::holds_alternative<bm::Preparing>(p));
}

TEST_F(Acquire, EnsureKeepsACachedBundleOfTheManifestsVersion) {
  const bm::Bundle cached = install("2.0.0");
  BundleServer server;
  server.offer("2.0.0");
  auto b = bm::ensure_bundle("1.0.3", bm::ignore_progress);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, cached);
  // A cached bundle of the manifest's version is returned as it is; the archive is never
  // requested.
  EXPECT_EQ(server.archive_requests(), 0);
}

TEST_F(Acquire, EnsureWithUnreachableServer) {
  // No server listens on the port (the test holds its lock).
  auto none = bm::ensure_bundle("1.0.3", bm::ignore_progress);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "Couldn't download Quillet: " + fetch_failure());

  const bm::Bundle cached = install("1.0.0");
  auto b = bm::ensure_bundle("1.0.3", bm::ignore_progress);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, cached);
  EXPECT_EQ(warnings(), std::vector<std::string>{"OTA update skipped, running cached v1.0.0: " + fetch_failure()});
}

TEST_F(Acquire, EnsureMinAppVersion) {
  struct Case {
    const char* min_app;
    bool accepted;
  };
  // Each min_app is compared as a version with the app's "1.0.3": "1.0.10" is newer (numeric, not
  // text, order) and rejected; "1.0.3" is equal and accepted; "1.0.3-beta" is a prerelease, so it
  // sorts before 1.0.3 and is accepted; "1.1.0" is rejected.
  for (const Case c : {Case{"1.0.10", false}, Case{"1.0.3", true}, Case{"1.0.3-beta", true}, Case{"1.1.0", false}}) {
    // Each case re-runs the fixture's SetUp before starting its own server.
    SetUp();
    BundleServer server;
    server.offer("2.0.0", c.min_app);
    auto b = bm::ensure_bundle("1.0.3", bm::ignore_progress);
    EXPECT_EQ(b.ok(), c.accepted) << c.min_app;
    if (!c.accepted) {
      EXPECT_EQ(b.error().text, std::string("Couldn't download Quillet: version 2.0.0 requires Quillet ") + c.min_app +
                                    " or newer (this is 1.0.3); download the latest app from " +
                                    std::string(quillet_lib::build_config::DOWNLOADS_PAGE));
      // A too-new minimum is refused from the manifest alone, before any archive download.
      EXPECT_EQ(server.archive_requests(), 0);
    }
  }
}

TEST_F(Acquire, EnsureVerificationFailureFallsBackToTheCache) {
  const bm::Bundle cached = install("1.0.0");
  BundleServer server;
  Signed s = sign_archive(bundle_zip("tampered"));
  // The archive stays validly signed, but the advertised digest no longer matches it, so the check
  // fails after the download.
  s.sha256 = std::string(64, '0');
  server.offer_signed("2.0.0", s);
  auto b = bm::ensure_bundle("1.0.3", bm::ignore_progress);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, cached);
  ASSERT_EQ(warnings().size(), 1u);
  // rfind(prefix, 0) == 0 is a starts-with test; the text after the prefix is the verification
  // error and is not pinned.
  EXPECT_EQ(warnings()[0].rfind("OTA update skipped, running cached v1.0.0: ", 0), 0u) << warnings()[0];
  // A failed verification leaves no v2.0.0 folder behind.
  EXPECT_FALSE(std::filesystem::exists(bundles() / "v2.0.0"));
}

// --- prepare_update ----------------------------------------------------------

TEST_F(Acquire, PrepareWithoutActiveBundleAsksNothing) {
  BundleServer server;
  server.offer("2.0.0");
  auto r = bm::prepare_update("1.0.3", std::nullopt, on_ready());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "no running bundle");
  // Without a running bundle, prepare_update fails before it asks the server anything.
  EXPECT_EQ(server.manifest_requests(), 0);
  EXPECT_TRUE(announced().empty());
}

TEST_F(Acquire, PrepareWithTheManifestVersionAlreadyPending) {
  install("1.2.0");
  install("1.3.0", false);
  BundleServer server;
  server.offer("1.3.0");
  ASSERT_TRUE(bm::prepare_update("1.0.3", std::nullopt, on_ready()).ok());
  // A manifest version that is already pending is announced again, but not downloaded again.
  EXPECT_EQ(announced(), std::vector<std::string>{"1.3.0"});
  EXPECT_EQ(server.archive_requests(), 0);
  const auto i = infos();
  EXPECT_NE(std::find(i.begin(), i.end(), "manifest v1.3.0 is already running or pending (running v1.2.0)"), i.end());
}

TEST_F(Acquire, PrepareTakesALowerManifestVersion) {
  install("1.2.0");
  BundleServer server;
  server.offer("1.1.0");
  ASSERT_TRUE(bm::prepare_update("1.0.3", std::nullopt, on_ready()).ok());
  ASSERT_TRUE(bm::pending_bundle().has_value());
  EXPECT_EQ(bm::pending_bundle()->version, "1.1.0");
  EXPECT_EQ(bm::installed_bundle()->version, "1.2.0");
  EXPECT_EQ(announced(), std::vector<std::string>{"1.1.0"});
  const auto i = infos();
  EXPECT_NE(std::find(i.begin(), i.end(), "downloading Quillet 1.1.0 (running v1.2.0)"), i.end());
  EXPECT_NE(std::find(i.begin(), i.end(), "update ready: v1.1.0"), i.end());
}

TEST_F(Acquire, PrepareSeedNewerThanTheManifest) {
  install("1.2.0");
  BundleServer server;
  server.offer("1.3.0");
  ASSERT_TRUE(bm::prepare_update("1.0.3", seed("1.4.0"), on_ready()).ok());
  ASSERT_TRUE(bm::pending_bundle().has_value());
  EXPECT_EQ(bm::pending_bundle()->version, "1.4.0");
  EXPECT_EQ(announced(), std::vector<std::string>{"1.4.0"});
  // Seed 1.4.0 orders after the manifest's 1.3.0, so the seed becomes pending and the server
  // archive is never fetched.
  EXPECT_EQ(server.archive_requests(), 0) << "1.3.0 orders before the seed";
}

TEST_F(Acquire, PrepareSeedOlderThanTheManifest) {
  install("1.2.0");
  BundleServer server;
  server.offer("1.3.0");
  ASSERT_TRUE(bm::prepare_update("1.0.3", seed("1.1.0"), on_ready()).ok());
  // The older seed is not installed at all; the manifest's 1.3.0 is downloaded instead.
  EXPECT_FALSE(std::filesystem::exists(bundles() / "v1.1.0"));
  ASSERT_TRUE(bm::pending_bundle().has_value());
  EXPECT_EQ(bm::pending_bundle()->version, "1.3.0");
  EXPECT_EQ(announced(), std::vector<std::string>{"1.3.0"});
}

TEST_F(Acquire, OverlappingRunsInstallOnceAndEachAnnouncesOnce) {
  install("1.2.0");
  BundleServer server;
  server.offer("1.3.0");
  // Both runs decide to download before either installs.
  server.delay_archives(std::chrono::milliseconds(300));
  std::mutex mu;
  std::vector<std::string> a, b;
  // Builds a callback that appends to the given vector under the one shared mutex, so t1 and t2
  // record independently.
  auto record = [&mu](std::vector<std::string>& into) {
    return [&mu, &into](const std::string& v) {
      std::lock_guard lock(mu);
      into.push_back(v);
    };
  };
  std::thread t1([&] { EXPECT_TRUE(bm::prepare_update("1.0.3", std::nullopt, record(a)).ok()); });
  std::thread t2([&] { EXPECT_TRUE(bm::prepare_update("1.0.3", std::nullopt, record(b)).ok()); });
  t1.join();
  t2.join();
  EXPECT_EQ(server.archive_requests(), 2);
  EXPECT_EQ(a, std::vector<std::string>{"1.3.0"});
  EXPECT_EQ(b, std::vector<std::string>{"1.3.0"});
  const auto i = infos();
  EXPECT_EQ(std::count(i.begin(), i.end(), "bundle downloaded, waiting for refresh: v1.3.0"), 1);
}

TEST_F(Acquire, PrepareManifestServerError) {
  install("1.2.0");
  install("1.3.0", false);
  BundleServer server;
  server.fail_manifest(500);
  ASSERT_TRUE(bm::prepare_update("1.0.3", std::nullopt, on_ready()).ok());
  EXPECT_EQ(warnings(), std::vector<std::string>{"update check failed: manifest HTTP 500 Internal Server Error"});
  // The already pending 1.3.0 is announced before the manifest request, and the HTTP 500 only adds
  // a warning; prepare_update still succeeds.
  EXPECT_EQ(announced(), std::vector<std::string>{"1.3.0"}) << "announced once, at the start only";
}

TEST_F(Acquire, PrepareMinAppVersionTooNew) {
  install("1.2.0");
  BundleServer server;
  server.offer("2.0.0", "1.1.0");
  ASSERT_TRUE(bm::prepare_update("1.0.3", std::nullopt, on_ready()).ok());
  EXPECT_EQ(warnings(), std::vector<std::string>{"bundle v2.0.0 needs Quillet 1.1.0 or newer (this is 1.0.3)"});
  EXPECT_EQ(server.archive_requests(), 0);
  // A too-new minimum app version is a warning here, not an error: nothing is downloaded or made
  // pending.
  EXPECT_FALSE(bm::pending_bundle().has_value());
}

TEST_F(Acquire, PrepareVerificationFailureLeavesPendingAsItWas) {
  install("1.2.0");
  install("1.3.0", false);
  const std::string before = read_file(data_dir() / "pending.json");
  BundleServer server;
  Signed s = sign_archive(bundle_zip("1.4.0"));
  // Swapping between 'a' and 'b' always changes the first character while keeping it a valid
  // encoding character, so the failure comes from verification, not from decoding.
  s.signature[0] = s.signature[0] == 'a' ? 'b' : 'a';
  server.offer_signed("1.4.0", s);
  auto r = bm::prepare_update("1.0.3", std::nullopt, on_ready());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Ed25519 verification failed: signature error: Verification equation was not satisfied");
  // pending.json is compared byte for byte: a failed verification must not rewrite the pending
  // pointer.
  EXPECT_EQ(read_file(data_dir() / "pending.json"), before);
  EXPECT_FALSE(std::filesystem::exists(bundles() / "v1.4.0"));
}

// --- ota_status --------------------------------------------------------------

TEST_F(Acquire, OtaStatus) {
  const std::string manifest_url = BASE + "/manifest.json";
  // A pending bundle without an active one reports every field except manifestUrl as null.
  install("1.3.0", false);
  EXPECT_EQ(quillet_lib::json::to_compact(bm::ota_status()),
            R"({"activePath":null,"activeVersion":null,"manifestUrl":")" + manifest_url + R"(","pendingVersion":null})")
      << "a valid pending pointer without an active bundle is not reported";

  const bm::Bundle active = install("1.2.0");
  EXPECT_EQ(quillet_lib::json::to_compact(bm::ota_status()), R"({"activePath":")" + active.path.string() +
                                                                 R"(","activeVersion":"1.2.0","manifestUrl":")" +
                                                                 manifest_url + R"(","pendingVersion":"1.3.0"})");

  // When the pending pointer names the active version, pendingVersion is reported as null.
  ASSERT_TRUE(bm::write_pending("1.2.0", active.path).ok());
  EXPECT_TRUE(bm::ota_status()["pendingVersion"].is_null()) << "pending equal to active";
}

}  // namespace
