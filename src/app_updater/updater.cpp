/*
 * Checks the configured endpoints for a newer launcher release, then downloads, verifies and
 * installs it. updater_settings builds the settings from the application's "updater" plugin
 * configuration. check_release walks the endpoints and picks an archive for this machine.
 * download_and_install verifies the archive's signature before install_package touches the disk.
 * run_check wraps one check so that only one runs at a time and none runs once a version is ready;
 * it then records the installed version in READY and tells the front end. spawn_schedule_with
 * starts, once per process, a thread that repeats the check until the application stops.
 */
#include "app_updater/updater.hpp"

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_updater/app_updater.hpp"
#include "app_updater/minisign.hpp"
#include "app_updater/release.hpp"
#include "context/build_config.hpp"
#include "logging/logging.hpp"
#include "shell/async_runtime.hpp"
#include "support/http.hpp"
#include "support/stop.hpp"
#include "support/url.hpp"

namespace quillet_lib::app_updater {
namespace {

// One GET that must end, head and body, within `timeout` of its start.
class Request {
 public:
  static Result<Request> send(const std::string& url, std::string_view accept, const std::string& user_agent,
                              std::chrono::milliseconds timeout) {
    // The head, the body and the whole exchange share one limit and no separate connect limit is
    // set, so a slow body still counts against `timeout`.
    auto client = http::Client::create({.connect = std::nullopt,
                                        .head = timeout,
                                        .body = timeout,
                                        .total = timeout,
                                        .headers = {"Accept: " + std::string(accept), "User-Agent: " + user_agent},
                                        .ca_roots_pem = build_config::CA_ROOTS_PEM});
    // `send` returns once the head has arrived; the body is read later by body().
    if (!client) return client.error();
    auto head = client->send(url);
    if (!head) return with_cause(head.error());
    return Request(std::move(*client), *head);
  }

  long status() const { return head_.status; }

  Result<std::string> body() {
    auto body = client_.read_all();
    if (!body) return with_cause(body.error());
    return body;
  }

 private:
  Request(http::Client client, http::Head head) : client_(std::move(client)), head_(head) {}

  // The client's description, with the cause when the time ran out.
  static Error with_cause(const Error& e) {
    // Only timeouts are changed; every other error passes through as it is.
    if (e.kind != ErrorKind::TimedOut) return e;
    return e.wrap({}, ": operation timed out");
  }

  http::Client client_;
  http::Head head_;
};

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// The administrator-rights step runs on the main thread, as the desktop's
// authorisation dialog belongs to the application; the installing thread
// waits for its outcome.
Status run_elevated_on_main(shell::AppHandle& app, const std::string& command) {
  // The promise is shared so the queued task can be copied. If the main thread destroys the task
  // without running it, the promise goes unfulfilled and future.get throws future_error.
  auto outcome = std::make_shared<std::promise<Status>>();
  auto future = outcome->get_future();
  auto queued = app.run_on_main_thread([outcome, command] { outcome->set_value(run_with_pkexec(command)); });
  if (!queued) return queued;
  try {
    // Blocks until the main thread has run pkexec. It must therefore not be called on the main
    // thread, which would then wait on itself.
    return future.get();
  } catch (const std::future_error&) {
    // The main thread dropped the task without running it (shutting down).
    return err("the main thread did not run the administrator-rights step");
  }
}

}  // namespace

Result<UpdaterSettings> updater_settings(shell::AppHandle& app) {
  const auto* config = app.config().plugin("updater");
  // Required keys: "endpoints", a non-empty array of strings, and "pubkey", a string. Anything
  // else fails the whole settings read.
  if (config == nullptr || !config->is_object()) return err("the updater has no configuration");
  UpdaterSettings settings;
  const auto endpoints = config->find("endpoints");
  if (endpoints == config->end() || !endpoints->is_array() || endpoints->empty()) {
    return err("the updater configuration has no endpoints");
  }
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return err("the updater configuration has an endpoint that is not a text");
    settings.endpoints.push_back(e.get<std::string>());
  }
  const auto key = config->find("pubkey");
  if (key == config->end() || !key->is_string()) return err("the updater configuration has no public key");
  settings.public_key = key->get<std::string>();
  settings.current_version = app.package_info().version;
  settings.timeout = REQUEST_TIMEOUT;
  settings.executable = app.config().executable_name;
  // Without a resource folder, `package` stays empty: checks still run, but download_and_install
  // refuses to install.
  if (auto dir = app.resource_dir()) settings.package = std::move(*dir);
  // The lambda holds `app` by reference, so the application handle must outlive these settings.
  settings.run_elevated = [&app](const std::string& command) { return run_elevated_on_main(app, command); };
  return settings;
}

