// The built launcher behind a recording proxy, as a user on a network that
// allows traffic only through a proxy runs it: under Xvfb with its own D-Bus
// session, a bundle whose page asks its own server (by every name loopback
// has) and another host, and the proxy named either by the environment or by
// the desktop's setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle_manager/store.hpp"
#include "proxy_env.hpp"
#include "raw_server.hpp"
#include "support/test_util.hpp"

namespace fs = std::filesystem;
namespace bm = quillet_lib::bundle_manager;
using proxy_test::ProxyEnv;

namespace {

const std::string EXE = std::string(QUILLET_BINARY_DIR) + "/Quillet/Quillet";
constexpr const char* PROBE_HOST = "probe.example.test";

// The other names of the local server's address that the page asks for, by
// the path each asks for.
constexpr std::pair<const char*, const char*> LOOPBACK_FORMS[] = {
    {"http://[::ffff:127.0.0.1]:47291", "/mapped"},
    {"http://app.localhost:47291", "/under-localhost"},
    {"http://localhost.:47291", "/final-dot"},
};

// A bundle whose server notes every request it gets in `seen` and the
// GIO_EXTRA_MODULES it was given in `seen` + ".env", and whose page runs a
// script that asks its own server by each of its names, and loads an image
// from another host.
void place_bundle(const fs::path& seen) {
  auto root = bm::bundles_root();
  ASSERT_TRUE(root.ok());
  const fs::path dir = *root / "v9.0.0";
  std::string forms;
  for (const auto& [origin, path] : LOOPBACK_FORMS) forms += std::string("'") + origin + path + "',";
  // The loopback forms settle (reached or not) before /forms-done is asked for.
  const std::string page = std::string("<!doctype html><html><body><p>behind a proxy</p>") + "<img src=\"http://" +
                           PROBE_HOST + "/from-page.png\">" +
                           "<script>fetch('/script-ran').catch(() => {});\n"
                           "Promise.allSettled([" +
                           forms +
                           "].map((u) => fetch(u, { mode: 'no-cors' })))"
                           ".then(() => fetch('/forms-done')).catch(() => {});</script></body></html>";
  quillet_test::write_file(dir / "server.js",
                           "'use strict';\n"
                           "const fs = require('fs');\n"
                           "const http = require('http');\n"
                           "const seen = " +
                               nlohmann::json(seen.string()).dump() +
                               ";\n"
                               "const page = " +
                               nlohmann::json(page).dump() +
                               ";\n"
                               "fs.writeFileSync(seen + '.env', JSON.stringify({ gio: "
                               "process.env.GIO_EXTRA_MODULES ?? null }));\n"
                               "http.createServer((req, res) => {\n"
                               "  fs.appendFileSync(seen, `${req.method} ${req.url}\\n`);\n"
                               "  if (req.url === '/api/health') {\n"
                               "    res.writeHead(200, { 'Content-Type': 'application/json' });\n"
                               "    res.end(JSON.stringify({ data: { app: 'quillet', bundleVersion: "
                               "process.env.QUILLET_BUNDLE_VERSION } }));\n"
                               "  } else if (req.url === '/') {\n"
                               "    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });\n"
                               "    res.end(page);\n"
                               "  } else {\n"
                               "    res.writeHead(204);\n"
                               "    res.end();\n"
                               "  }\n"
                               "}).listen(Number(process.env.PORT), process.env.HOSTNAME);\n");
  auto written = bm::write_active("9.0.0", dir);
  ASSERT_TRUE(written.ok()) << written.error();
}

// The recording proxy: it tunnels nothing and fetches nothing, but answers
// each request at once, so nothing waits on it.
struct RecordingProxy {
  quillet_test::RawServer server{[](quillet_test::Connection& c) {
    if (c.request().find(PROBE_HOST) != std::string::npos) {
      c.respond(200, "OK", "", "Content-Type: image/png\r\n");
    } else {
      c.respond(502, "Bad Gateway", "");
    }
  }};

  std::string address() const { return "127.0.0.1:" + std::to_string(server.port()); }

  // The request line of each request it saw.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.substr(0, r.find("\r\n")));
    return out;
  }
  bool saw(const std::string& part) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

// The launcher, run until `stop` is called, then asked to end with SIGTERM.
class Launcher {
 public:
  explicit Launcher(std::map<std::string, std::string> env) : stop_file_(dir_ / "stop") {
    env["QUILLET_EXE"] = EXE;
    env["STOP_FILE"] = stop_file_.string();
    const std::string script =
        "\"$QUILLET_EXE\" >/dev/null 2>&1 & pid=$!\n"
        "until [ -e \"$STOP_FILE\" ]; do\n"
        "  kill -0 $pid 2>/dev/null || { echo 'ended early'; exit 4; }\n"
        "  sleep 0.1\n"
        "done\n"
        "kill -TERM $pid\n"
        "wait $pid\n"
        "echo \"exit=$?\"\n";
    runner_ = std::thread([this, env, script] {
      result_ = quillet_test::run_command(
          {"xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--", "sh", "-c", script}, env);
    });
  }
  ~Launcher() { stop(); }

  const quillet_test::CommandResult& stop() {
    if (runner_.joinable()) {
      quillet_test::write_file(stop_file_, "");
      runner_.join();
    }
    return result_;
  }

