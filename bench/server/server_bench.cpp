// Measures stop() on the running sample bundle: start() until healthy
// (untimed), then stop() until the process has ended. How long start-up
// takes is measured by bench/launch, against node and a bare window.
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

namespace {

const fs::path SAMPLE = fs::path(QUILLET_SOURCE_DIR) / "sample-bundle";

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // A private data folder, so the server log does not land in the user's.
  char root[] = "/tmp/quillet-bench-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::setenv("XDG_CONFIG_HOME", root, 1);
  if (api::port_accepts()) {
    std::fprintf(stderr, "port %u is in use; stop whatever holds it first\n", api::SERVER_PORT);
    return 1;
  }
  std::vector<double> stops;
  for (int i = 0; i < rounds; ++i) {
    if (auto started = api::start(quillet_lib::bundle_manager::Bundle{"1.0.0", SAMPLE}); !started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().text.c_str());
      return 1;
    }
    const auto t0 = Clock::now();
    api::stop();
    stops.push_back(Ms(Clock::now() - t0).count());
    while (api::port_accepts()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("rounds: %d, max %.1f ms\n", rounds, *std::max_element(stops.begin(), stops.end()));
  std::printf("stop(), median: %.1f ms (goal < 100 ms)\n", median(stops));
  return 0;
}
