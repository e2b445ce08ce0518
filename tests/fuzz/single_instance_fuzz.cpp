// The hand-over message the running instance reads from its socket: any
// bytes may arrive. What it reads must encode back to the bytes it read, and
// an activation token it takes (which goes to the window system) is always
// of a token's form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "shell/plugins/single_instance.hpp"

using quillet_fuzz::check;
namespace si = quillet_lib::shell::single_instance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto request = si::parse_message(bytes);
  if (!request) return 0;
  if (bytes.find(std::string_view("\0\0", 2)) == std::string_view::npos) {
    check(request->cwd.empty() && request->args.empty(), "a message without a NUL pair gave a request");
    return 0;
  }
  if (const auto& token = request->activation_token) {
    check(token->empty() || si::is_valid_token(*token), "a token of the wrong form was taken");
    check(token->size() <= si::MAX_TOKEN_SIZE, "a token longer than the bound was taken");
  }
  check(si::encode_message(request->cwd, request->args, request->activation_token) == bytes,
        "the request read does not encode back");
  return 0;
}
