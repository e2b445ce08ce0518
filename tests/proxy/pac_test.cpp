// The desktop's automatic proxy setting: GNOME's, with a proxy
// auto-configuration script that GLib's PAC runner fetches and runs, on a
// D-Bus session bus of the test's own. GLib reads the setting once per
// process, and each case runs in a process of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bundle_manager/client.hpp"
#include "proxy_env.hpp"
#include "raw_server.hpp"
#include "support/http.hpp"
#include "support/proxy.hpp"
#include "support/test_util.hpp"
#include "support/unique_fd.hpp"

namespace cd = quillet_lib::bundle_manager::client_detail;
namespace http = quillet_lib::http;
using Clock = std::chrono::steady_clock;

namespace {

// A session bus for this process, where GLib's PAC runner is started on
// demand; ended with the test.
class SessionBus {
 public:
  SessionBus() {
    const auto run =
        quillet_test::run_command({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"});
    const auto newline = run.out.find('\n');
    if (run.exit_code != 0 || newline == std::string::npos) {
      ADD_FAILURE() << "no session bus: " << run.err;
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", run.out.substr(0, newline).c_str(), 1);
    pid_ = std::stoi(run.out.substr(newline + 1));
  }
  ~SessionBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

 private:
  pid_t pid_ = -1;
};

// GNOME's automatic proxy setting with the script at `pac_url`, and an empty
// ignore list so that loopback addresses ask the script too. Before anything
// in this process asks GIO for its settings or resolver.
void set_automatic_proxy(const std::string& pac_url) {
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  quillet_test::write_file(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "glib-2.0/settings/keyfile",
                           "[system/proxy]\nmode='auto'\nautoconfig-url='" + pac_url + "'\nignore-hosts=@as []\n");
}

// Binds `fd` to a free port on 127.0.0.1; the address it got, or none.
std::optional<sockaddr_in> bind_loopback(const quillet_lib::UniqueFd& fd) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::nullopt;
  }
  return address;
}

// A port on 127.0.0.1 that refuses connections: bound, so that no other
// server of the test gets it, but never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto address = bind_loopback(fd_);
    if (!address) {
      ADD_FAILURE() << "no port to refuse on";
      return;
    }
    port_ = ntohs(address->sin_port);
  }
  int port() const { return port_; }

 private:
  quillet_lib::UniqueFd fd_;
  int port_ = 0;
};

// A port on 127.0.0.1 that never answers a connection, as a filtered proxy
// seen from outside its network: it listens with no room in its accept queue,
// and a connection that is never accepted keeps the queue full, so the kernel
// drops every further SYN.
class SilentPort {
 public:
  SilentPort() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto address = bind_loopback(listener_);
    if (!address || ::listen(listener_.get(), 0) != 0) {
      ADD_FAILURE() << "no port to keep silent on";
      return;
    }
    port_ = ntohs(address->sin_port);
    // Connections until one is left waiting: from then on the queue is full.
    for (int i = 0; i < 8; ++i) {
      quillet_lib::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(filler.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0 &&
          errno != EINPROGRESS) {
        ADD_FAILURE() << "no connection to fill the queue with";
        return;
      }
      pollfd p{filler.get(), POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) return;
      fillers_.push_back(std::move(filler));
    }
    ADD_FAILURE() << "the port kept accepting connections";
  }
  int port() const { return port_; }

 private:
  quillet_lib::UniqueFd listener_;
  std::vector<quillet_lib::UniqueFd> fillers_;
  int port_ = 0;
};

const std::string MANIFEST_JSON =
    R"({"version":"1.4.2","url":"https://cdn.example/b.zip","sha256":"ab12","signature":"cd34"})";

