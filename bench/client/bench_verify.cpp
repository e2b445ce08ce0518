// verify_bundle over 1 GiB, against `openssl dgst -sha256` plus
// `openssl dgst -sha512` on the same bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <openssl/evp.h>

#include "bench_common.hpp"
#include "crypto/verify.hpp"

namespace {

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool run(const std::vector<std::string>& argv) {
  return bench::time_command(argv) >= 0;
}

}  // namespace

int main() {
  constexpr std::size_t kSize = 1024ull * 1024 * 1024;
  constexpr int kRounds = 3;
  char templ[] = "/tmp/quillet-bench-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const std::filesystem::path dir(templ);
  const auto file = dir / "archive", key = dir / "key.pem", sig = dir / "sig", pub = dir / "pub.der";

  std::string archive(kSize, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < kSize; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::copy_n(reinterpret_cast<const char*>(&x), 8, archive.data() + i);
  }
  std::ofstream(file, std::ios::binary).write(archive.data(), static_cast<std::streamsize>(archive.size()));
  if (!run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}) ||
      !run({"openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out", pub.string()}) ||
      !run({"openssl", "pkeyutl", "-sign", "-inkey", key.string(), "-rawin", "-in", file.string(), "-out",
            sig.string()})) {
    return 1;
  }
  const std::string key_hex = hex(read_all(pub)).substr(24);  // the DER prefix is 12 bytes
  const std::string sig_hex = hex(read_all(sig));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(archive.data(), archive.size(), md, &md_len, EVP_sha256(), nullptr);
  const std::string sha_hex = hex(std::string(reinterpret_cast<char*>(md), md_len));

  double ours = 1e9, sha256 = 1e9, sha512 = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = quillet_lib::crypto::verify_bundle(key_hex, archive, sha_hex, sig_hex);
    const double t = bench::seconds_since(start);
    if (!r) {
      std::fprintf(stderr, "verify failed: %s\n", r.error().c_str());
      return 1;
    }
    ours = std::min(ours, t);
    sha256 = std::min(sha256, bench::time_command({"openssl", "dgst", "-sha256", file.string()}));
    sha512 = std::min(sha512, bench::time_command({"openssl", "dgst", "-sha512", file.string()}));
  }
  std::filesystem::remove_all(dir);
  std::printf("verify_bundle: %.3f s\n", ours);
  std::printf("openssl dgst -sha256: %.3f s, openssl dgst -sha512: %.3f s, together %.3f s\n", sha256, sha512,
              sha256 + sha512);
  std::printf("throughput ratio (verify_bundle / openssl): %.2f (goal >= 0.9), best of %d\n", (sha256 + sha512) / ours,
              kRounds);
  return 0;
}
