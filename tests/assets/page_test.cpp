// The launcher page in a real web engine: WebKitGTK under a private Xvfb
// display loads it through the application's scheme, with a stub shell global
// that records the page's calls and lets the test feed it statuses.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/embedded_assets.hpp"
#include "shell/scheme.hpp"
#include "support/test_util.hpp"

namespace quillet_lib::shell {
namespace {

using nlohmann::json;

using quillet_test::XServer;

constexpr const char* STUB = R"JS(
window.__calls = [];
window.__listeners = {};
window.__pending = {};
window.__VELKO__ = {
  core: {
    invoke(cmd) {
      __calls.push(cmd);
      return new Promise((resolve, reject) => (__pending[cmd] = __pending[cmd] || []).push({ resolve, reject }));
    },
  },
  event: {
    listen(name, handler) {
      __calls.push("listen " + name);
      __listeners[name] = handler;
      return Promise.resolve(() => {});
    },
  },
};
window.__emit = (payload) => __listeners["launcher://status"]({ event: "launcher://status", id: 1, payload });
window.__answer = (cmd, value) => __pending[cmd].shift().resolve(value);
window.__refuse = (cmd, text) => __pending[cmd].shift().reject(text);
)JS";

// Snapshots the page state in one evaluation. For the track and the error section it reads both
// the hidden attribute and the computed display, since a stylesheet can override either one. calls
// is null when no stub was injected.
constexpr const char* VIEW = R"JS(
(() => {
  const $ = (id) => document.getElementById(id);
  const style = (el) => getComputedStyle(el);
  return {
    message: $("message").textContent,
    trackHidden: $("track").hidden,
    trackShown: style($("track")).display !== "none",
    indeterminate: $("track").classList.contains("indeterminate"),
    barWidth: $("bar").style.width,
    animation: style($("bar")).animationName,
    errorHidden: $("error").hidden,
    errorShown: style($("error")).display !== "none",
    detail: $("detail").textContent,
    retryDisabled: $("retry").disabled,
    calls: window.__calls || null,
  };
})()
)JS";

class LauncherPage : public testing::Test {
 protected:
  void SetUp() override { open(true); }

  // DISPLAY must point at this fixture's Xvfb before GTK initialises. NO_AT_BRIDGE keeps GTK from
  // looking for an accessibility bus.
  void open(bool with_shell) {
    ASSERT_FALSE(xserver_.display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", xserver_.display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    WebKitWebContext* context = webkit_web_context_get_default();
    // serve is registered with no user data, so it reaches the running fixture through CURRENT.
    // The scheme is registered once per process because the default web context is shared by every
    // test; later fixtures only repoint CURRENT.
    CURRENT = this;
    static bool registered = false;
    if (!registered) {
      registered = true;
      webkit_web_context_register_uri_scheme(context, "velko", &LauncherPage::serve, nullptr, nullptr);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The stub is injected at document start in the top frame, so window.__VELKO__ exists before
    // the page's own scripts look for it. LauncherPageWithoutShell leaves it out.
    if (with_shell) {
      WebKitUserScript* script = webkit_user_script_new(STUB, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 640, 480);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);

    // Only the finished load event sets loaded_. The unary plus turns the captureless lambda into
    // a plain function pointer, and the fixture comes back through the user data.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<LauncherPage*>(self)->loaded_ = true;
                     }),
                     this);
    webkit_web_view_load_uri(view_, "velko://localhost/index.html");
    ASSERT_TRUE(pump([&] { return loaded_; })) << "the page did not load";
    // The icon loads after the document; wait until it is decoded.
    ASSERT_TRUE(pump([&] { return eval("document.querySelector('img').complete") == true; }));
  }

  void TearDown() override {
    // Destroying the window also destroys the web view it contains.
    if (window_) gtk_widget_destroy(window_);
  }

  static void serve(WebKitURISchemeRequest* request, gpointer) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    CURRENT->requests_.push_back(uri);
    // The asset table is built on the first request and then kept for the rest of the process.
    static const EmbeddedAssets ASSETS = build_embedded_assets();
    const SchemeResponse r = serve_app_scheme(ASSETS, SchemeRequest{uri});
    // The body is copied into GBytes, and the stream and the response take their own references.
    // That is why the local references can be dropped once the request is finished.
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  template <class Pred>
  bool pump(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // Runs the GLib main loop one non-blocking iteration at a time with a 1 ms pause. It returns
    // false once the limit passes and the predicate is still false. WebKit loads and callbacks
    // progress only inside these iterations.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return true;
  }

  // Runs a script in the page and returns its value as JSON.
  json eval(const std::string& script) {
    // The callback writes into this stack frame while pump below waits for done.
    struct State {
      bool done = false;
      std::string result;
      std::string error;
    } state;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* object, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<State*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
          if (value == nullptr) {
            s->error = error ? error->message : "unknown error";
            if (error) g_error_free(error);
          } else {
            // An undefined result becomes JSON null, and so does a value with no JSON form.
            if (jsc_value_is_undefined(value)) {
              s->result = "null";
            } else {
              char* text = jsc_value_to_json(value, 0);
              s->result = text ? text : "null";
              g_free(text);
            }
            g_object_unref(value);
          }
          s->done = true;
        },
        &state);
    EXPECT_TRUE(pump([&] { return state.done; }));
    EXPECT_EQ(state.error, "") << script;
    // A failed script yields a null json after the expectations above have recorded the error.
    return state.error.empty() ? json::parse(state.result) : json();
  }

  json view() {
    pump([] { return false; }, std::chrono::seconds(0));  // let pending promise reactions run
    return eval(VIEW);
  }

  // Both helpers go through eval, so the status is written into the script as a JavaScript
  // literal. answer_status settles the oldest pending launcher_status call.
  void emit(const json& status) { eval("__emit(" + status.dump() + ")"); }
  void answer_status(const json& status) { eval("__answer('launcher_status', " + status.dump() + ")"); }

  // progress and detail default to null; the tests expect null progress to make the bar slide and
  // null detail to show empty text.
  static json status(int seq, const char* phase, const char* message, json progress = nullptr, json detail = nullptr) {
    return json{{"seq", seq}, {"phase", phase}, {"message", message}, {"progress", progress}, {"detail", detail}};
  }

  // Set in open() and read by serve(); tests run one at a time, so one pointer suffices.
  static inline LauncherPage* CURRENT = nullptr;
  XServer xserver_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  std::vector<std::string> requests_;
};

