#include "support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <utility>

#include "support/c_handle.hpp"
#include "support/proxy.hpp"
#include "support/stop.hpp"
#include "support/url.hpp"

namespace quillet_lib::http {

using Clock = std::chrono::steady_clock;

namespace {

constexpr long MAX_REDIRECTS = 10;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// An error text that names a URL, without the password it may carry.
std::string with_url(std::string_view kind, std::string_view url) {
  std::string text(kind);
  text += " for url (";
  text += url_for_log(url);
  text += ")";
  return text;
}

// The value of a header line ("Name: value\r\n") without its blanks.
std::string_view header_value(std::string_view line) {
  line.remove_prefix(std::min(line.find(':') + 1, line.size()));
  const auto first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = line.find_last_not_of(" \t\r\n");
  return line.substr(first, last - first + 1);
}

}  // namespace

struct Client::State {
  ClientConfig config;
  CHandle<CURLM, curl_multi_cleanup> multi;
  CHandle<CURL, curl_easy_cleanup> easy;
  CHandle<curl_slist, curl_slist_free_all> headers;  // used by easy: outlives it
  bool attached = false;                             // easy is part of multi
  bool sent = false;
  std::string url;                   // the URL of the current hop
  std::optional<std::string> proxy;  // the proxy the current hop goes through

  // The head of the response being received.
  std::optional<std::string> location;  // its first Location that is not blank
  bool redirect_done = false;           // the head of a redirect to follow has arrived
  bool head_done = false;               // the head of the final response has arrived
  Clock::time_point head_at;

  // The body.
  const BodySink* sink = nullptr;
  bool paused = false;
  bool stopped = false;
  Clock::time_point last_data;

  // The end of the transfer.
  bool finished = false;
  bool timed_out = false;
  CURLcode result = CURLE_OK;

  // The end of the whole request, when it is bounded.
  std::optional<Clock::time_point> request_deadline;

  ~State() {
    // The easy handle must leave the multi handle before either is cleaned up.
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
    easy.reset();
    multi.reset();
    headers.reset();
  }

  // `phase` or the end of the whole request, whichever comes first.
  Clock::time_point bounded(Clock::time_point phase) const {
    return request_deadline ? std::min(phase, *request_deadline) : phase;
  }

  bool ran_out() const { return timed_out || (finished && result == CURLE_OPERATION_TIMEDOUT); }

  // Names the proxy in a failure, without its credentials, so that a log
  // shows where the request went; a setting that is no proxy's address is
  // named as what it is.
  Error through_proxy(Error e) const {
    if (!proxy) return e;
    e.text += proxy_is_address(*proxy) ? " (through proxy " + proxy_for_log(*proxy) + ")"
                                       : " (the proxy setting \"" + proxy_for_log(*proxy) + "\" is unusable)";
    return e;
  }

  // A proxy's 407 names the proxy as the one that turned the request away.
  Error proxy_refused(Error e) const {
    const std::string who = proxy ? proxy_for_log(*proxy) : std::string("(a proxy)");
    e.text += proxy && proxy_has_credentials(*proxy) ? " (the proxy " + who + " refused the credentials)"
                                                     : " (the proxy " + who + " asks for credentials)";
    return e;
  }

  // The CONNECT answer of the proxy for an HTTPS hop; 0 when there was none.
  long connect_code() const {
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_HTTP_CONNECTCODE, &code);
    return code;
  }

  // Takes the easy handle out of the multi handle, which ends its transfer.
  void detach() {
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
    attached = false;
  }
};

