#include "lib.hpp"

#include <cstdio>
#include <cstdlib>

#include "context/app_context.hpp"
#include "logging/logging.hpp"
#include "support/stack_thread.hpp"

namespace quillet_lib {
namespace {

constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

// Opens the log before anything else so that every later step, including a
// second launch that only hands itself over, leaves its trace.
Status init_logging(const AppContext& ctx) {
  auto folder = logging::log_folder(ctx.config.identifier);
  if (!folder) return err("could not resolve the log folder: no home directory");
  return logging::open_log_file(*folder, ctx.package_info.name + ".log");
}

[[noreturn]] void fail(const char* what, const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", what, cause.c_str());
  std::exit(101);
}

}  // namespace

void run() {
  EmbeddedAssets assets = build_embedded_assets();
  auto context = run_on_thread<Result<AppContext>>("quillet-context", CONTEXT_STACK_SIZE,
                                                   [&] { return run_inner(std::move(assets)); });
  if (!context) fail("unable to create thread with 8MiB stack", context.error());
  if (!*context) fail("the generated context failed during creation", context->error());
  AppContext ctx = std::move(*context).value();

  if (auto s = init_logging(ctx); !s) fail("error while building Quillet", s.error());

  logging::info(TARGET, "{} {} started", ctx.package_info.name, ctx.package_info.version.to_string());
  std::exit(0);
}

}  // namespace quillet_lib
