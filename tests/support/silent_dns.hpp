// A name server that never answers, in private namespaces: the calling thread
// (and every thread it starts from then on) gets its own mount and network
// namespaces, where only the loopback interface exists, /etc/resolv.conf names
// 127.0.0.53, and a socket there takes the queries and never replies. A name
// lookup then waits out the resolver's own time-outs (about 10 s), as on a
// network whose name server is gone. Needs root.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/unique_fd.hpp"

namespace quillet_test {

class SilentDns {
 public:
  // Enters the namespaces; on failure `error()` says why and nothing is
  // listening.
  SilentDns();
  SilentDns(const SilentDns&) = delete;
  SilentDns& operator=(const SilentDns&) = delete;

  // Empty once the namespaces are in place.
  const std::string& error() const { return error_; }

  // Waits until a query has arrived (it is left unanswered) and gives the
  // name the first one asks for ("host.example"); nothing when none came
  // within `limit`.
  std::optional<std::string> wait_for_query(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::string error_;
  std::filesystem::path resolv_conf_;
  quillet_lib::UniqueFd socket_;
};

}  // namespace quillet_test
