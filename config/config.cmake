# Compiled-in configuration. The launcher reads no configuration file and no
# environment variable of its own: these cache variables are the only way to
# change what it talks to and which keys it trusts.

set(QUILLET_BUNDLE_SERVER_BASE "https://updates.quillet.app" CACHE STRING
    "Base URL of the bundle server (manifest, update check, launcher releases)")
set(QUILLET_DOWNLOADS_PAGE "https://quillet.app/download" CACHE STRING
    "Page where users download the launcher")
set(QUILLET_BUNDLE_PUBKEY "e8b2d61f9a47c3052bd8e1a6f4c7093e5d2b8a61c4f70e93b6d1a2584ce7f09b" CACHE STRING
    "Ed25519 public key (64 hexadecimal characters) that bundle archives are signed with")
set(QUILLET_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUM4ODU4ODBDQzY3NzkzOQpSV1E1ZVdmTWdGaUk3SUlaUUN5R1hCRCs0T2dHMitsSmlmamlsbFhSclhWOE1zbHcvYTZVT3VmWQo=" CACHE STRING
    "Base64 of the minisign public-key file that launcher releases are signed with")
set(QUILLET_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM file of the HTTPS root certificates compiled into the launcher")

set(QUILLET_CONFIG_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/build_config.cpp.in)

# Writes a source file holding one set of configuration values.
# quillet_generate_config(<out.cpp> <base> <downloads page> <bundle key> <updater key> <ca file>)
function(quillet_generate_config out base downloads bundle_key updater_key ca_file)
  if(NOT bundle_key MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "bundle public key must be hexadecimal: ${bundle_key}")
  endif()
  string(LENGTH "${bundle_key}" len)
  if(NOT len EQUAL 64)
    message(FATAL_ERROR "bundle public key must be 64 hexadecimal characters, got ${len}")
  endif()
  string(LENGTH "${updater_key}" len)
  if(NOT len EQUAL 152)
    message(FATAL_ERROR "updater public key must be 152 characters of Base64, got ${len}")
  endif()
  if(NOT EXISTS "${ca_file}")
    message(FATAL_ERROR "HTTPS root certificate file not found: ${ca_file}")
  endif()
  string(REGEX REPLACE "/+$" "" base "${base}")
  set(QUILLET_CFG_BASE "${base}")
  set(QUILLET_CFG_DOWNLOADS "${downloads}")
  set(QUILLET_CFG_BUNDLE_KEY "${bundle_key}")
  set(QUILLET_CFG_UPDATER_KEY "${updater_key}")
  file(READ "${ca_file}" QUILLET_CFG_CA_PEM)
  configure_file(${QUILLET_CONFIG_TEMPLATE} ${out} @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ca_file}")
endfunction()
