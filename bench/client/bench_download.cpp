// download_bytes of a 512 MiB body from a loopback server, against
// `curl -s -o /dev/null` on the same URL.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "bench_common.hpp"
#include "bundle_manager/client.hpp"
#include "raw_server.hpp"

int main() {
  constexpr std::uint64_t kSize = 512ull * 1024 * 1024;
  constexpr int kRounds = 5;
  quillet_test::RawServer server([](quillet_test::Connection& conn) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\nConnection: close\r\n\r\n");
    conn.stream_pattern(kSize);
  });
  const std::string url = server.url("/bundle.zip");

  // For reference: curl keeping the bytes in memory too (a tmpfs file), as
  // download_bytes must, instead of discarding them.
  const std::string shm_file = "/dev/shm/quillet-bench-download-" + std::to_string(::getpid());
  double ours = 1e9, theirs = 1e9, kept = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = quillet_lib::bundle_manager::download_bytes(url, std::nullopt, nullptr);
    const double t = bench::seconds_since(start);
    if (!r || r->size() != kSize) {
      std::fprintf(stderr, "download failed: %s\n", r ? "short body" : r.error().c_str());
      return 1;
    }
    ours = std::min(ours, t);
    theirs = std::min(theirs, bench::time_command({"curl", "-s", "-o", "/dev/null", url}));
    kept = std::min(kept, bench::time_command({"curl", "-s", "-o", shm_file, url}));
    ::unlink(shm_file.c_str());
  }
  const double mib = static_cast<double>(kSize) / (1024 * 1024);
  std::printf("download_bytes: %.3f s (%.0f MiB/s)\n", ours, mib / ours);
  std::printf("curl -s -o /dev/null: %.3f s (%.0f MiB/s)\n", theirs, mib / theirs);
  std::printf("throughput ratio (download_bytes / curl): %.2f (goal >= 0.9), best of %d\n", theirs / ours, kRounds);
  std::printf("reference: curl -s -o /dev/shm/...: %.3f s (%.0f MiB/s), ratio %.2f\n", kept, mib / kept, kept / ours);
  return 0;
}
