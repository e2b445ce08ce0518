// The values fixed when the launcher is built (config/config.cmake). The product
// executable and the test programs link different sets of them.
#pragma once

#include <string_view>

namespace quillet_lib::build_config {

// Bundle server base URL without a trailing "/".
extern const std::string_view BUNDLE_SERVER_BASE;
// Page that users are sent to when they need a newer launcher or a runtime.
extern const std::string_view DOWNLOADS_PAGE;
// Ed25519 public key of bundle archives, 64 hexadecimal characters.
extern const std::string_view BUNDLE_PUBLIC_KEY_HEX;
// Base64 of the minisign public-key file of launcher releases (152 characters).
extern const std::string_view UPDATER_PUBLIC_KEY;
// The self-updater's release document: the base followed by "/updater/latest.json".
extern const std::string_view UPDATER_ENDPOINT;
// PEM text of the HTTPS root certificates that server certificates are checked against.
extern const std::string_view CA_ROOTS_PEM;

}  // namespace quillet_lib::build_config
