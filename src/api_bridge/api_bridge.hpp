// The local server: the chosen bundle's server.js run by the Node.js runtime
// on 127.0.0.1:47291, started and watched until it reports itself healthy,
// and stopped by closing its standard input.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_bridge/child_process.hpp"
#include "api_bridge/health.hpp"
#include "bundle_manager/store.hpp"
#include "support/result.hpp"

namespace quillet_lib::api_bridge {

inline constexpr const char* TARGET = "quillet_lib::api_bridge";

inline constexpr const char* SERVER_HOST = "127.0.0.1";
inline constexpr std::uint16_t SERVER_PORT = 47291;
inline constexpr const char* SERVER_URL = "http://127.0.0.1:47291";
inline constexpr const char* HEALTH_PATH = "/api/health";

inline constexpr std::chrono::seconds STARTUP_DEADLINE{30};
inline constexpr std::chrono::milliseconds HEALTH_TIMEOUT{800};
inline constexpr std::chrono::milliseconds HEALTH_PAUSE{150};
inline constexpr std::chrono::seconds FREE_PORT_STAGE{3};
inline constexpr std::chrono::milliseconds FREE_PORT_POLL{100};
inline constexpr std::chrono::milliseconds PORT_PROBE_TIMEOUT{300};
inline constexpr std::chrono::milliseconds STOP_GRACE{1500};
inline constexpr std::chrono::milliseconds STOP_POLL{50};
inline constexpr std::size_t LOG_TAIL_LINES = 12;

// The failure of a start on a thread that is asked to stop (the program is
// ending): no server is left running, and none is started after the request.
inline constexpr const char* START_CUT_SHORT = "the server's start was cut short: Quillet is quitting";

// Ends the server as soon as its standard input ends or fails, then loads
// the bundle's server.js (the first argument after the script).
inline constexpr std::string_view WRAPPER_SCRIPT =
    "process.stdin.on('end',()=>process.exit(0));process.stdin.on('error',()=>process.exit(0));"
    "process.stdin.resume();require(process.argv[1]);";

// The running server, if any. The lock is held only to read, replace or take
// out the handle, never while waiting. `taken` is notified whenever `stop`
// takes a handle out, so that a start waiting for its server's health ends at
// once when another thread has stopped that server.
struct ServerSlot {
  std::mutex mutex;
  std::condition_variable_any taken;
  std::optional<ChildProcess> process;
};
extern ServerSlot SERVER;

// Starts the bundle's server and waits until it is healthy. On failure no
// process started here is left running and SERVER is empty. The wait for
// health also ends, as if its deadline had passed, when another thread stops
// the server. On a thread that is asked to stop (support/stop.hpp) the start
// fails with START_CUT_SHORT: before it frees the port, before it spawns the
// server, and in its waits.
Status start(const bundle_manager::Bundle& bundle);

// `start` with another deadline for the health wait (tests use short ones);
// the failure text then names that deadline in whole seconds.
namespace server_detail {
Status start_within(const bundle_manager::Bundle& bundle, std::chrono::milliseconds deadline);
}  // namespace server_detail

// Ends the running server, if any: closes its input, waits up to 1.5 s, then
// kills it; on a thread that is asked to stop, the wait ends at once. Never
// fails; safe from any thread and when nothing runs.
void stop();

// Process ids that lsof reports listening on the server port, without ours.
std::vector<std::int32_t> port_listeners();

// The process ids in lsof's terse output, in its order, without `own_pid`.
std::vector<std::int32_t> parse_listeners(std::string_view output, std::int32_t own_pid);

// The Node.js runtime to start: beside the executable (copied out first when
// it lies inside an application package), else the bare name `node`.
Result<std::filesystem::path> node_for_spawn();

// node_for_spawn for a given executable path (absent when unknown).
Result<std::filesystem::path> node_for_executable(const std::optional<std::filesystem::path>& executable);

// The server's PATH: the runtime's folder before the launcher's PATH.
std::string server_path(const std::filesystem::path& runtime);

// The last lines of the server log for an error text, with the log's path.
std::string log_tail(const std::filesystem::path& log);

}  // namespace quillet_lib::api_bridge
