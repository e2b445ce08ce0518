// Timing, statistics and child-process helpers of the benchmarks.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a program (a shell command line when argv is {"sh", "-c", ...}) with
// standard output sent to /dev/null and returns its wall time, or -1 when it
// could not run or failed.
inline double time_command(const std::vector<std::string>& argv, const char* cwd = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (cwd != nullptr) posix_spawn_file_actions_addchdir_np(&actions, cwd);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double t = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0]);
    return -1;
  }
  return t;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Paired rounds of two sides, ours and theirs, timed alternately in one run.
struct Pairs {
  std::vector<double> ours, theirs;

  void add(double o, double t) {
    ours.push_back(o);
    theirs.push_back(t);
  }
  std::vector<double> ratios() const {
    std::vector<double> r;
    for (std::size_t i = 0; i < ours.size(); ++i) r.push_back(ours[i] / theirs[i]);
    return r;
  }
  static void line(const char* name, const std::vector<double>& v) {
    std::printf("%-44s median %8.3f s, min %8.3f, max %8.3f\n", name, median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  }
  // Both sides, then the ratio of ours to theirs (time over time, median of
  // the pairs, with its spread) and the goal, as the last line.
  void print(const char* ours_name, const char* theirs_name, const char* ratio_name, const char* goal) const {
    line(ours_name, ours);
    line(theirs_name, theirs);
    const auto r = ratios();
    std::printf("%s: %.2f (min %.2f, max %.2f over %zu pairs) (goal %s)\n", ratio_name, median(r),
                *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()), r.size(), goal);
  }
};

// Lower-case hexadecimal of raw bytes.
inline std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a command to its end; false when it could not start or failed.
inline bool run(const std::vector<std::string>& argv) {
  return time_command(argv) >= 0;
}

}  // namespace bench
