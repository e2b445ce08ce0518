#include "support/proxy.hpp"

#include <curl/curl.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stop_token>

#include "support/c_handle.hpp"
#include "support/no_proxy.hpp"
#include "support/stop.hpp"
#include "support/url.hpp"

namespace quillet_lib::http {
namespace {

using Clock = std::chrono::steady_clock;

// How long a cancelled lookup may take to hand back its cancellation before
// it is left behind.
constexpr auto CANCEL_GRACE = std::chrono::milliseconds(200);

const char* nonempty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The proxy the environment names for `scheme`, in curl's order. Only the
// lower-case "http_proxy" counts for http: a web server's CGI sets
// HTTP_PROXY from a request header.
const char* env_proxy(const std::string& scheme) {
  if (scheme == "http") {
    if (const char* v = nonempty_env("http_proxy")) return v;
  } else if (scheme == "https") {
    if (const char* v = nonempty_env("https_proxy")) return v;
    if (const char* v = nonempty_env("HTTPS_PROXY")) return v;
  }
  if (const char* v = nonempty_env("all_proxy")) return v;
  return nonempty_env("ALL_PROXY");
}

// Whether the environment names a proxy for any scheme: then it decides for
// every URL, and a scheme it names none for goes direct, as with curl. An
// upper-case HTTP_PROXY counts here though curl never uses it: otherwise
// libproxy, behind the desktop's resolver, would use it after all.
bool env_names_a_proxy() {
  static constexpr const char* NAMES[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                          "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
  return std::any_of(std::begin(NAMES), std::end(NAMES),
                     [](const char* name) { return nonempty_env(name) != nullptr; });
}

Route env_route(const Url& url) {
  const char* proxy = env_proxy(url.scheme);
  if (proxy == nullptr) return std::nullopt;
  const char* exempt = nonempty_env("no_proxy");
  if (exempt == nullptr) exempt = nonempty_env("NO_PROXY");
  if (exempt != nullptr && no_proxy_covers(exempt, url)) return std::nullopt;
  return std::string(proxy);
}

// A proxy of GLib's resolver as curl takes it, or none when curl cannot use
// it. GLib's "socks" means SOCKS of any version, and GLib's SOCKS 5 leaves
// the name to the proxy: curl's "socks5h" does both.
std::optional<std::string> for_curl(std::string_view proxy) {
  const auto colon = proxy.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme(proxy.substr(0, colon));
  const std::string_view rest = proxy.substr(colon);
  if (scheme == "socks" || scheme == "socks5") return "socks5h" + std::string(rest);
  if (scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a") return std::string(proxy);
  return std::nullopt;
}

// The answer of one asynchronous lookup. The callback holds a share of it,
// so a lookup left behind never writes into freed memory.
struct Answer {
  bool done = false;
  GStrv proxies = nullptr;  // none: the lookup failed
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() { g_strfreev(proxies); }
};

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::shared_ptr<Answer>> share(static_cast<std::shared_ptr<Answer>*>(data));
  Answer& answer = **share;
  answer.proxies = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, nullptr);
  answer.done = true;
}

gboolean wake_only(gpointer /*data*/) {
  return G_SOURCE_REMOVE;
}

// Runs one iteration of `context`, waiting at most until `until`.
void iterate_until(GMainContext* context, Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  g_autoptr(GSource) timer = g_timeout_source_new(static_cast<guint>(std::clamp<long long>(left, 0, G_MAXINT)));
  g_source_set_callback(timer, wake_only, nullptr, nullptr);
  g_source_attach(timer, context);
  g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
}

// Asks `resolver` about `url` on a main context of this call's own, so the
// wait neither needs nor blocks any other thread's main loop. At the deadline
// or a stop request the lookup is cancelled; a resolver that does not hand
// back the cancellation soon is left behind, with its share of the answer.
Result<std::shared_ptr<Answer>> lookup(GProxyResolver* resolver, const std::string& url, Clock::time_point deadline) {
  g_autoptr(GMainContext) context = g_main_context_new();
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  auto answer = std::make_shared<Answer>();
  g_main_context_push_thread_default(context);
  g_proxy_resolver_lookup_async(resolver, url.c_str(), cancellable, on_answer, new std::shared_ptr<Answer>(answer));
  const std::stop_token stop = thread_stop_token();
  {
    const std::stop_callback on_stop(stop, [&] {
      g_cancellable_cancel(cancellable);
      g_main_context_wakeup(context);
    });
    std::optional<Clock::time_point> give_up;
    while (!answer->done) {
      const auto now = Clock::now();
      if (!give_up && (now >= deadline || g_cancellable_is_cancelled(cancellable))) {
        g_cancellable_cancel(cancellable);
        give_up = now + CANCEL_GRACE;
      }
      if (give_up && now >= *give_up) break;
      iterate_until(context, give_up.value_or(deadline));
    }
  }
  g_main_context_pop_thread_default(context);
  if (g_cancellable_is_cancelled(cancellable)) {
    if (stop.stop_requested()) return err("the proxy lookup was stopped");
    return err(ErrorKind::TimedOut, "the proxy lookup timed out");
  }
  return answer;
}

Result<std::vector<Route>> desktop_routes(const std::string& url, Clock::time_point deadline) {
  // Before this call's own context is pushed: a resolver made now keeps
  // following the desktop's changes on the default main context.
  GProxyResolver* resolver = g_proxy_resolver_get_default();
  if (resolver == nullptr) return std::vector<Route>{std::nullopt};
  auto answer = lookup(resolver, url, deadline);
  if (!answer) return answer.error();
  std::vector<Route> routes;
  for (gchar** at = (*answer)->proxies; at != nullptr && *at != nullptr; ++at) {
    if (g_str_equal(*at, "direct://")) {
      routes.emplace_back(std::nullopt);
      // Nothing after a direct connection is ever tried.
      break;
    }
    if (auto usable = for_curl(*at)) routes.emplace_back(std::move(usable));
  }
  if (routes.empty()) routes.emplace_back(std::nullopt);
  return routes;
}

// A proxy's address as curl reads it; none when it is no URL. A proxy
// without a scheme is an HTTP proxy, for curl as for the texts made of it.
CHandle<CURLU, curl_url_cleanup> parse_proxy(const std::string& proxy) {
  CHandle<CURLU, curl_url_cleanup> u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return u;
}

}  // namespace

Result<std::vector<Route>> routes_for(std::string_view url, Clock::time_point deadline) {
  auto parsed = parse_url(url);
  if (!parsed) return std::vector<Route>{std::nullopt};
  if (env_names_a_proxy()) return std::vector<Route>{env_route(*parsed)};
  return desktop_routes(parsed->text, deadline);
}

std::string proxy_for_log(std::string_view proxy) {
  const std::string owned(proxy);
  const auto u = parse_proxy(owned);
  if (!u) {
    // Not a URL: whatever stands before an "@" may be a password.
    const auto at = owned.rfind('@');
    return at == std::string::npos ? owned : owned.substr(at + 1);
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || raw == nullptr) return "(a proxy)";
  const CHandle<char, curl_free> text(raw);
  std::string out(raw);
  // curl writes the root path of a bare authority; a proxy has none.
  if (out.size() > 1 && out.back() == '/' && owned.back() != '/') out.pop_back();
  return out;
}

bool proxy_has_credentials(std::string_view proxy) {
  const std::string owned(proxy);
  const auto u = parse_proxy(owned);
  if (!u) return owned.find('@') != std::string::npos;
  for (const CURLUPart which : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    char* raw = nullptr;
    if (curl_url_get(u.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr) continue;
    const CHandle<char, curl_free> text(raw);
    if (*raw != '\0') return true;
  }
  return false;
}

bool proxy_is_address(std::string_view proxy) {
  return parse_proxy(std::string(proxy)) != nullptr;
}

}  // namespace quillet_lib::http