Result<std::optional<UpdateRecord>> check_release(const UpdaterSettings& settings) {
  const std::string current = settings.current_version.to_string();
  std::optional<Error> last_error;
  std::optional<ReleaseDocument> doc;
  for (const auto& endpoint : settings.endpoints) {
    auto url = endpoint_url(endpoint, current);
    if (!url) return url.error();
    logging::debug(TARGET, "checking for updates {}", url_for_log(*url));
    auto request = Request::send(*url, "application/json", user_agent(settings), settings.timeout);
    // A transport failure is remembered and the next endpoint is tried. For example, if the first
    // endpoint times out and the second answers 500, the timeout is what the check returns.
    if (!request) {
      // A quit ends the check here: the next endpoint would be cut short too.
      if (stop_requested()) return request.error();
      logging::error(TARGET, "failed to check for updates: {}", request.error().text);
      last_error = request.error();
      continue;
    }
    // 204 means no update and ends the check at once, even when earlier endpoints failed.
    if (request->status() == 204) {
      logging::debug(TARGET, "update endpoint returned 204 No Content");
      return std::optional<UpdateRecord>();
    }
    if (!is_success(request->status())) {
      logging::error(TARGET, "update endpoint did not respond with a successful status code");
      // A non-2xx status records no error; if every endpoint answers this way, the "Could not
      // fetch" error below is returned.
      continue;
    }
    auto body = request->body();
    // An unreadable body or a body that is not JSON ends the check at once; a document that fails
    // to parse only moves on to the next endpoint.
    if (!body) return body.error();
    nlohmann::json value;
    try {
      value = nlohmann::json::parse(*body);
    } catch (const nlohmann::json::exception& e) {
      return err(fmt::format("the release document is not JSON: {}", e.what()));
    }
    logging::debug(TARGET, "update response: {}", value.dump());
    auto parsed = parse_release(value);
    if (!parsed) {
      logging::error(TARGET, "failed to deserialize update response: {}", parsed.error().text);
      last_error = parsed.error();
      continue;
    }
    logging::debug(TARGET, "parsed release response {}", describe(*parsed));
    // A usable document clears the errors of earlier endpoints and stops the walk.
    last_error.reset();
    doc = std::move(*parsed);
    break;
  }
  if (last_error) return *last_error;
  if (!doc) return err("Could not fetch a valid release JSON from the remote");

  // Only a strictly newer release counts. Under compare_release_versions, a release "1.2.0+b1" is
  // newer than a running "1.2.0", because no build metadata ranks lowest.
  if (compare_release_versions(doc->version, settings.current_version) <= 0) return std::optional<UpdateRecord>();
  // Keys are tried in target_keys order: "linux-<arch>-app", then "linux-<arch>".
  auto target = choose_target(*doc, target_keys());
  if (!target) return target.error();
  UpdateRecord update;
  update.version = doc->version.to_string();
  update.current_version = current;
  update.download_url = std::move(target->url);
  update.signature = std::move(target->signature);
  update.target = std::move(target->key);
  update.notes = doc->notes;
  update.pub_date = doc->pub_date;
  update.timeout = settings.timeout;
  return std::optional<UpdateRecord>(std::move(update));
}

