// The store's side of the power-cut test (powercut.sh). Each command is one
// run of the launcher's store code on the data folder that XDG_CONFIG_HOME
// names, which the script puts on an ext4 image:
//
//   seed <resources>         writes the shipped seed bundle (1.0.0) into <resources>
//   first-start <resources>  the first start: the seed installed as active, started, the store pruned
//   update <resources>       an update: 1.0.1 installed as pending, then the next start promotes it,
//                            starts it (healthy), ends its trial and prunes
//   check <resources>        after a cut: prints what the pointers name and whether those bundles
//                            are complete, then starts as the launcher would and checks the bundle
//                            it runs answers its health check; exit 1 when anything is wrong
//   package-setup <dir>      an installed launcher package <dir>/Quillet (release 1)
//   package-update <dir>     the self-updater installs release 2 over it
//   package-check <dir>      after a cut: the package is release 1 or 2 whole; exit 1 otherwise
//
// Starting a bundle means what the launcher's local server does: node runs its
// server.js and /api/health must name the application and the bundle's
// version; here on a port of the kernel's choosing, so that the test does not
// need the launcher's fixed port.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_bridge/health.hpp"
#include "app_updater/replace.hpp"
#include "bundle_manager/install.hpp"
#include "bundle_manager/store.hpp"
#include "store_test_util.hpp"
#include "support/fixed_ports.hpp"
#include "support/tar_gz.hpp"
#include "support/test_util.hpp"
#include "support/unique_fd.hpp"

extern char** environ;

namespace bm = quillet_lib::bundle_manager;
namespace fs = std::filesystem;

