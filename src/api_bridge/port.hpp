// Freeing the server port from processes that still listen on it.
#pragma once

#include "support/result.hpp"

namespace quillet_lib::api_bridge {

// Asks every listener that lsof reports to stop (SIGTERM, then SIGKILL), then
// probes the port. Fails when something still accepts connections on it, and
// at once when the calling thread is asked to stop (support/stop.hpp) while it
// waits for the listeners to go. When a first probe does not connect, the
// port is free and lsof is not run.
Status free_port();

// True when a TCP connection to 127.0.0.1 on the server port succeeds within
// 300 ms.
bool port_accepts();

}  // namespace quillet_lib::api_bridge
