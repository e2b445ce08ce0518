// From exec to the served page's first script: the launcher against the
// anchor, in pairs within one run (launcher, anchor, launcher, anchor...).
//
//   launcher: Quillet started on an installed bundle, timed from its exec to
//             the first script of the page its local server serves.
//   anchor:   node started alone on the same server.js, polled every 5 ms until
//             its first healthy answer; then a bare GTK + WebKitGTK window
//             (bare_window, built beside this program) opening the same page,
//             timed to the same first script.
//
// The bundle is the sample bundle with one line added at the top of its page:
// a script that requests http://127.0.0.1:47311/first-script, a port this
// program listens on; the moment that connection arrives ends a round, for
// both sides alike. In the first pairs the memory of the whole process tree
// (proportional set size, launcher or window with node and the web
// processes) is read after the page has settled.
//
// The port is fixed, and the launcher's single-instance socket lives in /tmp,
// so run it in private namespaces under a display and a session bus:
//   unshare -nm sh -c 'ip link set lo up && mount -t tmpfs tmpfs /tmp &&
//     dbus-run-session -- xvfb-run -a build/bench/bench/launch/launch_bench [pairs]'
// (scripts/run-benchmarks does exactly this).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_bridge/api_bridge.hpp"
#include "api_bridge/health.hpp"
#include "api_bridge/port.hpp"
#include "bundle_manager/store.hpp"

extern char** environ;

namespace api = quillet_lib::api_bridge;
namespace bm = quillet_lib::bundle_manager;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

constexpr std::uint16_t BEACON_PORT = 47311;
// Pairs whose memory is read as well (each adds a pause of 2 s per side).
constexpr int MEMORY_PAIRS = 3;
const fs::path SAMPLE = fs::path(QUILLET_SOURCE_DIR) / "sample-bundle";

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "launch_bench: %s\n", why.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts a program with its output in `log`; the child's clock starts here.
pid_t launch(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& extra_env,
             const fs::path& log) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0]);
  return pid;
}

// The listening socket the page's first script connects to.
int beacon_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(BEACON_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    die("cannot listen on the beacon port " + std::to_string(BEACON_PORT));
  }
  return fd;
}

// Waits for the first script's request; its arrival time, or nothing after 30 s.
std::optional<Clock::time_point> await_beacon(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
  const auto arrived = Clock::now();
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn >= 0) {
    char buf[2048];
    pollfd c{conn, POLLIN, 0};
    if (::poll(&c, 1, 1000) > 0) (void)::read(conn, buf, sizeof buf);
    static constexpr char kReply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)::write(conn, kReply, sizeof kReply - 1);
    ::close(conn);
  }
  return arrived;
}

// Every live process below `root`, itself included.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// Proportional set size of the processes, in MiB.
double pss_mib(const std::vector<pid_t>& pids) {
  double kib = 0;
  for (const pid_t pid : pids) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Pss:", 0) == 0) kib += std::atof(line.c_str() + 4);
    }
  }
  return kib / 1024;
}