TEST_F(LauncherPage, InitialViewAndWhatThePageAsksFor) {
  const json v = view();
  EXPECT_EQ(v["message"], "Starting…");
  EXPECT_TRUE(v["indeterminate"]);
  EXPECT_TRUE(v["trackShown"]);
  EXPECT_EQ(v["animation"], "slide");
  EXPECT_TRUE(v["errorHidden"]);
  EXPECT_FALSE(v["errorShown"]);
  // The subscription is asked for first, then the current status, once.
  EXPECT_EQ(v["calls"], json({"listen launcher://status", "launcher_status"}));
  // The page loads nothing but its icon.
  EXPECT_EQ(requests_, (std::vector<std::string>{"velko://localhost/index.html", "velko://localhost/icon.png"}));

  // Reads the page's static structure. order lists every element under body except scripts, as
  // tag#id in document order.
  const json doc = eval(R"JS(({
    lang: document.documentElement.lang,
    title: document.title,
    h1: document.querySelector("h1").textContent,
    icon: [document.querySelector("img").naturalWidth, document.querySelector("img").getAttribute("src")],
    drag: document.querySelector("div.drag").getAttribute("data-velko-drag-region"),
    retry: [document.getElementById("retry").type, document.getElementById("retry").textContent],
    bg: getComputedStyle(document.documentElement).getPropertyValue("--bg").trim(),
    order: [...document.body.querySelectorAll("*")].filter((e) => e.tagName !== "SCRIPT")
        .map((e) => e.tagName.toLowerCase() + (e.id ? "#" + e.id : "")).join(" "),
  }))JS");
  EXPECT_EQ(doc["lang"], "en");
  EXPECT_EQ(doc["title"], "Quillet");
  EXPECT_EQ(doc["h1"], "Quillet");
  EXPECT_EQ(doc["icon"], json({256, "icon.png"}));
  EXPECT_EQ(doc["drag"], "");
  EXPECT_EQ(doc["retry"], json({"button", "Retry"}));
  EXPECT_EQ(doc["bg"], "#fafafa");
  EXPECT_EQ(doc["order"], "div main img h1 p#message div#track div#bar section#error pre#detail button#retry");
}

TEST_F(LauncherPage, FirstStatusOfAFreshLauncherKeepsTheInitialText) {
  // Seq 0 with an empty message leaves the initial text in place and keeps the bar sliding.
  answer_status(status(0, "checking", ""));
  const json v = view();
  EXPECT_EQ(v["message"], "Starting…");
  EXPECT_TRUE(v["indeterminate"]);
  EXPECT_TRUE(v["errorHidden"]);
  EXPECT_FALSE(v["retryDisabled"]);
}

