#include "lib.hpp"

#include <cstdio>
#include <cstdlib>

#include "context/app_context.hpp"
#include "logging/logging.hpp"
#include "shell/gtk/gtk_internal.hpp"
#include "shell/plugins/plugins.hpp"
#include "support/stack_thread.hpp"

namespace quillet_lib {
namespace {

constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

[[noreturn]] void fail(const char* what, const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", what, cause.c_str());
  std::exit(101);
}

}  // namespace

void on_second_instance(shell::AppHandle&, const std::vector<std::string>&, const std::string&) {
  logging::info(TARGET, "second Quillet instance requested; focusing existing window");
}

Status setup_app(shell::AppHandle& app) {
  const PackageMetadata& package = app.package_info();
  logging::info(TARGET, "{} {} started", package.name, package.version.to_string());
  // Nothing to show yet: no main window, status-bar icon or boot sequence is
  // part of this build, so the launcher ends as soon as it has started.
  app.exit(0);
  return {};
}

shell::Builder app_builder() {
  shell::Builder builder;
  builder.plugin(shell::plugins::logging())
      .plugin(shell::plugins::notifications())
      .plugin(shell::plugins::updater())
      .plugin(shell::plugins::single_instance(on_second_instance));
  builder.setup_hook(setup_app);
  return builder;
}

void run() {
  shell::Builder builder = app_builder();

  EmbeddedAssets assets = build_embedded_assets();
  auto context = run_on_thread<Result<AppContext>>("quillet-context", CONTEXT_STACK_SIZE,
                                                   [&] { return run_inner(std::move(assets)); });
  if (!context) fail("unable to create thread with 8MiB stack", context.error());
  if (!*context) fail("the generated context failed during creation", context->error());

  // Initialises the plug-ins in order: the log file is opened first, then a
  // second launch hands itself over to the running instance and ends here.
  auto app = shell::gtk::build(std::move(builder), std::move(*context).value());
  if (!app) fail("error while building Quillet", app.error());
  shell::gtk::run(std::move(*app), {});
}

}  // namespace quillet_lib
