// Keeps the ports that tests bind by number out of the kernel's choice.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>

#include "support/unique_fd.hpp"

namespace quillet_test {

// The local server's port and the test bundle server's port. Tests bind both
// by number, under a ctest resource lock that only orders those tests.
inline constexpr std::array<std::uint16_t, 2> FIXED_PORTS = {47291, QUILLET_TEST_BUNDLE_SERVER_PORT};

// A test server that lets the kernel choose its port can be handed a fixed
// one (both lie in the kernel's range, and bind() prefers odd ports), and the
// next test to bind that port by number then fails. While a FixedPortsGuard
// lives, this process holds a bound, never listening socket on each fixed
// port that is free; the kernel's choice skips ports that are bound. The
// guard allows address and port reuse, so it stands in the way of no
// explicit bind that allows reuse, as every bind of these ports in the tests
// and node's do; lsof, which lists listeners only, does not see it. Hold it
// just around the bind that lets the kernel choose.
class FixedPortsGuard {
 public:
  FixedPortsGuard() {
    for (std::size_t i = 0; i < FIXED_PORTS.size(); ++i) held_[i] = hold(FIXED_PORTS[i]);
  }

 private:
  // A port that is taken already needs no guard: the kernel skips it anyway.
  static quillet_lib::UniqueFd hold(std::uint16_t port) {
    quillet_lib::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return sock;
    const int yes = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) sock.reset();
    return sock;
  }

  std::array<quillet_lib::UniqueFd, FIXED_PORTS.size()> held_;
};

}  // namespace quillet_test
