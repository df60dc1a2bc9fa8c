#pragma once
// minisign signatures checked with libsodium: Ed25519 over the whole package ("Ed") or over its BLAKE2b-512
// digest ("ED"), plus the global signature that binds the trusted comment to it.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// `base64_file` is the base64 encoding of a whole minisign public-key file (comment line and key line).
std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_file);

// `base64_file` is the base64 encoding of a whole minisign signature file, trusted comment included.
std::expected<Signature, std::string> decode_signature(std::string_view base64_file);

// Checks the key identifier, the signature over `data` and the global signature over the trusted comment.
// Reads `data` in place: no copy of the package is made.
std::expected<void, std::string> verify(std::string_view data, const PublicKey& key,
                                        const Signature& signature);

// The first tab-separated field of the trusted comment that starts with "version:" must name `version`.
// A comment without such a field is accepted.
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view version);

// All of the above: the package as the updater accepts it.
std::expected<void, std::string> verify_package(std::string_view data, std::string_view base64_public_key,
                                                std::string_view base64_signature, std::string_view version);

}  // namespace platform::updater