namespace {

// Sees each header line of the hop's responses; a blank line ends one head.
// A redirect (3xx with a Location) ends the hop as soon as its head is in,
// with its Location kept: curl tells where a redirect leads only once the
// whole transfer is done, body included. The head of the final response is
// the first one that is neither informational (1xx) nor such a redirect.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<Client::State*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (starts_with_nocase(line, "HTTP/")) {
    s->location.reset();
  } else if (starts_with_nocase(line, "location:")) {
    // The first one counts, as with curl; a blank one is none.
    const std::string_view value = header_value(line);
    if (!s->location && !value.empty()) s->location = std::string(value);
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(s->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    const bool followed = code >= 300 && code < 400 && s->location;
    // Trailers after a chunked body end with a blank line as well.
    if (followed && !s->head_done) {
      s->redirect_done = true;
    } else if (code >= 200 && !s->head_done && !s->redirect_done) {
      s->head_done = true;
      s->head_at = Clock::now();
    }
  }
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<Client::State*>(user);
  const std::size_t len = size * count;
  // The body of a redirect is nobody's: the hop is over, and nothing reads
  // on. The transfer's end with this error is never looked at.
  if (s->redirect_done) return CURL_WRITEFUNC_ERROR;
  if (s->sink == nullptr) {
    // The caller has not asked for the body yet (and may never): curl keeps
    // this piece and stops reading until the transfer is resumed.
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  s->last_data = Clock::now();
  for (std::size_t at = 0; at < len; at += READ_SIZE) {
    const std::size_t n = std::min(READ_SIZE, len - at);
    if (!(*s->sink)(std::string_view(data + at, n))) {
      s->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return len;
}

// Drives the transfer until `reached` holds (true), or it ends, the deadline
// passes or the calling thread is asked to stop (false, with `finished` or
// `timed_out` set). A stop request wakes the wait for the network at once.
template <class Reached, class Deadline>
bool pump(Client::State& s, Reached reached, Deadline deadline) {
  const std::stop_token stop = thread_stop_token();
  const std::stop_callback wake(stop, [&s] { curl_multi_wakeup(s.multi.get()); });
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(s.multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(s.multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        s.finished = true;
        s.result = msg->data.result;
      }
    }
    if (reached()) return true;
    if (mc != CURLM_OK && !s.finished) {
      s.finished = true;
      s.result = CURLE_RECV_ERROR;
    }
    if (s.finished) return false;
    if (stop.stop_requested()) {
      s.finished = true;
      s.result = CURLE_ABORTED_BY_CALLBACK;
      return false;
    }
    const auto now = Clock::now();
    const Clock::time_point until = deadline();
    if (now >= until) {
      s.timed_out = true;
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    const int wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    curl_multi_poll(s.multi.get(), nullptr, 0, wait_ms, nullptr);
  }
}

}  // namespace

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(const ClientConfig& config) {
  static std::once_flag global_init;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(global_init, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_rc != CURLE_OK) return err(std::string("HTTP client setup failed: ") + curl_easy_strerror(global_rc));

  auto s = std::make_unique<State>();
  s->config = config;
  s->multi.reset(curl_multi_init());
  s->easy.reset(curl_easy_init());
  if (!s->multi || !s->easy) return err("HTTP client setup failed: out of memory");

  CURL* e = s->easy.get();
  curl_blob roots{const_cast<char*>(config.ca_roots_pem.data()), config.ca_roots_pem.size(), CURL_BLOB_NOCOPY};
  CURLcode rc = CURLE_OK;
  auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  // A name lookup still under way when the request ends (a stop, a bound
  // that ran out) is left to finish on its own thread: otherwise dropping
  // the request waits for the lookup to give up, which takes as long as the
  // system's resolver likes.
  set(CURLOPT_QUICK_EXIT, 1L);
  // Redirects are followed here, hop by hop, so that each hop takes the
  // proxy its own URL calls for.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_BUFFERSIZE, static_cast<long>(READ_SIZE));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Only the configured roots: no system CA file or directory besides them.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_CAINFO_BLOB, &roots);
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, s.get());
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, s.get());
  for (const auto& header : config.headers) {
    curl_slist* more = curl_slist_append(s->headers.get(), header.c_str());
    if (more == nullptr) return err("HTTP client setup failed: out of memory");
    // The list keeps its first node; only the first append makes the list.
    if (!s->headers) s->headers.reset(more);
  }
  if (s->headers) set(CURLOPT_HTTPHEADER, s->headers.get());
  if (rc != CURLE_OK) return err(std::string("HTTP client setup failed: ") + curl_easy_strerror(rc));
  return Client(std::move(s));
}

