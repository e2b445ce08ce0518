// Measures what start() adds to the server's own start-up: in alternating
// rounds, start() on the sample bundle until it returns healthy, and node
// started directly on the same server.js with its health polled every 10 ms.
// Also measures stop() on the running sample bundle.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api_bridge/api_bridge.hpp"
#include "api_bridge/port.hpp"

namespace api = quillet_lib::api_bridge;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

extern char** environ;

namespace {

const std::string VERSION = "1.0.0";
const fs::path SAMPLE = fs::path(QUILLET_SOURCE_DIR) / "sample-bundle";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void wait_port_free() {
  while (api::port_accepts()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

double launcher_start(std::vector<double>& stops) {
  const auto t0 = Clock::now();
  auto started = api::start(quillet_lib::bundle_manager::Bundle{VERSION, SAMPLE});
  const auto t1 = Clock::now();
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    std::exit(1);
  }
  api::stop();
  stops.push_back(Ms(Clock::now() - t1).count());
  wait_port_free();
  return Ms(t1 - t0).count();
}

double direct_start() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("HOSTNAME=127.0.0.1");
  env.push_back("PORT=47291");
  env.push_back("QUILLET_BUNDLE_VERSION=" + VERSION);
  api::SpawnOptions options;
  options.program = "node";
  options.args = {(SAMPLE / "server.js").string()};
  options.cwd = SAMPLE;
  options.env = env;
  options.stdin_pipe = true;
  const auto t0 = Clock::now();
  auto child = api::spawn(options);
  if (!child) {
    std::fprintf(stderr, "spawn failed: %s\n", child.error().c_str());
    std::exit(1);
  }
  const std::string url = std::string(api::SERVER_URL) + api::HEALTH_PATH;
  while (!api::health_try(url, VERSION)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double took = Ms(Clock::now() - t0).count();
  ::kill(child->pid(), SIGTERM);
  child->wait();
  wait_port_free();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  // A private data folder, so the server log does not land in the user's.
  char root[] = "/tmp/quillet-bench-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::setenv("XDG_CONFIG_HOME", root, 1);
  if (api::port_accepts()) {
    std::fprintf(stderr, "port %u is in use; stop whatever holds it first\n", api::SERVER_PORT);
    return 1;
  }

  std::vector<double> launcher, direct, stops;
  launcher_start(stops);  // warm-up: file caches, lsof, node
  direct_start();
  stops.clear();
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      launcher.push_back(launcher_start(stops));
      direct.push_back(direct_start());
    } else {
      direct.push_back(direct_start());
      launcher.push_back(launcher_start(stops));
    }
  }
  // The share of start() spent making sure the port is free: one lsof run and
  // the refused probe, when nothing holds the port.
  std::vector<double> frees;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    (void)api::port_listeners();
    (void)api::port_accepts();
    frees.push_back(Ms(Clock::now() - t0).count());
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  const double l = median(launcher), d = median(direct);
  std::printf("\nrounds: %d\n", rounds);
  std::printf("start() to healthy, median:                %8.1f ms\n", l);
  std::printf("node directly, health every 10 ms, median: %8.1f ms\n", d);
  std::printf("difference:                                %8.1f ms (goal <= 160 ms)\n", l - d);
  std::printf("  of which lsof + port probe, median:      %8.1f ms\n", median(frees));
  std::printf("stop(), median:                            %8.1f ms (goal < 100 ms), max %.1f ms\n", median(stops),
              *std::max_element(stops.begin(), stops.end()));
  return 0;
}