Status download_and_install(const UpdaterSettings& settings, const UpdateRecord& update) {
  // A URL that is not https, or that cannot be parsed, is only warned about; the download still
  // goes ahead.
  if (auto url = parse_url(update.download_url); !url || url->scheme != "https") {
    logging::warn(TARGET, "the update download URL {} does not use the `https` protocol",
                  url_for_log(update.download_url));
  }
  auto request = Request::send(update.download_url, "application/octet-stream", user_agent(settings), update.timeout);
  if (!request) return request.error();
  if (!is_success(request->status())) {
    return err(fmt::format("`Download request failed with status: {}`", http::status_text(request->status())));
  }
  // The whole archive is held in memory, first for the signature check and then for unpacking.
  auto archive = request->body();
  if (!archive) return archive.error();

  // Nothing is written before the signature holds.
  if (auto verified = verify_release(*archive, settings.public_key, update.signature, update.version); !verified) {
    return verified;
  }
  if (!settings.package) return err("Failed to determine updater package extract path.");
  return install_package(*archive, *settings.package, settings.executable, settings.run_elevated);
}

std::string user_agent(const UpdaterSettings& settings) {
  return std::string(USER_AGENT_NAME) + "/" + settings.current_version.to_string();
}

Result<std::optional<std::string>> check_and_install_with(const UpdaterSettings& settings) {
  // What an install cut short left behind goes first, whatever this check finds.
  if (settings.package) remove_staging_leftovers(*settings.package);
  auto update = check_release(settings);
  // Errors get a prefix naming the phase, "update check: " or "install v<version>: ".
  if (!update) return update.error().context("update check: ");
  if (!*update) return std::optional<std::string>();
  const UpdateRecord& record = **update;
  logging::info(TARGET, "launcher update v{} available (running v{}); downloading", record.version,
                record.current_version);
  if (auto installed = download_and_install(settings, record); !installed) {
    return installed.error().context(fmt::format("install v{}: ", record.version));
  }
  return std::optional<std::string>(record.version);
}

void run_check(shell::AppHandle& app, const std::function<Result<std::optional<std::string>>()>& check) {
  // Once an installed version waits for a restart, no further check runs.
  if (ready_version()) return;
  // CHECKING makes an overlapping call return at once. The Release guard clears it on every way
  // out, early returns included.
  if (CHECKING.exchange(true)) return;
  struct Release {
    ~Release() { CHECKING.store(false); }
  } release;

  auto outcome = check();
  if (!outcome) {
    logging::warn_unless_stopped(TARGET, "launcher update failed: {}", outcome.error().text);
    return;
  }
  if (!*outcome) {
    logging::info(TARGET, "launcher is up to date");
    return;
  }
  const std::string version = **outcome;
  logging::info(TARGET, "launcher v{} installed; waiting for restart", version);
  {
    // READY is written under its mutex before the event goes out, so a reader reacting to the
    // event sees the version.
    std::lock_guard lock(READY.mutex);
    READY.version = version;
  }
  (void)app.emit(APP_UPDATE_READY_EVENT, to_json(AppUpdateReady{version}));
}

void spawn_schedule_with(shell::AsyncRuntime& runtime, std::chrono::milliseconds first,
                         std::chrono::milliseconds interval, std::function<void()> check) {
  // STARTED is set even if the spawn below fails, so later calls still return at once.
  if (STARTED.exchange(true)) return;
  auto spawned = runtime.spawn([first, interval, check = std::move(check)] {
    // The waits end early when the application ends.
    if (!pause_unless_stopped(first)) return;
    for (;;) {
      check();
      if (!pause_unless_stopped(interval)) return;
    }
  });
  // A program that is ending starts no schedule, and that is no failure.
  if (!spawned && spawned.error().text != shell::RUNTIME_STOPPED) {
    logging::error(TARGET, "failed to spawn the launcher update thread: {}", spawned.error().text);
  }
}

}  // namespace quillet_lib::app_updater
