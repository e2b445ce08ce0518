// The blocking HTTP(S) client of the launcher (bundle server requests and the
// local server's health checks), on libcurl.
//
// One client serves one GET and is dropped with it, so no connection outlives
// a call. Unless the caller gives headers, the request carries none of the
// launcher's own (curl sends only Host and "Accept: */*"). It follows at most
// 10 redirects; unless told to use no proxy, each hop takes the routes that
// the environment or the desktop's setting names for the hop's own URL
// (support/proxy.hpp), the next route only when the proxy before it cannot be
// reached: its name does not resolve, it refuses the connection, or it has
// not connected within its share of the time to connect. It checks HTTPS
// servers against the root certificates its configuration names, and those
// only. A failure of a request through a proxy names the proxy, and a
// proxy's 407 says that the proxy refused the credentials (or asks for
// some); a failed proxy lookup is named as the cause. No error text shows a
// URL's password.
//
// Time-outs: an optional bound on establishing each hop's connection, shared
// among the hop's routes still to try (without it, what is left of the wait
// for the head is shared so); a bound on the wait for the response head (from
// the start of the request until the status line and headers of the final
// response have arrived, each hop's proxy lookup included; a redirect's body
// is never waited for); a bound on the body,
// either on the whole body or on each wait for more body data (the last form
// never cuts off a slow transfer that keeps delivering); and an optional bound
// on the whole request, from the start of the request to the end of the body,
// whatever the other bounds allow. A failure because a bound ran out has the
// error kind TimedOut.
//
// A request made on a thread that is asked to stop (support/stop.hpp) ends at
// once, as a failed request or body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quillet_lib::http {

enum class BodyLimit {
  Whole,     // the whole body must arrive within `body` of the head
  EachWait,  // no wait for more body data may take longer than `body`
};

struct ClientConfig {
  std::optional<std::chrono::milliseconds> connect;  // absent: bounded by `head` alone
  std::chrono::milliseconds head;
  std::chrono::milliseconds body;
  BodyLimit body_limit = BodyLimit::Whole;
  bool use_proxy = true;
  // Bounds the whole request, head and body, from the start of send().
  std::optional<std::chrono::milliseconds> total = std::nullopt;
  // Request headers as "Name: value"; one named like a header curl sends by
  // itself ("Accept", "User-Agent") takes its place.
  std::vector<std::string> headers = {};
  // PEM text of the trusted root certificates; not copied, so it must outlive
  // the client. Empty: no HTTPS server is trusted.
  std::string_view ca_roots_pem;
};

// The largest piece of body handed to a sink at once.
inline constexpr std::size_t READ_SIZE = 262144;

struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// Called with each piece of the body as it arrives; returning false stops the
// transfer at once without reading on.
using BodySink = std::function<bool(std::string_view piece)>;

enum class BodyEnd { Complete, Stopped };

class Client {
 public:
  // Fails only when the HTTP library cannot be set up; the text stands alone.
  static Result<Client> create(const ClientConfig& config);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends the GET and waits for the head of the final response. The error is
  // the client's description: "builder error" (for an unusable URL, with
  // " for url (" URL ")" when the URL parses), "error following redirect for
  // url (...)", or "error sending request for url (...)". At most one request
  // per client.
  Result<Head> send(std::string_view url);

  // Reads the rest of the body into `sink` in pieces of at most READ_SIZE
  // bytes. Fails with "error decoding response body" when the body times out,
  // breaks off, or ends before its Content-Length.
  Result<BodyEnd> read_body(const BodySink& sink);

  // Reads the whole body into a text.
  Result<std::string> read_all();

  struct State;

 private:
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// "404 Not Found": the code as three digits, a blank and the reason phrase of
// the IANA status code registry, or "<unknown status code>" when the code has
// none.
std::string status_text(long status);

}  // namespace quillet_lib::http
