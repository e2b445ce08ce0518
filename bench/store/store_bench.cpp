// Times install_zip against `unzip -q` on one generated archive of about
// 200 MB in about 2,000 files, and reports the peak memory of each.
//
//   store_bench [work folder]     (default: a new folder under /tmp, removed at the end)
//
// Build it without sanitizers for meaningful figures.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bundle_manager/install.hpp"

// Declared for posix_spawnp in run_child, which hands this process's environment to unzip, so
// unzip sees the same PATH as the bench.
extern char** environ;

namespace bm = quillet_lib::bundle_manager;
namespace fs = std::filesystem;

namespace {

// server.js is added at index 0 on top of these, so the archive holds FILES + 1 entries, the count
// printed at the end.
constexpr int FILES = 2000;
// Each generated file is this random block padded with text lines to at least 96 + 24 = 120 KiB,
// so 2,000 files come to about 2000 × 122,880 bytes, roughly 234 MiB uncompressed.
constexpr std::size_t RANDOM_PART = 96 * 1024;  // does not compress
constexpr std::size_t TEXT_PART = 24 * 1024;    // compresses well
// Each tool runs this many times, and the smallest time of each is compared.
constexpr int ROUNDS = 3;

double mib(double bytes) {
  return bytes / (1024.0 * 1024.0);
}

// Peak resident memory in bytes, from getrusage.
double peak_rss(const rusage& usage) {
  // On Linux ru_maxrss counts kilobytes, so it is scaled to bytes here.
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// Writes the archive; runs in a child process so its buffers never count
// towards this process's peak memory.
void generate(const fs::path& path) {
  int error = 0;
  // ZIP_TRUNCATE overwrites a bundle.zip left in a reused work folder.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (za == nullptr) die("zip_open failed");
  // A fixed seed gives the same archive on every run, so figures from different runs compare.
  std::mt19937_64 rng(42);
  std::vector<std::string> contents;
  // zip_source_buffer with freep 0 neither copies nor frees the bytes, and libzip reads its
  // sources only at zip_close, so every string must stay alive and in place until then; reserving
  // up front keeps push_back from reallocating.
  contents.reserve(FILES + 1);
  contents.push_back("require('http').createServer((q, s) => s.end('ok')).listen(process.env.PORT);\n");
  for (int i = 0; i < FILES; ++i) {
    std::string data(RANDOM_PART, '\0');
    for (std::size_t k = 0; k < data.size(); k += 8) {
      const std::uint64_t r = rng();
      // The min covers a last chunk shorter than 8 bytes, which 96 KiB, a multiple of 8, never
      // produces.
      std::memcpy(data.data() + k, &r, std::min<std::size_t>(8, data.size() - k));
    }
    while (data.size() < RANDOM_PART + TEXT_PART) data += "export const line" + std::to_string(data.size()) + " = 1;\n";
    contents.push_back(std::move(data));
  }
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const std::string name =
        i == 0 ? "server.js" : "assets/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".js";
    zip_source_t* src = zip_source_buffer(za, contents[i].data(), contents[i].size(), 0);
    if (src == nullptr || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) die("zip_file_add failed");
  }
  // The sources are compressed and the archive written here, so any failure to add data surfaces
  // at this call.
  if (zip_close(za) != 0) die("zip_close failed");
}

// Runs a program and waits for it; returns its resource usage.
rusage run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The null entry ends the argument array, as the exec family requires.
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  int status = 0;
  rusage usage{};
  // wait4 returns this one child's usage, so unzip's peak is not merged with earlier children's,
  // as RUSAGE_CHILDREN would merge them.
  if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
  return usage;
}

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  bool remove_work = false;
  // A given folder is created when missing and kept afterwards.
  if (argc > 1) {
    work = argv[1];
    fs::create_directories(work);
  } else {
    std::string templ = "/tmp/store-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs the string's writable buffer.
    if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp failed");
    work = templ;
    remove_work = true;
  }
  ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);
  const fs::path archive_path = work / "bundle.zip";

  // Generating in a forked child keeps its roughly 234 MiB of strings out of this process's peak
  // memory.
  const pid_t child = fork();
  if (child < 0) die("fork failed");
  if (child == 0) {
    generate(archive_path);
    // _Exit skips the parent's atexit handlers, static destructors and stdio flushing in the child
    // copy.
    std::_Exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("generation failed");

  // unzip runs first, while this process is still small: a child started
  // with posix_spawn reports at least its parent's resident size at exec.
  std::vector<double> theirs;
  double unzip_peak = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path unzip_dir = work / "unzip";
    // Each round extracts into an empty folder, so every round does the full work.
    fs::remove_all(unzip_dir);
    rusage child_usage{};
    theirs.push_back(seconds([&] {
      child_usage = run_child({"unzip", "-q", archive_path.string(), "-d", unzip_dir.string()});
    }));
    unzip_peak = std::max(unzip_peak, peak_rss(child_usage));
    fs::remove_all(unzip_dir);
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The peak so far, taken before the archive is read into memory, is the baseline for the memory
  // figure printed last.
  const double rss_before_load = peak_rss(usage);

  // The whole archive is held in memory, because install_zip and extract_zip_secure take its
  // bytes.
  std::vector<std::uint8_t> archive(fs::file_size(archive_path));
  {
    std::ifstream in(archive_path, std::ios::binary);
    in.read(reinterpret_cast<char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
    // A short read leaves the stream failed, so a partly read archive stops the bench.
    if (!in) die("cannot read the archive");
  }
  std::uint64_t uncompressed = 0;
  {
    int error = 0;
    // The archive is reopened only to total its uncompressed sizes; entries whose stat fails are
    // skipped, and zip_discard closes without writing.
    zip_t* za = zip_open(archive_path.c_str(), ZIP_RDONLY, &error);
    if (za == nullptr) die("cannot reopen the archive");
    zip_stat_t st;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
      if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0) uncompressed += st.size;
    }
    zip_discard(za);
  }

  std::vector<double> ours, extract_only;
  for (int round = 0; round < ROUNDS; ++round) {
    // XDG_CONFIG_HOME points at work/config, so removing it gives every round the same empty
    // configuration folder.
    fs::remove_all(work / "config");
    // Every round gets its own version: 1.0.0, 1.0.1, 1.0.2.
    const std::string version = "1.0." + std::to_string(round);
    ours.push_back(seconds([&] {
      auto installed = bm::install_zip(version, archive, false, [](const bm::Progress&) {});
      if (!installed) die("install_zip: " + installed.error().text);
    }));

    const fs::path dest = work / "extract";
    fs::remove_all(dest);
    extract_only.push_back(seconds([&] {
      auto extracted = bm::extract_zip_secure(archive, dest);
      if (!extracted) die("extract_zip_secure: " + extracted.error().text);
    }));
    fs::remove_all(dest);
  }
  getrusage(RUSAGE_SELF, &usage);
  const double peak = peak_rss(usage);

  // The minimum is the run least disturbed by other load.
  const double best_ours = *std::min_element(ours.begin(), ours.end());
  const double best_extract = *std::min_element(extract_only.begin(), extract_only.end());
  const double best_theirs = *std::min_element(theirs.begin(), theirs.end());
  std::printf("archive: %.1f MiB, %d files, %.1f MiB uncompressed\n", mib(static_cast<double>(archive.size())),
              FILES + 1, mib(static_cast<double>(uncompressed)));
  std::printf("install_zip:        best %.3f s  (runs:", best_ours);
  for (double t : ours) std::printf(" %.3f", t);
  std::printf(")\nextract_zip_secure: best %.3f s  (runs:", best_extract);
  for (double t : extract_only) std::printf(" %.3f", t);
  std::printf(")\nunzip -q:           best %.3f s  (runs:", best_theirs);
  for (double t : theirs) std::printf(" %.3f", t);
  std::printf(")\n");
  std::printf(
      "peak memory: %.1f MiB (before loading the archive %.1f MiB; archive %.1f MiB; so %.1f MiB beyond "
      "the archive)\n",
      mib(peak), mib(rss_before_load), mib(static_cast<double>(archive.size())),
      mib(peak - rss_before_load - static_cast<double>(archive.size())));
  std::printf("unzip peak memory: %.1f MiB\n", mib(unzip_peak));
  // With install_zip best at 1.2 s and unzip at 1.5 s, the ratio prints as 0.80.
  std::printf("install time ratio (install_zip / unzip -q, best of %d): %.2f (goal <= 1.00)\n", ROUNDS,
              best_ours / best_theirs);

  // Only a folder this run made with mkdtemp is removed.
  if (remove_work) fs::remove_all(work);
  return 0;
}
