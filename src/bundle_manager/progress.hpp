// Progress that the bundle store reports while it acquires a bundle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace quillet_lib::bundle_manager {

inline constexpr const char* TARGET = "quillet_lib::bundle_manager";

struct Checking {
  bool operator==(const Checking&) const = default;
};
struct Downloading {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const Downloading&) const = default;
};
struct Preparing {
  std::string version;
  bool operator==(const Preparing&) const = default;
};
struct Installing {
  bool operator==(const Installing&) const = default;
};

using Progress = std::variant<Checking, Downloading, Preparing, Installing>;

// Called on the reporting thread; the reporter waits while it runs.
using ProgressFn = std::function<void(const Progress&)>;

}  // namespace quillet_lib::bundle_manager