namespace {

// Whether a failed hop never reached its proxy, so that the next route may be
// tried: its name did not resolve, it refused the connection, or it did not
// connect (or answer the tunnel's CONNECT) within the route's share of the
// time, the one bound curl itself keeps here. A proxy that answered, if only
// to refuse, was reached.
bool proxy_unreachable(const Client::State& s) {
  return s.proxy && s.finished && s.connect_code() == 0 &&
         (s.result == CURLE_COULDNT_RESOLVE_PROXY || s.result == CURLE_COULDNT_CONNECT ||
          s.result == CURLE_OPERATION_TIMEDOUT);
}

// Starts the transfer of the current hop through `route`, which must have
// connected by `connect_by`.
bool start_hop(Client::State& s, const Route& route, Clock::time_point connect_by) {
  s.detach();
  s.proxy = route;
  s.location.reset();
  s.redirect_done = false;
  s.head_done = false;
  s.paused = false;
  s.finished = false;
  s.timed_out = false;
  s.result = CURLE_OK;
  // 0 would mean curl's own default.
  const auto connect_ms =
      std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(connect_by - Clock::now()).count());
  // The route has the environment's exceptions in it already: an empty proxy
  // is a direct connection, and curl must not read "no_proxy" once more.
  if (curl_easy_setopt(s.easy.get(), CURLOPT_URL, s.url.c_str()) != CURLE_OK ||
      curl_easy_setopt(s.easy.get(), CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::min<long long>(connect_ms, LONG_MAX))) != CURLE_OK ||
      curl_easy_setopt(s.easy.get(), CURLOPT_PROXY, route ? route->c_str() : "") != CURLE_OK ||
      curl_easy_setopt(s.easy.get(), CURLOPT_NOPROXY, "") != CURLE_OK) {
    return false;
  }
  s.attached = curl_multi_add_handle(s.multi.get(), s.easy.get()) == CURLM_OK;
  return s.attached;
}

// Sends the current hop through its routes in turn, until one brings a head
// (of the final response or of a redirect) before `deadline`. The time to
// connect (the connection bound, else what is left until `deadline`) is
// shared among the routes still to try, so that a proxy that never answers
// gives way to the next route in time.
Status send_hop(Client::State& s, Clock::time_point deadline) {
  std::vector<Route> routes{std::nullopt};
  if (s.config.use_proxy) {
    auto chosen = routes_for(s.url, deadline);
    if (!chosen) {
      // The cause tells a dead proxy lookup from a dead server.
      return chosen.error().wrap(with_url("error sending request", s.url) + " (", ")");
    }
    routes = std::move(chosen).value();
  }
  const auto budget_end = s.config.connect ? std::min(deadline, Clock::now() + *s.config.connect) : deadline;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const auto now = Clock::now();
    const auto share = budget_end > now ? (budget_end - now) / static_cast<long>(routes.size() - i) : Clock::duration{};
    if (!start_hop(s, routes[i], now + share)) return err(with_url("error sending request", s.url));
    if (pump(
            s, [&] { return s.head_done || s.redirect_done; }, [&] { return deadline; })) {
      return {};
    }
    if (i + 1 == routes.size() || !proxy_unreachable(s)) break;
  }
  Error e = err(s.ran_out() ? ErrorKind::TimedOut : ErrorKind::Other, with_url("error sending request", s.url));
  return s.connect_code() == 407 ? s.proxy_refused(std::move(e)) : s.through_proxy(std::move(e));
}

