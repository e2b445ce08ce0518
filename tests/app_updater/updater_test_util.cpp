/*
 * Builds the fixtures that the self-update tests feed to the updater: a gzip tar release marked
 * with a chosen text, minisign signatures and a second key pair made by running the minisign tool,
 * an old installed package, and a JSON release document. ReleaseServer serves the document and the
 * archive from a local httplib server on a background thread. Its setters and request handlers
 * share one mutex, so a test can change the answers while requests arrive.
 */
#include "updater_test_util.hpp"

#include <algorithm>
#include <sstream>

#include <sodium.h>

#include <gtest/gtest.h>

#include "support/httplib_server.hpp"
#include "support/json_write.hpp"
#include "support/tar_gz.hpp"
#include "support/test_util.hpp"

namespace updater_test {
namespace fs = std::filesystem;
using quillet_lib::logging::Level;

std::string release_archive(std::string_view marker) {
  using quillet_test::TarEntry;
  // With marker "new", the executable holds "new" and notes.txt holds "new notes", so a test can
  // tell which release was unpacked.
  return quillet_test::make_tar_gz({
      {TarEntry::Dir, "Quillet-1.0.4/", "", 0755},
      {TarEntry::File, "Quillet-1.0.4/Quillet", std::string(marker), 0755},
      {TarEntry::Dir, "Quillet-1.0.4/resources/", "", 0755},
      {TarEntry::File, "Quillet-1.0.4/resources/notes.txt", std::string(marker) + " notes", 0644},
  });
}

std::string base64(std::string_view bytes) {
  // sodium_base64_ENCODED_LEN counts the terminating NUL, and the resize below drops that byte.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string sign(std::string_view data, std::optional<std::string> trusted_comment, bool legacy,
                 std::optional<fs::path> secret_key) {
  quillet_test::TempDir dir;
  const auto file = dir / "release.tar.gz";
  const auto sig = dir / "release.minisig";
  quillet_test::write_file(file, data);
  std::vector<std::string> argv{"minisign", "-S", "-s", secret_key ? secret_key->string() : QUILLET_TEST_UPDATER_KEY,
                                "-m",       file, "-x", sig};
  // -l makes the legacy, non-prehashed signature, and -t sets the trusted comment; without -t,
  // minisign picks the comment itself.
  if (legacy) argv.push_back("-l");
  if (trusted_comment) {
    argv.push_back("-t");
    argv.push_back(*trusted_comment);
  }
  const auto done = quillet_test::run_command(argv);
  // A failed signing is reported with minisign's stderr, but the test keeps running.
  EXPECT_EQ(done.exit_code, 0) << done.err;
  return base64(quillet_test::read_file(sig));
}

std::pair<fs::path, std::string> other_key() {
  // The pair is kept under the test home, so the secret key path stays usable after this call
  // returns. -W skips the password, and -f overwrites a pair left by an earlier call.
  const auto dir = quillet_test::home() / "other-key";
  fs::create_directories(dir);
  const auto done = quillet_test::run_command(
      {"minisign", "-G", "-W", "-f", "-p", (dir / "other.pub").string(), "-s", (dir / "other.key").string()});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  return {dir / "other.key", base64(quillet_test::read_file(dir / "other.pub"))};
}

fs::path make_installed_package(const fs::path& parent) {
  auto package = parent / "Quillet";
  fs::create_directories(package / "resources");
  quillet_test::write_file(package / "Quillet", "old");
  quillet_test::write_file(package / "resources" / "old.txt", "old resource");
  return package;
}

ReleaseServer::ReleaseServer(int port) {
  // Handlers run on the server's threads, so they read the test's settings under mu_. A 204 answer
  // is sent without a body.
  server_.Get("/updater/latest.json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ++doc_requests_;
    res.status = doc_status_;
    if (doc_status_ != 204) res.set_content(doc_body_, "application/json");
  });
  server_.Get("/Quillet.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    res.status = archive_status_;
    res.set_content(archive_, "application/gzip");
  });
  if (port == 0) {
    port_ = quillet_test::bind_to_any_port(server_);
  } else {
    quillet_test::allow_rebind(server_);
    // A failed bind leaves port_ at -1, which the check below reports.
    port_ = server_.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  EXPECT_GT(port_, 0);
  thread_ = quillet_test::listen_in_background(server_);
}

ReleaseServer::~ReleaseServer() {
  // stop() makes the background listen return; joining first would wait forever.
  server_.stop();
  thread_.join();
}

std::string ReleaseServer::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ReleaseServer::set_document(int status, std::string body) {
  std::lock_guard lock(mu_);
  doc_status_ = status;
  doc_body_ = std::move(body);
}

void ReleaseServer::set_archive(int status, std::string bytes) {
  std::lock_guard lock(mu_);
  archive_status_ = status;
  archive_ = std::move(bytes);
}

int ReleaseServer::document_requests() {
  std::lock_guard lock(mu_);
  return doc_requests_;
}

std::string document(std::string_view version, const std::vector<std::string>& keys, std::string_view url,
                     std::string_view signature) {
  quillet_lib::json::Json doc = quillet_lib::json::Json::object();
  doc["version"] = version;
  doc["notes"] = "Fixes";
  doc["pub_date"] = "2026-12-01T10:00:00Z";
  doc["platforms"] = quillet_lib::json::Json::object();
  // Every key gets the same url and signature. An empty key list gives an empty platforms object.
  for (const auto& key : keys) doc["platforms"][key] = {{"url", url}, {"signature", signature}};
  return quillet_lib::json::to_compact(doc);
}

}  // namespace updater_test