// Ends one side's processes and waits until every descendant of this program
// has been reaped and the server port is free again.
void end_all(const std::vector<pid_t>& roots) {
  for (const pid_t pid : roots) ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (true) {
    const pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r < 0) break;  // no children left
    if (r == 0) {
      if (Clock::now() >= deadline) {
        for (const pid_t pid : process_tree(::getpid())) {
          if (pid != ::getpid()) ::kill(pid, SIGKILL);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  while (api::port_accepts()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct Settings {
  fs::path root;
  fs::path launcher;
  fs::path bare_window;
  fs::path bundle;
  std::string version;
};

struct Round {
  double total_ms = 0;
  double healthy_ms = 0;  // anchor only: node's first healthy answer
  double pss = 0;
};

Round launcher_round(const Settings& s, int beacon, bool measure_memory) {
  const auto t0 = Clock::now();
  const pid_t pid = launch({s.launcher.string()}, s.root, {}, s.root / "launcher-output.log");
  const auto seen = await_beacon(beacon);
  if (!seen) die("the launcher's page never ran its first script; see " + (s.root / "launcher-output.log").string());
  Round r;
  r.total_ms = Ms(*seen - t0).count();
  if (measure_memory) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    r.pss = pss_mib(process_tree(pid));
  }
  end_all({pid});
  return r;
}

Round anchor_round(const Settings& s, int beacon, bool measure_memory) {
  const auto t0 = Clock::now();
  const pid_t node =
      launch({"node", (s.bundle / "server.js").string()}, s.bundle,
             {"HOSTNAME=127.0.0.1", "PORT=" + std::to_string(api::SERVER_PORT), "QUILLET_BUNDLE_VERSION=" + s.version},
             s.root / "anchor-output.log");
  const std::string health = std::string(api::SERVER_URL) + api::HEALTH_PATH;
  while (!api::health_try(health, s.version)) {
    if (Ms(Clock::now() - t0).count() > 30000) die("node never answered its health check");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto healthy = Clock::now();
  const pid_t window =
      launch({s.bare_window.string(), std::string(api::SERVER_URL) + "/"}, s.root, {}, s.root / "anchor-output.log");
  const auto seen = await_beacon(beacon);
  if (!seen) die("the bare window's page never ran its first script");
  Round r;
  r.total_ms = Ms(*seen - t0).count();
  r.healthy_ms = Ms(healthy - t0).count();
  if (measure_memory) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto pids = process_tree(window);
    pids.push_back(node);
    r.pss = pss_mib(pids);
  }
  end_all({window, node});
  return r;
}

// The sample bundle with the first-script beacon, installed as the active
// bundle of a private data directory.
Settings prepare(const fs::path& root) {
  Settings s;
  s.root = root;
  s.launcher = QUILLET_LAUNCHER;
  s.bare_window = BARE_WINDOW;
  s.version = "1.0.0";
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    const fs::path dir = root / var;
    fs::create_directories(dir);
    ::setenv(var, dir.c_str(), 1);
  }
  auto bundles = bm::bundles_root();
  if (!bundles) die(bundles.error().text);
  s.bundle = *bundles / ("v" + s.version);
  fs::copy(SAMPLE, s.bundle, fs::copy_options::recursive);
  const fs::path page = s.bundle / "public" / "index.html";
  std::string html = read_text(page);
  const auto head = html.find("<head>");
  if (head == std::string::npos) die("the sample page has no <head>");
  html.insert(head + 6, "\n  <script>new Image().src = 'http://127.0.0.1:" + std::to_string(BEACON_PORT) +
                            "/first-script';</script>");
  std::ofstream(page, std::ios::binary | std::ios::trunc) << html;
  if (auto written = bm::write_active(s.version, s.bundle); !written) die(written.error().text);
  return s;
}

void print_side(const char* name, const std::vector<Round>& rounds) {
  std::vector<double> t;
  for (const auto& r : rounds) t.push_back(r.total_ms);
  std::printf("%-40s median %7.1f ms, min %7.1f, max %7.1f\n", name, median(t), *std::min_element(t.begin(), t.end()),
              *std::max_element(t.begin(), t.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  if (::getenv("DISPLAY") == nullptr && ::getenv("WAYLAND_DISPLAY") == nullptr) die("no display; run under xvfb-run");
  if (api::port_accepts()) {
    die("port " + std::to_string(api::SERVER_PORT) + " is in use; run in a private network namespace");
  }
  if (fs::exists("/tmp/com_quillet_tanager_si.sock")) {
    die("another launcher's single-instance socket is in /tmp; run with a private /tmp");
  }
  // Children of the launcher outlive it briefly; as their reaper this
  // program can wait for all of them before the next round.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  char templ[] = "/tmp/quillet-launch-bench-XXXXXX";
  if (::mkdtemp(templ) == nullptr) die("mkdtemp failed");
  const Settings s = prepare(templ);
  Fd beacon(beacon_listener());

  // Warm-up of both sides: file caches, the web process, the data directory.
  (void)launcher_round(s, beacon.fd, false);
  (void)anchor_round(s, beacon.fd, false);

  std::vector<Round> launcher, anchor;
  std::vector<double> ratios;
  for (int i = 0; i < pairs; ++i) {
    const bool memory = i < MEMORY_PAIRS;
    launcher.push_back(launcher_round(s, beacon.fd, memory));
    anchor.push_back(anchor_round(s, beacon.fd, memory));
    ratios.push_back(launcher.back().total_ms / anchor.back().total_ms);
    std::fprintf(stderr, "pair %d: launcher %.1f ms, anchor %.1f ms (node healthy at %.1f ms)\n", i + 1,
                 launcher.back().total_ms, anchor.back().total_ms, anchor.back().healthy_ms);
  }
  std::error_code ec;
  fs::remove_all(s.root, ec);

  std::vector<double> healthy;
  for (const auto& r : anchor) healthy.push_back(r.healthy_ms);
  std::printf("\npairs: %d\n", pairs);
  print_side("launcher, exec to first script:", launcher);
  print_side("anchor (node + bare window):", anchor);
  std::printf("%-40s median %7.1f ms\n", "  of which node alone to healthy:", median(healthy));
  std::vector<double> launcher_pss, anchor_pss, memory_ratios;
  for (std::size_t i = 0; i < launcher.size() && i < MEMORY_PAIRS; ++i) {
    launcher_pss.push_back(launcher[i].pss);
    anchor_pss.push_back(anchor[i].pss);
    memory_ratios.push_back(launcher[i].pss / anchor[i].pss);
  }
  std::printf(
      "memory after ready (PSS, medians): launcher %.1f MiB, bare window + node %.1f MiB, ratio %.2f (min %.2f, max "
      "%.2f over %zu pairs) (goal <= 1.10)\n",
      median(launcher_pss), median(anchor_pss), median(memory_ratios),
      *std::min_element(memory_ratios.begin(), memory_ratios.end()),
      *std::max_element(memory_ratios.begin(), memory_ratios.end()), memory_ratios.size());
  std::printf("pair ratios: min %.2f, max %.2f\n", *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  const double ratio = median(ratios);
  std::printf("launch ratio (launcher / anchor, median of pairs): %.2f (goal <= 0.85)\n", ratio);
  return 0;
}
