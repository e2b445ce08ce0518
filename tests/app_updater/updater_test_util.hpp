// Releases for the self-update tests: packages packed as gzip-compressed tars
// with libarchive's writer, signed with the minisign command-line tool, and
// served by a local HTTP server.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app_updater/app_updater.hpp"
#include "support/log_capture.hpp"

namespace updater_test {

// A release of the package folder "Quillet": the executable and one resource.
std::string release_archive(std::string_view marker);

std::string base64(std::string_view bytes);

// Base64 of the minisign signature file of `data`, made with the test key
// (or `secret_key`); `legacy` makes the non-prehashed form.
std::string sign(std::string_view data, std::optional<std::string> trusted_comment = std::nullopt, bool legacy = false,
                 std::optional<std::filesystem::path> secret_key = std::nullopt);

// A second minisign key pair made for the test process: {secret key, Base64 of the public key file}.
std::pair<std::filesystem::path, std::string> other_key();

// The installed package folder "Quillet" in `parent`, marked "old".
std::filesystem::path make_installed_package(const std::filesystem::path& parent);

// The bundle server's release document and archive on a local port.
class ReleaseServer {
 public:
  explicit ReleaseServer(int port = 0);
  ~ReleaseServer();

  std::string base() const;
  std::string document_url() const { return base() + "/updater/latest.json"; }
  std::string archive_url() const { return base() + "/Quillet.tar.gz"; }

  void set_document(int status, std::string body);
  void set_archive(int status, std::string bytes);
  int document_requests();

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int doc_status_ = 404;
  std::string doc_body_;
  int archive_status_ = 404;
  std::string archive_;
  int doc_requests_ = 0;
};

// A release document for `version` with one platform entry per key.
std::string document(std::string_view version, const std::vector<std::string>& keys, std::string_view url,
                     std::string_view signature);

}  // namespace updater_test
