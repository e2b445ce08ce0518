#include "support/silent_dns.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/test_util.hpp"

namespace quillet_test {
namespace {

// Must be called right after the failing call, before anything else can overwrite errno.
std::string failed(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A new network namespace starts with its loopback interface down.
std::string bring_up_loopback() {
  const quillet_lib::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return failed("socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) return failed("SIOCGIFFLAGS lo");
  // Reads the current flags first and ORs in IFF_UP, so the other flags are kept.
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &req) != 0) return failed("SIOCSIFFLAGS lo");
  return {};
}

}  // namespace

SilentDns::SilentDns() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    error_ = failed("unshare (the test needs root)");
    return;
  }
  // Nothing mounted here may reach the namespace the test was started in.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error_ = failed("making / private");
    return;
  }
  // bring_up_loopback returns an empty string on success, so a non-empty error_ stops the
  // constructor here.
  if (error_ = bring_up_loopback(); !error_.empty()) return;

  socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket_.valid()) {
    error_ = failed("socket");
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  ::inet_pton(AF_INET, "127.0.0.53", &addr.sin_addr);
  // Runs only after loopback is up in this new namespace, where the socket lives.
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = failed("bind 127.0.0.53:53");
    return;
  }

  // The file lives as long as the process: the mount keeps using it.
  resolv_conf_ = home() / "silent-resolv.conf";
  write_file(resolv_conf_, "nameserver 127.0.0.53\n");
  // Because / was made private, this bind mount is seen only inside the new mount namespace.
  if (::mount(resolv_conf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    error_ = failed("bind-mounting /etc/resolv.conf");
  }
}

std::optional<std::string> SilentDns::wait_for_query(std::chrono::milliseconds limit) const {
  pollfd p{socket_.get(), POLLIN, 0};
  // Returns nothing on timeout or on a poll error.
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  unsigned char packet[512];
  // MSG_PEEK leaves the datagram queued, so a later call sees the same query again; no reply is
  // ever sent.
  const ssize_t n = ::recv(socket_.get(), packet, sizeof packet, MSG_PEEK);
  // The question follows the 12-byte header: labels, each after its length.
  std::string name;
  // Example: the bytes 4 h o s t 7 e x a m p l e 0 give "host.example"; at moves ahead by each
  // label's length plus one, and a zero length ends the name.
  for (ssize_t at = 12; at < n && packet[at] != 0; at += packet[at] + 1) {
    if (!name.empty()) name += '.';
    // The min clamps a label to the bytes actually received.
    name.append(reinterpret_cast<const char*>(packet) + at + 1,
                std::min<std::size_t>(packet[at], static_cast<std::size_t>(n - at - 1)));
  }
  return name;
}

}  // namespace quillet_test
