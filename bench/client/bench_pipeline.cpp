// The update pipeline on a 193 MiB bundle of 2,001 files served over
// loopback: download with the SHA-256 taken as the body arrives, the
// signature check, then install_zip into a private store; against
//   sh -c 'curl -s -o bundle.zip URL && sha256sum bundle.zip && unzip -q bundle.zip'
// in an empty folder on the same disk, in pairs within one run. Each side's
// output is deleted between rounds, untimed.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <openssl/evp.h>

#include "bench_common.hpp"
#include "bundle_manager/acquire.hpp"
#include "bundle_manager/install.hpp"
#include "bundle_manager/store.hpp"
#include "crypto/verify.hpp"
#include "raw_server.hpp"

namespace bm = quillet_lib::bundle_manager;
namespace fs = std::filesystem;

namespace {

// 2,000 files of about 100 KB, three quarters incompressible and one
// quarter text, plus server.js: a zip of about 193 MiB.
constexpr const char* MAKE_BUNDLE = R"(
import random, sys, zipfile
rng = random.Random(14)
words = [bytes(rng.choice(b'abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9))) for _ in range(4000)]
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('server.js', "require('http').createServer((q, s) => s.end('ok')).listen(process.env.PORT);\n")
    for i in range(2000):
        text = b' '.join(rng.choice(words) for _ in range(4400))[:25600]
        z.writestr('public/assets/%02d/file-%04d.bin' % (i % 50, i), rng.randbytes(85500) + text)
)";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char templ[] = "/var/tmp/quillet-bench-pipeline-XXXXXX";
  if (!mkdtemp(templ)) return 1;
  const fs::path dir(templ);
  const auto zip = dir / "bundle.zip", key = dir / "key.pem", sig = dir / "sig", pub = dir / "pub.der";
  const auto theirs_dir = dir / "theirs";
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

  if (!bench::run({"python3", "-c", MAKE_BUNDLE, zip.string()}) ||
      !bench::run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}) ||
      !bench::run({"openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out", pub.string()}) ||
      !bench::run({"openssl", "pkeyutl", "-sign", "-inkey", key.string(), "-rawin", "-in", zip.string(), "-out",
                   sig.string()})) {
    return 1;
  }
  const std::string archive = bench::read_all(zip);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(archive.data(), archive.size(), md, &md_len, EVP_sha256(), nullptr);

  quillet_test::RawServer server([&archive](quillet_test::Connection& conn) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive.size()) + "\r\nConnection: close\r\n\r\n");
    conn.send(archive);
  });
  bm::OtaManifest manifest;
  manifest.url = server.url("/bundle.zip");
  manifest.sha256 = bench::hex(std::string(reinterpret_cast<char*>(md), md_len));
  manifest.signature = bench::hex(bench::read_all(sig));
  manifest.size = archive.size();
  const std::string key_hex = bench::hex(bench::read_all(pub)).substr(24);  // the DER prefix is 12 bytes
  const std::string theirs_cmd =
      "curl -s -o bundle.zip '" + manifest.url + "' && sha256sum bundle.zip && unzip -q bundle.zip";

  bench::Pairs pairs;
  for (int i = 0; i < rounds; ++i) {
    manifest.version = "1.0." + std::to_string(i + 1);
    const auto start = std::chrono::steady_clock::now();
    {
      auto bytes = bm::acquire_detail::download_verified_with(manifest, bm::ignore_progress,
                                                              bm::client_detail::product_timing(), key_hex);
      if (!bytes) {
        std::fprintf(stderr, "download failed: %s\n", bytes.error().text.c_str());
        return 1;
      }
      const bm::ArchiveBytes view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
      if (auto installed = bm::install_zip(manifest.version, view, false, bm::ignore_progress); !installed) {
        std::fprintf(stderr, "install failed: %s\n", installed.error().text.c_str());
        return 1;
      }
    }
    const double ours = bench::seconds_since(start);
    fs::remove_all(dir / "config");

    fs::create_directories(theirs_dir);
    const double theirs = bench::time_command({"sh", "-c", theirs_cmd}, theirs_dir.c_str());
    fs::remove_all(theirs_dir);
    if (theirs < 0) return 1;
    pairs.add(ours, theirs);
  }
  // Where our time goes: each step once more on its own, the download
  // without the hash, the checks on the bytes in memory.
  std::vector<double> download, verify, install;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto bytes = bm::download_bytes(manifest.url, manifest.size, nullptr);
    download.push_back(bench::seconds_since(start));
    if (!bytes) return 1;
    start = std::chrono::steady_clock::now();
    if (!quillet_lib::crypto::verify_bundle(key_hex, *bytes, manifest.sha256, manifest.signature)) return 1;
    verify.push_back(bench::seconds_since(start));
    start = std::chrono::steady_clock::now();
    const bm::ArchiveBytes view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    if (!bm::install_zip("2.0." + std::to_string(i), view, false, bm::ignore_progress)) return 1;
    install.push_back(bench::seconds_since(start));
    fs::remove_all(dir / "config");
  }
  fs::remove_all(dir);

  std::printf("reference, each step alone (median of 3): download %.3f s, verify %.3f s, install %.3f s\n",
              bench::median(download), bench::median(verify), bench::median(install));
  std::printf("%.0f MiB bundle of 2,001 files over loopback, %d pairs\n",
              static_cast<double>(archive.size()) / (1024 * 1024), rounds);
  pairs.print("download + verify + install_zip:", "curl -o && sha256sum && unzip -q:",
              "update pipeline, time ratio (ours / the tools)", "<= 0.50");
  return 0;
}
