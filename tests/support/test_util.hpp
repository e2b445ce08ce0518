// Small helpers shared by the test programs.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet_test {

// A fresh folder under the test process's private root, removed at scope end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The test process's HOME (set by the test main).
std::filesystem::path home();

std::string read_file(const std::filesystem::path& path);

// Whether something accepts connections on 127.0.0.1:`port` (the local
// server's port, 47291, unless said otherwise).
bool port_accepts(unsigned port = 47291);
void write_file(const std::filesystem::path& path, std::string_view bytes);

struct CommandResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program (looked up on PATH) with arguments, optional extra environment
// and working folder, and waits for it.
CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          const std::optional<std::filesystem::path>& cwd = std::nullopt);

// Waits until `pred` holds, checking every 10 ms, at most `limit`.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quillet_test

#include <thread>

template <class Pred>
bool quillet_test::wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

namespace quillet_test {

// A child process that runs while the test needs it: its standard output is
// read line by line; it is killed and reaped at scope end.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // The next line of standard output (without the newline), or nothing when
  // the output ends or `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace quillet_test

namespace quillet_test {

// An X server on a free display for this test process only; it ends with the
// test process even when that is killed.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  // ":N", or empty when no server could be started.
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

// A bundle archive with its SHA-256 and Ed25519 signature (hexadecimal), made
// by the openssl tool with the test build's bundle key.
struct SignedArchive {
  std::string bytes;
  std::string sha256;
  std::string signature;
};
SignedArchive sign_archive(const std::string& archive);

}  // namespace quillet_test