TEST_F(LauncherPage, OnlyANewerSequenceNumberChangesTheView) {
  emit(status(7, "starting", "Seven"));
  EXPECT_EQ(view()["message"], "Seven");
  // Seq 5 and a repeated seq 7 are both ignored, so neither one switches to the error view.
  emit(status(5, "error", "Five", nullptr, "late"));
  emit(status(7, "error", "Again", nullptr, "same"));
  answer_status(status(3, "downloading", "Three", 0.5));  // the answer arrives after newer events
  json v = view();
  EXPECT_EQ(v["message"], "Seven");
  EXPECT_TRUE(v["errorHidden"]);
  EXPECT_TRUE(v["indeterminate"]);
  emit(status(8, "ready", ""));  // an empty message leaves the text as it was
  EXPECT_EQ(view()["message"], "Seven");
  emit(status(9, "ready", "Opening Quillet…"));
  EXPECT_EQ(view()["message"], "Opening Quillet…");
}

TEST_F(LauncherPage, ProgressFillsTheBarOrSlides) {
  // Width is progress as a whole percent: 0.125 shows 13%, 0.995 shows 100% and 0.004 shows 0%.
  // Null progress clears the width and brings back the slide animation.
  const struct {
    json progress;
    const char* width;
    bool indeterminate;
  } cases[] = {
      {0.5, "50%", false}, {0, "0%", false},    {0.125, "13%", false}, {0.004, "0%", false},
      {1, "100%", false},  {nullptr, "", true}, {0.25, "25%", false},  {0.995, "100%", false},
  };
  // Each case needs a higher seq than the one before, or the page would ignore it.
  int seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress.dump());
    emit(status(seq++, "downloading", "Downloading…", c.progress));
    const json v = view();
    EXPECT_EQ(v["barWidth"], c.width);
    EXPECT_EQ(v["indeterminate"], c.indeterminate);
    EXPECT_EQ(v["animation"], c.indeterminate ? "slide" : "none");
    EXPECT_TRUE(v["trackShown"]);
  }
}

TEST_F(LauncherPage, ErrorViewAndRetry) {
  // Null detail leaves the detail text empty, and the error view hides the progress track.
  emit(status(1, "error", "Quillet couldn't start"));
  json v = view();
  EXPECT_EQ(v["message"], "Quillet couldn't start");
  EXPECT_FALSE(v["errorHidden"]);
  EXPECT_TRUE(v["errorShown"]);
  EXPECT_EQ(v["detail"], "");
  EXPECT_TRUE(v["trackHidden"]);
  EXPECT_FALSE(v["trackShown"]);
  EXPECT_FALSE(v["retryDisabled"]);

  // Retry disables the button until the next status, whatever the command answers.
  eval("document.getElementById('retry').click()");
  v = view();
  EXPECT_TRUE(v["retryDisabled"]);
  EXPECT_EQ(v["calls"].back(), "launcher_retry");
  // A refused retry command does not re-enable the button; only the status emitted below does.
  eval("__refuse('launcher_retry', 'Command launcher_retry not allowed by ACL')");
  EXPECT_TRUE(view()["retryDisabled"]);

  emit(status(2, "error", "Quillet couldn't start", nullptr, "Couldn't download Quillet: timed out"));
  v = view();
  EXPECT_FALSE(v["retryDisabled"]);
  EXPECT_EQ(v["detail"], "Couldn't download Quillet: timed out");

  eval("document.getElementById('retry').click()");
  EXPECT_TRUE(view()["retryDisabled"]);
  // A non-error status hides the error section and clears the detail left over from seq 2.
  emit(status(3, "starting", "Starting Quillet 1.2.0…"));
  v = view();
  EXPECT_FALSE(v["retryDisabled"]);
  EXPECT_TRUE(v["errorHidden"]);
  EXPECT_TRUE(v["trackShown"]);
  EXPECT_EQ(v["detail"], "");
  EXPECT_EQ(v["message"], "Starting Quillet 1.2.0…");
}

TEST_F(LauncherPage, OnlyTheFailureTextIsSelectable) {
  // The computed style may expose only the prefixed webkitUserSelect, so that is read first, with
  // userSelect as the fallback.
  const json v = eval(R"JS((() => {
    const sel = (id) => { const s = getComputedStyle(document.getElementById(id));
                          return s.webkitUserSelect || s.userSelect; };
    return { detail: sel("detail"), message: sel("message"), retry: sel("retry") };
  })())JS");
  EXPECT_EQ(v["detail"], "text");
  EXPECT_EQ(v["message"], "none");
  EXPECT_EQ(v["retry"], "none");
}

class LauncherPageWithoutShell : public LauncherPage {
 protected:
  void SetUp() override { open(false); }
};

// Without the stub, clicking retry must leave the initial view in place. calls is null because
// window.__calls was never defined.
TEST_F(LauncherPageWithoutShell, KeepsTheInitialView) {
  eval("document.getElementById('retry').click()");
  const json v = view();
  EXPECT_EQ(v["message"], "Starting…");
  EXPECT_TRUE(v["indeterminate"]);
  EXPECT_TRUE(v["errorHidden"]);
  EXPECT_EQ(v["calls"], nullptr);
}

}  // namespace
}  // namespace quillet_lib::shell
