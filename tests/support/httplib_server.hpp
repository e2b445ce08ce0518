// Helpers for the tests' cpp-httplib servers.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "fixed_ports.hpp"
#include "test_util.hpp"

namespace quillet_test {

// Test servers on the test configuration's fixed ports bind again right after
// the previous test's server closed. Linux lets a socket bind over connections
// in TIME_WAIT only when both the old and the new socket allow address reuse,
// so every server on a fixed port marks its socket reusable.
inline void allow_rebind(httplib::Server& server) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

// Binds a server to a port of the kernel's choosing that is none of the
// fixed ports; the port, or -1.
inline int bind_to_any_port(httplib::Server& server) {
  FixedPortsGuard guard;
  return server.bind_to_any_port("127.0.0.1");
}

// Runs the loop of a server that is already bound on a thread of its own, and
// returns once the loop runs: a stop() that comes before that is lost, and
// joining the thread would then wait for ever.
inline std::thread listen_in_background(httplib::Server& server) {
  std::thread loop([&server] { server.listen_after_bind(); });
  EXPECT_TRUE(wait_until([&server] { return server.is_running(); })) << "the test server's loop never started";
  return loop;
}

}  // namespace quillet_test