 private:
  quillet_test::TempDir dir_;
  fs::path stop_file_;
  std::thread runner_;
  quillet_test::CommandResult result_;
};

fs::path launcher_log() {
  return quillet_test::home() / ".local/state/com.quillet.tanager/Quillet.log";
}

std::string read_or_empty(const fs::path& file) {
  return fs::exists(file) ? quillet_test::read_file(file) : "";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What both settings must give: the page came from the local server directly
// and its script ran; another host's request went to the proxy; nothing for a
// loopback address did, by any of its names, the health check included; the
// failed bundle server request names the proxy, without its credentials; and
// the local server got the user's own GIO_EXTRA_MODULES (none: `std::nullopt`).
void expect_loopback_direct(const RecordingProxy& proxy, const fs::path& seen, Launcher& launcher,
                            const std::optional<std::string>& user_gio_modules) {
  const auto limit = std::chrono::seconds(90);
  const bool ran = quillet_test::wait_until([&] { return contains(read_or_empty(seen), "GET /script-ran\n"); }, limit);
  const bool settled =
      ran && quillet_test::wait_until([&] { return contains(read_or_empty(seen), "GET /forms-done\n"); }, limit);
  // The page that never loaded asks for nothing else either.
  const bool probed = ran && quillet_test::wait_until([&] { return proxy.saw(PROBE_HOST); }, limit);
  const std::string named = "(through proxy http://" + proxy.address() + ")";
  const bool logged = quillet_test::wait_until([&] { return contains(read_or_empty(launcher_log()), named); }, limit);
  const auto& run = launcher.stop();
  const std::string log = read_or_empty(launcher_log());
  const std::string context = "proxy saw:\n" + nlohmann::json(proxy.lines()).dump(1) + "\nserver saw:\n" +
                              read_or_empty(seen) + "\nlog:\n" + log + "\nrun:\n" + run.out + run.err;

  EXPECT_TRUE(ran) << "the served page's script did not run\n" << context;
  EXPECT_TRUE(settled) << "the page's requests for the loopback forms did not settle\n" << context;
  // Without a proxy, each of them reaches the local server.
  for (const auto& [origin, path] : LOOPBACK_FORMS) {
    EXPECT_TRUE(contains(read_or_empty(seen), std::string("GET ") + path + "\n")) << origin << "\n" << context;
  }
  EXPECT_TRUE(probed) << "the page's request to another host did not reach the proxy\n" << context;
  EXPECT_TRUE(logged) << "no failure names the proxy\n" << context;
  EXPECT_TRUE(contains(read_or_empty(seen), "GET /api/health\n")) << context;
  EXPECT_TRUE(contains(read_or_empty(seen), "GET /\n")) << context;
  for (const auto& line : proxy.lines()) {
    for (const char* loopback :
         {"127.0.0.1", "localhost", "[::1]", "::ffff", "/api/health", "/mapped", "/under-localhost", "/final-dot"}) {
      EXPECT_FALSE(contains(line, loopback)) << line << "\n" << context;
    }
  }
  EXPECT_TRUE(proxy.saw("CONNECT updates.quillet.app:443")) << context;
  EXPECT_FALSE(contains(log, "secret")) << log;
  EXPECT_TRUE(contains(run.out, "exit=0")) << context;
  const auto env = nlohmann::json::parse(read_or_empty(fs::path(seen.string() + ".env")), nullptr, false);
  const nlohmann::json expected_gio = user_gio_modules ? nlohmann::json(*user_gio_modules) : nlohmann::json(nullptr);
  EXPECT_EQ(env.is_object() ? env["gio"] : nlohmann::json("(no record)"), expected_gio) << context;
}

TEST(ProxyE2E, WithTheProxyInTheEnvironmentOnlyOtherHostsGoThroughIt) {
  RecordingProxy proxy;
  quillet_test::TempDir dir;
  place_bundle(dir / "seen.txt");
  const std::string url = "http://user:secret@" + proxy.address();
  // As shell profiles and corporate images set it: every name, no exceptions.
  ProxyEnv env({{"http_proxy", url},
                {"https_proxy", url},
                {"all_proxy", url},
                {"HTTP_PROXY", url},
                {"HTTPS_PROXY", url},
                {"ALL_PROXY", url}});
  // The user's own GIO modules, which the local server gets as they are.
  const std::string user_modules = (dir.path() / "user-gio-modules").string();
  Launcher launcher({{"GIO_EXTRA_MODULES", user_modules}});
  expect_loopback_direct(proxy, dir / "seen.txt", launcher, user_modules);
}

TEST(ProxyE2E, WithTheProxyInTheDesktopsSettingTheBundleServerRequestTakesIt) {
  RecordingProxy proxy;
  quillet_test::TempDir dir;
  place_bundle(dir / "seen.txt");
  ProxyEnv no_env;
  // GNOME's manual proxy, with an empty ignore list: loopback is exempt
  // whatever the setting says.
  const std::string port = std::to_string(proxy.server.port());
  quillet_test::write_file(quillet_test::home() / ".config/glib-2.0/settings/keyfile",
                           "[system/proxy]\nmode='manual'\nignore-hosts=@as []\n\n"
                           "[system/proxy/http]\nhost='127.0.0.1'\nport=" +
                               port +
                               "\n\n"
                               "[system/proxy/https]\nhost='127.0.0.1'\nport=" +
                               port + "\n");
  ::unsetenv("GIO_EXTRA_MODULES");
  Launcher launcher({{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CURRENT_DESKTOP", "GNOME"}});
  expect_loopback_direct(proxy, dir / "seen.txt", launcher, std::nullopt);
}

}  // namespace