namespace {

constexpr const char* SEED_VERSION = "1.0.0";
constexpr const char* UPDATE_VERSION = "1.0.1";
// Files of a bundle: server.js, version, index.html and these assets.
constexpr int ASSETS = 61;
// A generous bound for node to answer: it stands for "never", not for a speed.
constexpr auto HEALTH_LIMIT = std::chrono::seconds(20);

using Files = std::map<std::string, std::string>;

// Bytes that differ from version to version and from file to file.
std::string filler(const std::string& seed_text, std::size_t size) {
  std::uint64_t x = 1469598103934665603ULL;
  for (const char c : seed_text) x = (x ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

// The files of bundle `version`: the sample bundle's real server, so that the
// started bundle answers as the launcher expects, and 61 assets of 4 to 124 KiB.
Files bundle_files(const std::string& version) {
  Files files;
  files["server.js"] = quillet_test::read_file(fs::path(QUILLET_SOURCE_DIR) / "sample-bundle" / "server.js");
  files["version"] = version + "\n";
  files["public/index.html"] = "<!doctype html><title>Quillet " + version + "</title>\n";
  for (int i = 0; i < ASSETS; ++i) {
    const std::string name = "public/assets/" + std::to_string(i % 8) + "/asset-" + std::to_string(i) + ".bin";
    files[name] = filler(version + name, static_cast<std::size_t>(4096 + (i * 2048) % (120 * 1024)));
  }
  return files;
}

std::string bundle_zip(const std::string& version) {
  std::vector<store_test::ZipEntry> entries;
  for (const auto& [name, content] : bundle_files(version)) entries.emplace_back(name, content);
  return store_test::make_zip(entries);
}

// "complete", or what is wrong with the bundle folder: files missing, of
// the wrong size (how many empty) or with other bytes.
std::string bundle_state(const bm::Bundle& bundle) {
  const Files expected = bundle_files(bundle.version);
  int missing = 0, empty = 0, wrong = 0;
  for (const auto& [name, content] : expected) {
    const fs::path file = bundle.path / name;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
      ++missing;
      continue;
    }
    const std::string got = quillet_test::read_file(file);
    if (got == content) continue;
    if (got.empty()) {
      ++empty;
    } else {
      ++wrong;
    }
  }
  if (missing == 0 && empty == 0 && wrong == 0) return "complete";
  std::string out = "INCOMPLETE (of " + std::to_string(expected.size()) + " files";
  if (missing) out += ", " + std::to_string(missing) + " missing";
  if (empty) out += ", " + std::to_string(empty) + " empty";
  if (wrong) out += ", " + std::to_string(wrong) + " with other bytes";
  return out + ")";
}

// A port nobody listens on, of the kernel's choosing.
std::uint16_t free_port() {
  quillet_test::FixedPortsGuard guard;
  quillet_lib::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// Runs node on the bundle's server.js as the local server does and waits for
// a healthy answer naming its version; false when node ends first or the
// bound passes. Node is stopped either way.
bool starts(const bm::Bundle& bundle) {
  const std::uint16_t port = free_port();
  if (port == 0) return false;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back("HOSTNAME=127.0.0.1");
  env_text.push_back("PORT=" + std::to_string(port));
  env_text.push_back("QUILLET_BUNDLE_VERSION=" + bundle.version);
  env_text.push_back("QUILLET_HOME=" + bundle.path.string());
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string script = (bundle.path / "server.js").string();
  std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot run node: %s\n", std::strerror(rc));
    return false;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
  const auto end = std::chrono::steady_clock::now() + HEALTH_LIMIT;
  bool healthy = false;
  bool ended = false;
  while (!healthy && !ended && std::chrono::steady_clock::now() < end) {
    healthy = quillet_lib::api_bridge::health_try(url, bundle.version);
    int status = 0;
    ended = !healthy && ::waitpid(pid, &status, WNOHANG) == pid;
    if (!healthy && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return healthy;
}

// The boot's road from the bundle the store yields to the running one, in the
// boot's order: promote a pending bundle; when it starts, end its trial; when
// it does not, put both pointers back and start the current one; then prune.
std::optional<bm::Bundle> start_and_prune(const bm::Bundle& current) {
  std::optional<bm::Bundle> running;
  if (auto pending = bm::activate_pending()) {
    if (starts(*pending)) {
      bm::clear_fallback();
      running = *pending;
    } else {
      std::printf("  v%s did not start; falling back to v%s\n", pending->version.c_str(), current.version.c_str());
      if (!bm::set_pending(*pending) || !bm::set_active(current)) return std::nullopt;
      bm::clear_fallback();
    }
  }
  if (!running) {
    if (!starts(current)) return std::nullopt;
    running = current;
  }
  bm::prune_inactive(*running);
  return running;
}

int write_seed(const fs::path& resources) {
  const fs::path dir = resources / "seed-bundle";
  fs::create_directories(dir);
  quillet_test::write_file(dir / "version", std::string(SEED_VERSION) + "\n");
  quillet_test::write_file(dir / "bundle.zip", bundle_zip(SEED_VERSION));
  return 0;
}

int launch(const fs::path& resources) {
  auto current = bm::startup_bundle(resources, {});
  if (!current) {
    std::fprintf(stderr, "start-up: %s\n", current.error().text.c_str());
    return 1;
  }
  auto running = start_and_prune(*current);
  if (!running) {
    std::fprintf(stderr, "no bundle started\n");
    return 1;
  }
  std::printf("running v%s\n", running->version.c_str());
  return 0;
}

int update(const fs::path& resources) {
  const std::string archive = bundle_zip(UPDATE_VERSION);
  {
    std::lock_guard lock(bm::BUNDLE_OP);
    auto installed = bm::install_zip(UPDATE_VERSION, store_test::bytes(archive), false, {});
    if (!installed) {
      std::fprintf(stderr, "install: %s\n", installed.error().text.c_str());
      return 1;
    }
  }
  return launch(resources);
}

std::string pointer_text(const char* label, const std::optional<bm::Bundle>& bundle, bool& ok) {
  if (!bundle) return std::string(label) + " -";
  const std::string state = bundle_state(*bundle);
  ok = ok && state == "complete";
  return std::string(label) + " v" + bundle->version + " " + state;
}

int check(const fs::path& resources) {
  bool ok = true;
  std::string line = pointer_text("active.json:", bm::installed_bundle(), ok);
  line += "; " + pointer_text("pending.json:", bm::pending_bundle(), ok);
  line += "; " + pointer_text("fallback.json:", bm::fallback_bundle(), ok);
  std::vector<std::string> folders;
  if (auto root = bm::bundles_root()) {
    for (const auto& entry : fs::directory_iterator(*root)) folders.push_back(entry.path().filename().string());
  }
  std::sort(folders.begin(), folders.end());
  line += "; bundles/:";
  for (const auto& f : folders) line += " " + f;
  std::printf("%s\n", line.c_str());

  // The next start, as the launcher makes it.
  auto current = bm::startup_bundle(resources, {});
  if (!current) {
    std::printf("next start: FAILS: %s\n", current.error().text.c_str());
    return 1;
  }
  auto running = start_and_prune(*current);
  if (!running) {
    std::printf("next start: FAILS: no bundle answers its health check\n");
    return 1;
  }
  const std::string state = bundle_state(*running);
  std::printf("next start: runs v%s, healthy, %s\n", running->version.c_str(), state.c_str());
  return ok && state == "complete" ? 0 : 1;
}

// The launcher package of release `n`: its executable and some files.
Files package_files(int n) {
  Files files;
  files["Quillet"] = "#!/bin/sh\necho release " + std::to_string(n) + "\n";
  files["node"] = filler("node" + std::to_string(n), 512 * 1024);
  for (int i = 0; i < 16; ++i) {
    files["resources/part-" + std::to_string(i)] = filler(std::to_string(n) + "/" + std::to_string(i), 32 * 1024);
  }
  return files;
}

void write_package(const fs::path& dir, int n) {
  for (const auto& [name, content] : package_files(n)) {
    fs::create_directories((dir / name).parent_path());
    quillet_test::write_file(dir / name, content);
  }
  fs::permissions(dir / "Quillet", fs::perms(0755));
}

// A release archive as the self-updater downloads it: a gzip-compressed tar
// of the package folder.
std::string release_archive(int n) {
  std::vector<quillet_test::TarEntry> entries;
  for (const auto& [name, content] : package_files(n)) {
    entries.push_back({quillet_test::TarEntry::File, "Quillet/" + name, content, name == "Quillet" ? 0755 : 0644});
  }
  return quillet_test::make_tar_gz(entries);
}

int package_check(const fs::path& dir) {
  const fs::path package = dir / "Quillet";
  for (const int n : {1, 2}) {
    bool same = true;
    for (const auto& [name, content] : package_files(n)) {
      std::error_code ec;
      same = same && fs::is_regular_file(package / name, ec) && quillet_test::read_file(package / name) == content;
    }
    if (same) {
      std::printf("package: release %d complete\n", n);
      return 0;
    }
  }
  int empty = 0, files = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(package, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    ++files;
    if (it->file_size() == 0) ++empty;
  }
  std::printf("package: INCOMPLETE (%d files, %d empty)\n", files, empty);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <command> <folder>\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  const fs::path folder = argv[2];
  if (command == "seed") return write_seed(folder);
  if (command == "first-start") return launch(folder);
  if (command == "update") return update(folder);
  if (command == "check") return check(folder);
  if (command == "package-setup") {
    write_package(folder / "Quillet", 1);
    return 0;
  }
  if (command == "package-update") {
    const auto installed = quillet_lib::app_updater::install_package(
        release_archive(2), folder / "Quillet", "Quillet",
        [](const std::string&) { return quillet_lib::Status(quillet_lib::err("no administrator rights here")); });
    if (!installed) {
      std::fprintf(stderr, "install: %s\n", installed.error().text.c_str());
      return 1;
    }
    return 0;
  }
  if (command == "package-check") return package_check(folder);
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
