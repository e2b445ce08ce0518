// Finding the Node.js runtime that runs the bundle's server.
#include <cstdlib>
#include <system_error>

#include "api_bridge/api_bridge.hpp"
#include "api_bridge/fs_error.hpp"
#include "context/launcher_config.hpp"
#include "logging/logging.hpp"
#include "support/app_dirs.hpp"
#include "support/text.hpp"

namespace quillet_lib::api_bridge {
namespace fs = std::filesystem;

namespace {

// A runtime at X.app/Contents/MacOS/node sits inside an application package,
// which an update replaces wholesale; the server runs from a copy in the
// application data folder instead, so the package can be swapped under it.
bool inside_app_package(const fs::path& runtime) {
  const fs::path macos = runtime.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path package = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return false;
  const std::string name = package.filename().string();
  return !name.empty() && is_valid_utf8(name) && name.ends_with(".app");
}

// The copy must be refreshed when either size cannot be read or they differ;
// contents and dates are not compared.
bool copy_needed(const fs::path& runtime, const fs::path& copy) {
  std::error_code ec1, ec2;
  const auto a = fs::file_size(runtime, ec1);
  const auto b = fs::file_size(copy, ec2);
  return ec1 || ec2 || a != b;
}

Result<fs::path> runtime_copy(const fs::path& runtime) {
  auto data_dir = app_data_dir(IDENTIFIER);
  if (!data_dir) return data_dir.error();
  const fs::path dir = *data_dir / "runtime";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("create runtime dir: " + fs_error_text(ec));
  const fs::path copy = dir / "node";
  if (!copy_needed(runtime, copy)) return copy;

  const fs::path partial = dir / "node.partial";
  fs::copy_file(runtime, partial, fs::copy_options::overwrite_existing, ec);
  if (ec) return err("copy Node runtime: " + fs_error_text(ec));
  fs::permissions(partial, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) return err("chmod Node runtime: " + fs_error_text(ec));
  fs::rename(partial, copy, ec);
  if (ec) return err("install Node runtime: " + fs_error_text(ec));
  logging::info(TARGET, "copied bundled Node out of the app bundle → {}", path_display(copy));
  return copy;
}

}  // namespace

Result<fs::path> node_for_executable(const std::optional<fs::path>& executable) {
  std::optional<fs::path> runtime;
  if (executable && executable->has_parent_path()) {
    fs::path candidate = executable->parent_path() / "node";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) runtime = std::move(candidate);
  }
  if (!runtime) {
    logging::warn(TARGET, "bundled Node.js runtime not found; falling back to `node` on PATH");
    return fs::path("node");
  }
  if (inside_app_package(*runtime)) return runtime_copy(*runtime);
  return *runtime;
}

Result<fs::path> node_for_spawn() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return node_for_executable(ec ? std::nullopt : std::optional<fs::path>(std::move(exe)));
}

std::string server_path(const fs::path& runtime) {
  const char* value = std::getenv("PATH");
  std::string path = value != nullptr && is_valid_utf8(value) ? value : "";
  const fs::path dir = runtime.parent_path();
  if (dir.empty()) return path;
  return dir.native() + ":" + path;
}

}  // namespace quillet_lib::api_bridge
