// Test servers on the test configuration's fixed ports bind again right after
// the previous test's server closed. Linux lets a socket bind over connections
// in TIME_WAIT only when both the old and the new socket allow address reuse,
// so every server on a fixed port marks its socket reusable.
#pragma once

#include <httplib.h>
#include <sys/socket.h>

namespace quillet_test {

inline void allow_rebind(httplib::Server& server) {
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

}  // namespace quillet_test
