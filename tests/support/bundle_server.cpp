/*
 * Runs the test bundle server: a State held behind a pointer owns an httplib server and its
 * listening thread, and the route handlers set up in the constructor read and write that State
 * under its mutex. offer and offer_signed store an archive and a JSON manifest naming its URL,
 * hash and signature, while fail_manifest and set_update_check change what later requests receive.
 * Request counters are atomics read without the lock, and the path list and update-check queries
 * are copied out under it. The destructor stops the server before joining its thread, because
 * listen returns only once stopped.
 */
#include "support/bundle_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/httplib_server.hpp"

namespace quillet_test {

// Handlers capture a reference to this State, so it lives behind a unique_ptr whose address stays
// fixed for the server's life.
struct BundleServer::State {
  ArchiveFn archive_of;
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mu;
  std::string manifest;
  // Stays 404 until offer_signed or fail_manifest sets it.
  int manifest_status = 404;
  std::string update_check = R"({"update":false})";
  std::map<std::string, std::string> archives;
  std::vector<std::string> requests;
  std::vector<std::string> queries;
  std::atomic<int> manifest_requests{0};
  std::atomic<int> archive_requests{0};
  // Atomic, so delay_archives can change it while handler threads read it without the mutex.
  std::atomic<std::chrono::milliseconds> archive_delay{std::chrono::milliseconds(0)};
};

BundleServer::BundleServer(ArchiveFn archive_of) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.archive_of = std::move(archive_of);
  allow_rebind(s.server);
  // req.path excludes the query, so requests() lists bare paths.
  s.server.set_logger([&s](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(s.mu);
    s.requests.push_back(req.path);
  });
  s.server.Get("/manifest.json", [&s](const httplib::Request&, httplib::Response& res) {
    ++s.manifest_requests;
    std::lock_guard lock(s.mu);
    res.status = s.manifest_status;
    if (!s.manifest.empty()) res.set_content(s.manifest, "application/json");
  });
  s.server.Get("/update-check", [&s](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(s.mu);
    const auto mark = req.target.find('?');
    // Records the raw text after '?', or an empty string when there is none: "/update-check?v=1"
    // records "v=1".
    s.queries.push_back(mark == std::string::npos ? "" : req.target.substr(mark + 1));
    res.set_content(s.update_check, "application/json");
  });
  // The capture is the name after /bundles/: "/bundles/2.0.0.zip" looks up "2.0.0.zip", the key
  // offer_signed stores.
  s.server.Get(R"(/bundles/(.+))", [&s](const httplib::Request& req, httplib::Response& res) {
    ++s.archive_requests;
    // The sleep comes before the lock, so a delayed download does not hold up other requests.
    std::this_thread::sleep_for(s.archive_delay.load());
    std::lock_guard lock(s.mu);
    auto it = s.archives.find(req.matches[1].str());
    if (it == s.archives.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/zip");
  });
  s.thread = std::thread([&s] { s.server.listen("127.0.0.1", QUILLET_TEST_BUNDLE_SERVER_PORT); });
  // When the server never comes up, the test fails with a port message, but construction still
  // completes.
  EXPECT_TRUE(wait_until([&s] { return s.server.is_running(); }))
      << "port " << QUILLET_TEST_BUNDLE_SERVER_PORT << " is taken";
}

BundleServer::~BundleServer() {
  // listen blocks the thread until stop is called, so join without stop would never return.
  state_->server.stop();
  state_->thread.join();
}

std::string BundleServer::base() {
  return "http://127.0.0.1:" + std::to_string(QUILLET_TEST_BUNDLE_SERVER_PORT);
}

SignedArchive BundleServer::offer(const std::string& version, const std::optional<std::string>& min_app) {
  SignedArchive s = sign_archive(state_->archive_of(version));
  offer_signed(version, s, min_app);
  return s;
}

void BundleServer::offer_signed(const std::string& version, const SignedArchive& archive,
                                const std::optional<std::string>& min_app) {
  nlohmann::json manifest{{"version", version},
                          {"url", base() + "/bundles/" + version + ".zip"},
                          {"sha256", archive.sha256},
                          {"signature", archive.signature}};
  if (min_app) manifest["minAppVersion"] = *min_app;
  std::lock_guard lock(state_->mu);
  // Older versions' archives stay downloadable; only the manifest is replaced, so it offers the
  // latest call's version.
  state_->archives[version + ".zip"] = archive.bytes;
  state_->manifest = manifest.dump();
  state_->manifest_status = 200;
}

void BundleServer::fail_manifest(int status) {
  std::lock_guard lock(state_->mu);
  state_->manifest_status = status;
  // A body that is not JSON, served with whatever status was given.
  state_->manifest = "oops";
}

void BundleServer::set_update_check(const std::string& body) {
  std::lock_guard lock(state_->mu);
  state_->update_check = body;
}

void BundleServer::delay_archives(std::chrono::milliseconds delay) {
  state_->archive_delay = delay;
}

int BundleServer::manifest_requests() const {
  return state_->manifest_requests;
}

int BundleServer::archive_requests() const {
  return state_->archive_requests;
}

std::vector<std::string> BundleServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<std::string> BundleServer::update_check_queries() const {
  std::lock_guard lock(state_->mu);
  return state_->queries;
}

}  // namespace quillet_test
