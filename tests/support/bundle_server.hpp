// The bundle server of the test configuration: a local HTTP server on its
// fixed port (tests that start one hold the ctest resource lock
// "bundle_server_port"). It serves the manifest, the update check and signed
// bundle archives, and records what it was asked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_util.hpp"

namespace quillet_test {

class BundleServer {
 public:
  // The bundle archive (zip bytes) that offer() serves for a version.
  using ArchiveFn = std::function<std::string(const std::string& version)>;

  explicit BundleServer(ArchiveFn archive_of);
  ~BundleServer();
  BundleServer(const BundleServer&) = delete;
  BundleServer& operator=(const BundleServer&) = delete;

  // "http://127.0.0.1:<port>".
  static std::string base();

  // Serves a signed archive of `version` and a manifest offering it, with a
  // minimum launcher version when given. Until then the manifest is a 404.
  SignedArchive offer(const std::string& version, const std::optional<std::string>& min_app = std::nullopt);
  void offer_signed(const std::string& version, const SignedArchive& archive,
                    const std::optional<std::string>& min_app = std::nullopt);
  // The manifest answers `status` with a body that is not JSON.
  void fail_manifest(int status);
  // What /update-check answers (at first {"update":false}).
  void set_update_check(const std::string& body);
  // Each archive request waits this long before it is answered.
  void delay_archives(std::chrono::milliseconds delay);

  int manifest_requests() const;
  int archive_requests() const;
  // Paths requested so far, in order (without the query).
  std::vector<std::string> requests() const;
  // The raw query texts /update-check was asked with.
  std::vector<std::string> update_check_queries() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillet_test
