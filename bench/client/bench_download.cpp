// download_bytes of a 512 MiB body from a loopback server, against curl
// keeping the same bytes in memory: written to a file on tmpfs (/dev/shm),
// as download_bytes keeps them in its buffer. curl writing to /dev/null
// would skip the work of keeping them and is shown for reference only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "bench_common.hpp"
#include "bundle_manager/client.hpp"
#include "raw_server.hpp"

int main(int argc, char** argv) {
  constexpr std::uint64_t kSize = 512ull * 1024 * 1024;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  quillet_test::RawServer server([](quillet_test::Connection& conn) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\nConnection: close\r\n\r\n");
    conn.stream_pattern(kSize);
  });
  const std::string url = server.url("/bundle.zip");
  const std::string shm_file = "/dev/shm/quillet-bench-download-" + std::to_string(::getpid());

  bench::Pairs pairs;
  std::vector<double> discarded;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    double ours = 0;
    {
      auto r = quillet_lib::bundle_manager::download_bytes(url, std::nullopt, nullptr);
      ours = bench::seconds_since(start);
      if (!r || r->size() != kSize) {
        std::fprintf(stderr, "download failed: %s\n", r ? "short body" : r.error().text.c_str());
        return 1;
      }
    }
    const double kept = bench::time_command({"curl", "-s", "-o", shm_file, url});
    ::unlink(shm_file.c_str());
    if (kept < 0) return 1;
    pairs.add(ours, kept);
    discarded.push_back(bench::time_command({"curl", "-s", "-o", "/dev/null", url}));
  }
  const double mib = static_cast<double>(kSize) / (1024 * 1024);
  std::printf("512 MiB over loopback, %d pairs (%.0f MiB/s for us, median)\n", rounds, mib / bench::median(pairs.ours));
  bench::Pairs::line("reference: curl -o /dev/null (bytes dropped):", discarded);
  pairs.print("download_bytes (into memory):", "curl -o /dev/shm/... (into memory):",
              "download time ratio (download_bytes / curl into memory)", "<= 1.11, at least 0.9x curl's throughput");
  return 0;
}
