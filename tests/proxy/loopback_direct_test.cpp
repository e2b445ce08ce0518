// The package's GIO module, loaded as the launcher loads it (GIO_EXTRA_MODULES
// set before GIO starts): loopback addresses go direct, every other address
// keeps the proxy the system names, through GIO's synchronous lookup and the
// asynchronous one that WebKit's network process uses. GIO chooses its
// resolver once per process, so this program holds one test.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "proxy_env.hpp"

namespace {

const std::string MODULES = std::string(QUILLET_BINARY_DIR) + "/Quillet/gio-modules";

std::vector<std::string> to_list(gchar** proxies) {
  std::vector<std::string> out;
  for (gchar** at = proxies; at != nullptr && *at != nullptr; ++at) out.emplace_back(*at);
  g_strfreev(proxies);
  return out;
}

std::vector<std::string> lookup_async(GProxyResolver* resolver, const char* uri) {
  struct Outcome {
    GMainLoop* loop;
    gchar** proxies = nullptr;
  } outcome{g_main_loop_new(nullptr, FALSE)};
  g_proxy_resolver_lookup_async(
      resolver, uri, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Outcome*>(data);
        o->proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, nullptr);
        g_main_loop_quit(o->loop);
      },
      &outcome);
  g_main_loop_run(outcome.loop);
  g_main_loop_unref(outcome.loop);
  return to_list(outcome.proxies);
}

TEST(LoopbackDirect, LoopbackGoesDirectAndEveryOtherAddressKeepsTheSystemsProxy) {
  // No desktop setting: the environment's proxy, with no exceptions, is what
  // the resolver below the module names for every address.
  ::setenv("GIO_EXTRA_MODULES", MODULES.c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  const std::string p = "http://127.0.0.1:3128";
  proxy_test::ProxyEnv env({{"http_proxy", p}, {"https_proxy", p}});

  GProxyResolver* resolver = g_proxy_resolver_get_default();
  ASSERT_STREQ(G_OBJECT_TYPE_NAME(resolver), "QuilletLoopbackDirect");
  ASSERT_TRUE(g_proxy_resolver_is_supported(resolver));

  const std::vector<std::string> direct = {"direct://"};
  const std::vector<std::string> proxied = {p};
  const std::pair<const char*, const std::vector<std::string>&> cases[] = {
      {"http://127.0.0.1:47291/", direct},
      {"http://127.0.0.1:47291/api/health", direct},
      {"http://127.255.0.9/", direct},
      {"http://[::1]:47291/", direct},
      {"http://localhost:47291/", direct},
      {"http://LocalHost/", direct},
      {"https://127.0.0.1/", direct},
      {"ws://127.0.0.1:47291/socket", direct},
      {"http://[::ffff:127.0.0.1]:47291/", direct},
      {"http://[::ffff:7f00:1]:47291/", direct},
      {"http://[::FFFF:127.1.2.3]/", direct},
      {"http://app.localhost:47291/", direct},
      {"http://a.b.LOCALHOST/", direct},
      {"http://localhost.:47291/", direct},
      {"http://app.localhost./", direct},
      {"http://probe.example.test/", proxied},
      {"https://updates.example.test/manifest.json", proxied},
      {"http://localhost.example.test/", proxied},
      {"http://128.0.0.1/", proxied},
      {"http://[::2]/", proxied},
      {"http://[::ffff:128.0.0.1]/", proxied},
      {"http://[::ffff:10.0.0.1]/", proxied},
      {"http://[::127.0.0.1]/", proxied},
      {"http://notlocalhost/", proxied},
      {"http://localhost.test./", proxied},
  };
  for (const auto& [uri, expected] : cases) {
    EXPECT_EQ(to_list(g_proxy_resolver_lookup(resolver, uri, nullptr, nullptr)), expected) << uri;
    EXPECT_EQ(lookup_async(resolver, uri), expected) << uri << " (asynchronous)";
  }
}

}  // namespace
