/*
 * Admits each command call from a page in a fixed order: the invoke key first, then the origin
 * from the page's URL, then the access table, and only then dispatch. Names of the form
 * "plugin:<group>|<command>" go to that group's handler; all others go to the application's
 * handler. A call with a wrong key gets no answer at all, while a call refused by the access check
 * gets an error answer.
 */
#include "shell/ipc.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace quillet_lib::shell {
namespace {

constexpr std::string_view APP_URL_SCHEME = "velko";
constexpr std::string_view APP_URL_HOST = "localhost";
constexpr std::size_t INVOKE_KEY_BYTES = 32;

// A host given as an IPv4 or IPv6 address rather than a domain name.
bool is_ip_address(std::string_view host) {
  if (host.starts_with('[')) return true;
  if (host.empty()) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// A command name as it may safely appear on a terminal.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Control bytes and DEL become escapes, so "a\nb" prints as "a\x0ab"; bytes from 0x80 up pass
    // unchanged.
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (p.matches(label)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> new_invoke_key() {
  unsigned char bytes[INVOKE_KEY_BYTES];
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked or be interrupted, so the loop runs until all 32
  // bytes are filled, retrying on EINTR and failing on any other error.
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("read the system's random source: " + last_os_error_text());
    }
    filled += static_cast<std::size_t>(n);
  }
  std::string key;
  // Two hex digits per byte give the 64-character key; the raw bytes are then wiped.
  for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return key;
}

bool invoke_key_matches(std::string_view expected, std::string_view received) {
  // An empty expected key never matches, so a gate without a key drops every call. Only the length
  // check runs in ordinary time; the content is compared in constant time.
  if (expected.empty() || expected.size() != received.size()) return false;
  return CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

CallOrigin call_origin(std::string_view page_url, std::span<const std::string> extra_schemes) {
  // A URL that does not parse falls through to a remote origin.
  auto url = parse_url(page_url);
  if (url) {
    const std::string scheme = ascii_lower(url->scheme);
    // The application's scheme is not one of the special schemes whose hosts
    // URL parsing folds to lower case: its host keeps its case, so
    // "velko://LOCALHOST/" is another origin than the launcher page's.
    const std::string host = comparable_host(scheme, url->host);
    // Same scheme and the same domain as the application URL (an address is no domain).
    if (scheme == APP_URL_SCHEME && !is_ip_address(host) && host == APP_URL_HOST) return CallOrigin::embedded_page();
    // The application URL could express the page URL as a relative URL.
    if (scheme == APP_URL_SCHEME && host == APP_URL_HOST && !url->port) return CallOrigin::embedded_page();
    // An extra scheme admits any host and is compared without regard to case.
    for (const auto& extra : extra_schemes) {
      if (scheme == ascii_lower(extra)) return CallOrigin::embedded_page();
    }
  }
  return CallOrigin::remote_page(std::string(page_url));
}

std::optional<std::vector<CommandGrant>> check_access(const AccessTable& table, std::string_view command,
                                                      std::string_view window_label, std::string_view webview_label,
                                                      const CallOrigin& origin) {
  // Denials are checked first, and one that fits the origin refuses the command even when grants
  // for it exist.
  if (const auto denied = table.denials.find(command); denied != table.denials.end()) {
    for (const auto& d : denied->second) {
      if (d.origin.fits(origin)) return std::nullopt;
    }
  }
  const auto found = table.grants.find(command);
  if (found == table.grants.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const auto& grant : found->second) {
    if (!grant.origin.fits(origin)) continue;
    // A grant is kept when it fits the origin and either the web view's or the window's label
    // matches one of its patterns.
    if (any_matches(grant.webviews, webview_label) || any_matches(grant.windows, window_label)) {
      kept.push_back(grant);
    }
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

Admission admit_call(const CallGate& gate, const CommandCall& call, const CallHandlers& handlers) {
  Admission admission;
  // No access check and no handler is reached without the right key.
  if (!invoke_key_matches(gate.invoke_key, call.invoke_key)) {
    // The expected key is a secret of this process: it is never printed.
    std::fprintf(stderr, "Dropped a call to %s: invalid invoke key (received %zu bytes)\n",
                 printable(call.command).c_str(), call.invoke_key.size());
    admission.outcome = CallOutcome::Dropped;
    return admission;
  }

  const CallOrigin origin = call_origin(call.page_url, gate.extra_schemes);
  // Without a table the grants stay none, so every call that must be checked is refused.
  if (gate.table != nullptr) {
    admission.grants = check_access(*gate.table, call.command, call.window_label, call.webview_label, origin);
  }

  const std::string_view name = call.command;
  const bool is_group = name.starts_with("plugin:");
  std::string_view group;
  std::string_view bare;
  // "plugin:event|listen" gives group "event" and bare "listen"; "plugin:a|b|c" gives bare "b";
  // "plugin:event" with no bar gives an empty bare name.
  if (is_group) {
    const std::string_view rest = name.substr(std::string_view("plugin:").size());
    const std::size_t bar = rest.find('|');
    group = rest.substr(0, bar);
    if (bar != std::string_view::npos) {
      const std::string_view after = rest.substr(bar + 1);
      bare = after.substr(0, after.find('|'));
    }
  }

  const bool app_manifest = gate.table != nullptr && gate.table->app_manifest_present;
  // Group calls, remote pages and, once the application has a manifest, every call need grants; an
  // embedded page's application command without a manifest goes through unchecked.
  const bool checked = is_group || app_manifest || origin.kind == CallOrigin::Kind::RemotePage;
  if (checked && !admission.grants && name != CHANNEL_FETCH_COMMAND) {
    admission.outcome = CallOutcome::Refused;
    admission.answer = CommandAnswer(err(fmt::format("Command {} not allowed by ACL", name)));
    return admission;
  }

  admission.outcome = CallOutcome::Dispatched;
  // Handlers get an empty list when the call passed without grants.
  const std::vector<CommandGrant> grants = admission.grants.value_or(std::vector<CommandGrant>{});
  std::optional<CommandAnswer> answer;
  if (is_group) {
    // A missing or empty group handler, or one answering nullopt, yields "not found" for the bare
    // name, while the outcome stays Dispatched.
    if (const auto handler = handlers.groups.find(group); handler != handlers.groups.end() && handler->second) {
      answer = handler->second(bare, call.args, grants);
    }
    if (!answer) answer = CommandAnswer(err(fmt::format("Command {} not found", bare)));
  } else {
    if (handlers.app) answer = handlers.app(name, call.args, grants);
    if (!answer) answer = CommandAnswer(err(fmt::format("Command {} not found", name)));
  }
  admission.answer = std::move(answer);
  return admission;
}

}  // namespace quillet_lib::shell
