// Bundle verification of a 1 GiB archive against `openssl dgst -sha256` plus
// `openssl dgst -sha512` on the same file (an Ed25519 check hashes the
// archive with SHA-512), in pairs within one run:
//   from a file: map_whole_file + verify_bundle, the seed bundle's
//                way of loading an archive, against the two openssl runs;
//   in memory:   verify_bundle alone, for reference.
// The file lies in /var/tmp and stays in the page cache for both sides.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <openssl/evp.h>

#include "bench_common.hpp"
#include "crypto/verify.hpp"
#include "support/file_io.hpp"

namespace {}  // namespace

int main(int argc, char** argv) {
  constexpr std::size_t kSize = 1024ull * 1024 * 1024;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char templ[] = "/var/tmp/quillet-bench-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const std::filesystem::path dir(templ);
  const auto file = dir / "archive", key = dir / "key.pem", sig = dir / "sig", pub = dir / "pub.der";

  std::string sha_hex;
  {
    std::string archive(kSize, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < kSize; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::copy_n(reinterpret_cast<const char*>(&x), 8, archive.data() + i);
    }
    std::ofstream(file, std::ios::binary).write(archive.data(), static_cast<std::streamsize>(archive.size()));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    EVP_Digest(archive.data(), archive.size(), md, &md_len, EVP_sha256(), nullptr);
    sha_hex = bench::hex(std::string(reinterpret_cast<char*>(md), md_len));
  }
  if (!bench::run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}) ||
      !bench::run({"openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out", pub.string()}) ||
      !bench::run({"openssl", "pkeyutl", "-sign", "-inkey", key.string(), "-rawin", "-in", file.string(), "-out",
                   sig.string()})) {
    return 1;
  }
  const std::string key_hex = bench::hex(bench::read_all(pub)).substr(24);  // the DER prefix is 12 bytes
  const std::string sig_hex = bench::hex(bench::read_all(sig));
  const auto openssl = [&] {
    const double a = bench::time_command({"openssl", "dgst", "-sha256", file.string()});
    const double b = bench::time_command({"openssl", "dgst", "-sha512", file.string()});
    return a < 0 || b < 0 ? -1.0 : a + b;
  };

  bench::Pairs from_file, in_memory;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    {
      auto mapped = quillet_lib::map_whole_file(file);
      if (!mapped) {
        std::fprintf(stderr, "map failed: %s\n", mapped.error().text.c_str());
        return 1;
      }
      if (auto r = quillet_lib::crypto::verify_bundle(key_hex, mapped->bytes(), sha_hex, sig_hex); !r) {
        std::fprintf(stderr, "verify failed: %s\n", r.error().text.c_str());
        return 1;
      }
    }
    const double ours = bench::seconds_since(start);
    const double theirs = openssl();
    if (theirs < 0) return 1;
    from_file.add(ours, theirs);
  }
  {
    auto loaded = quillet_lib::read_whole_file(file);
    if (!loaded) return 1;
    for (int i = 0; i < rounds; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (auto r = quillet_lib::crypto::verify_bundle(key_hex, *loaded, sha_hex, sig_hex); !r) return 1;
      const double ours = bench::seconds_since(start);
      in_memory.add(ours, openssl());
    }
  }
  std::filesystem::remove_all(dir);

  std::printf("1 GiB archive, %d pairs each\n", rounds);
  std::printf("reference, the archive already in memory:\n");
  in_memory.print("  verify_bundle:", "  openssl dgst -sha256 + -sha512:", "  in-memory time ratio", "none");
  std::printf("from a file:\n");
  from_file.print("map_whole_file + verify_bundle:", "openssl dgst -sha256 + -sha512:",
                  "verification from a file, time ratio (ours / openssl)", "<= 1.00");
  return 0;
}
