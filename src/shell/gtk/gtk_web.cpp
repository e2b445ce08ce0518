// The web side of the GTK shell: the application's own scheme, the command
// channel from the pages, and downloads.
#include <libsoup/soup.h>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "shell/scheme.hpp"
#include "shell/user_folders.hpp"
#include "support/url.hpp"

namespace quillet_lib::shell::gtk {
namespace {

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  GtkShell* shell = static_cast<GtkShell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SchemeResponse answer = serve_app_scheme(shell->context().embedded_assets, SchemeRequest{uri ? uri : ""});
  const gsize size = answer.body.size();
  g_autoptr(GBytes) bytes = g_bytes_new(answer.body.data(), size);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_status(response, guint(answer.status), nullptr);
  if (!answer.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

// --- downloads ---------------------------------------------------------------

struct DownloadState {
  GtkShell* shell;
  std::string label;
  std::string url;
  bool refused = false;
  bool failed = false;
};

// The last segment of an address's path, percent-decoded where that gives a
// plain name (an encoded "/" or NUL keeps the segment as it is).
std::string last_path_segment(const std::string& address) {
  auto url = parse_url(address);
  if (!url) return {};
  const std::string segment = url->path.substr(url->path.rfind('/') + 1);
  g_autofree gchar* decoded = g_uri_unescape_string(segment.c_str(), "/");
  return decoded ? decoded : segment;
}

// The file name of the response's Content-Disposition when it is an
// attachment; empty otherwise. Read from the header itself: libsoup's own
// reading keeps only the part after a "/".
std::string attachment_name(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* header = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!header) return {};
  const std::string_view value(header);
  const std::size_t semi = value.find(';');
  g_autofree gchar* type = g_strstrip(g_strndup(header, semi == std::string_view::npos ? value.size() : semi));
  const bool attachment = g_ascii_strcasecmp(type, "attachment") == 0;
  if (!attachment || semi == std::string_view::npos) return {};
  GHashTable* params = soup_header_parse_semi_param_list(header + semi + 1);
  const auto* filename = static_cast<const char*>(g_hash_table_lookup(params, "filename"));
  std::string name = filename ? filename : "";
  soup_header_free_param_list(params);
  return name;
}

std::string suggested_name(WebKitDownload* download, const DownloadState& state, const char* web_view_suggestion) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  const char* response_uri = response ? webkit_uri_response_get_uri(response) : nullptr;
  return download_file_name(web_view_suggestion ? web_view_suggestion : "", attachment_name(response),
                            last_path_segment(response_uri && *response_uri ? response_uri : state.url));
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggestion, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  const auto decision =
      state->shell->on_download_requested(state->label, state->url, suggested_name(download, *state, suggestion));
  if (!decision.allowed) {
    state->refused = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  g_autofree gchar* uri = g_filename_to_uri(decision.destination.c_str(), nullptr, nullptr);
  if (!uri) {
    state->failed = true;
    webkit_download_cancel(download);
    return TRUE;
  }
  // A name that became taken meanwhile fails the download rather than
  // overwriting someone's file.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<DownloadState*>(data)->failed = true;
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* state = static_cast<DownloadState*>(data);
  if (!state->refused) state->shell->on_download_finished(state->label, state->url, !state->failed);
  g_signal_handlers_disconnect_by_data(download, data);
  delete state;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  static_cast<GtkShell*>(data)->download_started(download);
}

}  // namespace

void setup_web_context(GtkShell& shell, WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, std::string(APP_SCHEME).c_str(), on_app_scheme, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(APP_SCHEME).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(APP_SCHEME).c_str());
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), &shell);
}

void GtkShell::download_started(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  const char* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), "velko-label")) : nullptr;
  if (!label || !find(label)) return;  // not one of our windows
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  auto url = parse_url(uri ? uri : "");
  if (!url) {
    // A download without a valid address never reaches the callback.
    webkit_download_cancel(download);
    return;
  }
  auto* state = new DownloadState{this, label, url->text};
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(gtk::on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(gtk::on_download_finished), state);
}

// --- the command channel --------------------------------------------------------

namespace {

// A page's call waiting for its answer. The answer may come long after the
// message was handled, from any thread, so the reply and the script context
// the answer is built in are both held here, and let go of on the main
// thread whichever thread drops the last reference.
class PendingReply {
 public:
  PendingReply(GtkShell& shell, JSCContext* js, WebKitScriptMessageReply* reply)
      : shell_(shell), js_(JSC_CONTEXT(g_object_ref(js))), reply_(webkit_script_message_reply_ref(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // With the loop gone the process is ending: the two are left to it.
    (void)run_on_main(shell_, [js = js_, reply = reply_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  }

  // Main thread only.
  void send(const std::string& body) {
    g_autoptr(JSCValue) value = jsc_value_new_string(js_, body.c_str());
    webkit_script_message_reply_return_value(reply_, value);
  }

 private:
  GtkShell& shell_;
  JSCContext* js_;
  WebKitScriptMessageReply* reply_;
};

}  // namespace

void GtkShell::page_message(WebViewWindow& w, JSCValue* message, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(message)) return;  // not from our bridge: no answer
  g_autofree gchar* raw = jsc_value_to_string(message);
  const std::string text(raw ? raw : "");
  json::Json msg = json::Json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) return;

  PageCall call;
  call.command = msg["cmd"].get<std::string>();
  call.args = msg.contains("args") ? msg["args"] : json::Json::object();
  call.callback = msg.value("callback", std::string());
  call.invoke_key = msg.value("key", std::string());
  // The bridge reads the page's address in its own script world, where the
  // page cannot change it.
  call.page_url = msg.value("url", std::string());
  call.page_token = msg.value("token", std::string());

  auto pending = std::make_shared<PendingReply>(*this, jsc_value_get_context(message), reply);
  const std::string callback = call.callback;
  Responder respond = [this, pending, callback](CallAnswer answer) {
    json::Json out = json::Json::object();
    out["callback"] = callback;
    out["ok"] = answer.ok;
    out["value"] = std::move(answer.value);
    // The reply belongs to the main thread, like the web view that sent it.
    (void)run_on_main_thread([pending, body = json::to_compact(out)] { pending->send(body); });
  };
  on_page_call(w.label, std::move(call), std::move(respond));
}

}  // namespace quillet_lib::shell::gtk