// A proxy that never answers the connection gives way to the next route
// within its share of the time: the manifest reaches DIRECT within its 2.5 s,
// and a download does not spend its whole connection bound on the dead proxy.
// Alone, it fails the request within the time-out, and the failure names it.
TEST(PacProxy, AProxyThatNeverAnswersGivesWayToTheNextRoute) {
  SessionBus bus;
  const SilentPort silent;
  const std::string dead = "127.0.0.1:" + std::to_string(silent.port());
  const std::string script =
      "function FindProxyForURL(url, host) {\n"
      "  if (url.indexOf(\"/alone/\") >= 0) return \"PROXY " +
      dead + "\";\n  return \"PROXY " + dead + "; DIRECT\";\n}\n";
  quillet_test::RawServer pac([&](quillet_test::Connection& c) {
    c.respond(200, "OK", script, "Content-Type: application/x-ns-proxy-autoconfig\r\n");
  });
  quillet_test::RawServer server([](quillet_test::Connection& c) { c.respond(200, "OK", MANIFEST_JSON); });
  set_automatic_proxy(pac.url("/proxy.pac"));
  proxy_test::ProxyEnv no_env;

  // The first lookup starts GLib's PAC runner; the requests below find it
  // running.
  auto routes = http::routes_for(server.url("/manifest.json"), Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(routes.ok()) << routes.error();
  ASSERT_EQ(*routes, (std::vector<http::Route>{"http://" + dead, std::nullopt}));

  auto manifest = cd::fetch_manifest_from(server.url("/manifest.json"), cd::product_timing());
  EXPECT_TRUE(manifest.ok()) << manifest.error();

  // The download's connection bound, made short: the dead proxy gets half of it.
  cd::Timing timing = cd::product_timing();
  timing.download.connect = std::chrono::seconds(2);
  auto archive = cd::download_bytes_with(server.url("/bundle.zip"), std::nullopt, nullptr, timing);
  EXPECT_TRUE(archive.ok()) << archive.error();
  EXPECT_EQ(server.requests().size(), 2u) << "DIRECT was never tried";

  const std::string alone = server.url("/alone/manifest.json");
  const auto start = Clock::now();
  auto failed = cd::fetch_manifest_from(alone, cd::product_timing());
  const auto took = Clock::now() - start;
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text,
            "manifest fetch failed: error sending request for url (" + alone + ") (through proxy http://" + dead + ")");
  EXPECT_EQ(failed.error().kind, quillet_lib::ErrorKind::TimedOut);
  // 2.5 s, and room for a busy machine.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(PacProxy, AScriptThatNeverComesFailsTheManifestWithinItsTimeOut) {
  SessionBus bus;
  quillet_test::RawServer pac([](quillet_test::Connection& c) { c.stall(); });
  quillet_test::RawServer server([](quillet_test::Connection& c) { c.respond(200, "OK", "{}"); });
  set_automatic_proxy(pac.url("/proxy.pac"));
  proxy_test::ProxyEnv no_env;

  const std::string url = server.url("/manifest.json");
  const auto start = Clock::now();
  auto r = cd::fetch_manifest_from(url, cd::product_timing());
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  // The cause is named: a dead PAC server is not taken for a dead bundle server.
  EXPECT_EQ(r.error().text,
            "manifest fetch failed: error sending request for url (" + url + ") (the proxy lookup timed out)");
  EXPECT_EQ(r.error().kind, quillet_lib::ErrorKind::TimedOut);
  // The manifest's time-out is 2.5 s; a lookup left to itself ends only
  // with the PAC runner's D-Bus time-out of 25 s.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(pac.requests().size(), 1u) << "the script was never asked for";
  EXPECT_TRUE(server.requests().empty());
}

TEST(PacProxy, TheScriptsProxiesAreTriedInOrderThenDirect) {
  SessionBus bus;
  const RefusingPort refusing;
  const std::string dead = "127.0.0.1:" + std::to_string(refusing.port());
  quillet_test::RawServer proxy([](quillet_test::Connection& c) { c.respond(200, "OK", "through the second proxy"); });
  const std::string live = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string script =
      "function FindProxyForURL(url, host) {\n"
      "  if (host == \"bundles.example.test\") return \"PROXY " +
      dead + "; PROXY " + live + "; DIRECT\";\n  return \"PROXY " + dead + "; DIRECT\";\n}\n";
  quillet_test::RawServer pac([&](quillet_test::Connection& c) {
    c.respond(200, "OK", script, "Content-Type: application/x-ns-proxy-autoconfig\r\n");
  });
  quillet_test::RawServer server([](quillet_test::Connection& c) { c.respond(200, "OK", "direct"); });
  set_automatic_proxy(pac.url("/proxy.pac"));
  proxy_test::ProxyEnv no_env;

  auto routes = http::routes_for("http://bundles.example.test/manifest.json", Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(routes.ok()) << routes.error();
  EXPECT_EQ(*routes, (std::vector<http::Route>{"http://" + dead, "http://" + live, std::nullopt}));

  struct Case {
    std::string url;
    const char* body;
  };
  const Case cases[] = {
      {"http://bundles.example.test/manifest.json", "through the second proxy"},
      {server.url("/manifest.json"), "direct"},
  };
  for (const auto& c : cases) {
    auto client = http::Client::create(proxy_test::client_config());
    ASSERT_TRUE(client.ok());
    auto head = client->send(c.url);
    ASSERT_TRUE(head.ok()) << c.url << ": " << head.error();
    auto body = client->read_all();
    ASSERT_TRUE(body.ok()) << c.url << ": " << body.error();
    EXPECT_EQ(*body, c.body) << c.url;
  }
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