// Where the hop's redirect leads: its Location, resolved against the hop's
// URL as `curl -L` resolves it. Only http and https are followed.
Result<std::string> redirect_target(const Client::State& s) {
  const CHandle<CURLU, curl_url_cleanup> u(curl_url());
  char* raw = nullptr;
  // curl would read a Location only up to a NUL byte in it.
  if (!u || !s.location || s.location->find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, s.url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, s.location->c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return s.through_proxy(err(with_url("error following redirect", s.url)));
  }
  const CHandle<char, curl_free> target(raw);
  auto next = parse_url(raw);
  if (!next || (next->scheme != "http" && next->scheme != "https") || next->host.empty()) {
    return s.through_proxy(err(with_url("error sending request", raw)));
  }
  return next->text;
}

}  // namespace

Result<Head> Client::send(std::string_view url) {
  State& s = *state_;
  if (s.sent) return err("builder error");
  s.sent = true;

  auto parsed = parse_url(url);
  if (!parsed) return err("builder error");
  if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return err(with_url("builder error", parsed->text));
  }
  if (curl_easy_setopt(s.easy.get(), CURLOPT_URL, parsed->text.c_str()) != CURLE_OK) {
    return err(with_url("builder error", parsed->text));
  }
  // Each hop's proxy lookup (a desktop's automatic setting may fetch a
  // script for it) is part of the wait for the answer.
  const auto start = Clock::now();
  if (s.config.total) s.request_deadline = start + *s.config.total;
  const auto deadline = s.bounded(start + s.config.head);
  s.url = parsed->text;
  for (long followed = 0;; ++followed) {
    if (auto sent = send_hop(s, deadline); !sent) return sent.error();
    if (s.head_done) break;
    if (followed == MAX_REDIRECTS) return s.through_proxy(err(with_url("error following redirect", s.url)));
    auto next = redirect_target(s);
    if (!next) return next.error();
    s.url = std::move(next).value();
  }

  Head head;
  curl_easy_getinfo(s.easy.get(), CURLINFO_RESPONSE_CODE, &head.status);
  // Through a proxy, a 407 is the proxy's own answer, not the server's.
  if (s.proxy && head.status == 407) return s.proxy_refused(err(with_url("error sending request", s.url)));
  curl_off_t length = -1;
  if (curl_easy_getinfo(s.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  return head;
}

Result<BodyEnd> Client::read_body(const BodySink& sink) {
  State& s = *state_;
  static constexpr const char* DECODE_ERROR = "error decoding response body";
  if (!s.head_done || s.sink != nullptr) return err(DECODE_ERROR);
  s.sink = &sink;
  s.last_data = s.head_at;
  if (s.paused) {
    s.paused = false;
    // Hands over the piece kept while paused (possibly to the sink at once).
    curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
    if (s.stopped) return BodyEnd::Stopped;
  }
  const bool whole = s.config.body_limit == BodyLimit::Whole;
  const auto body_deadline = s.head_at + s.config.body;
  const bool stopped = pump(
      s, [&] { return s.stopped; }, [&] { return s.bounded(whole ? body_deadline : s.last_data + s.config.body); });
  if (stopped) return BodyEnd::Stopped;
  if (s.finished && s.result == CURLE_OK) return BodyEnd::Complete;
  return s.through_proxy(err(s.ran_out() ? ErrorKind::TimedOut : ErrorKind::Other, DECODE_ERROR));
}

Result<std::string> Client::read_all() {
  std::string body;
  auto end = read_body([&](std::string_view piece) {
    body.append(piece);
    return true;
  });
  if (!end) return end.error();
  return body;
}

std::string status_text(long status) {
  // The IANA HTTP status code registry; codes it marks unused have no phrase.
  static constexpr std::pair<long, const char*> PHRASES[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  char code[16];
  std::snprintf(code, sizeof code, "%03ld", status);
  std::string text = code;
  text += ' ';
  const auto* it =
      std::find_if(std::begin(PHRASES), std::end(PHRASES), [&](const auto& p) { return p.first == status; });
  text += it != std::end(PHRASES) ? it->second : "<unknown status code>";
  return text;
}

}  // namespace quillet_lib::http
