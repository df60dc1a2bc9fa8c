#pragma once
#include <string_view>

namespace velk_ithra_lib::manifest {

// The update-signing public key: the base64 text of src/manifest/update-key.pub (a minisign public-key file).
// Its secret half never enters the repository; releases are signed with it from outside (tools/sign-release).
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUY1N0M3OUQ1NjNDRkREQwpSV1RjL1R4V25jZFhueWpYK0YzMU56"
    "QmpVVFg3YmowVmdva1JLQXlzSEFLaEJaVkszemExZ29DYwo=";

}  // namespace velk_ithra_lib::manifest
