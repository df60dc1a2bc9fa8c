#pragma once
// minisign signatures checked with libsodium: Ed25519 over the whole package ("Ed") or over its BLAKE2b-512
// digest ("ED"), plus the global signature that binds the trusted comment to it.
#include <sodium.h>
#include <array>

#include <cstdint>
#include <expected>
#include <filesystem>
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

// Checks a package fed to it piece by piece, so that memory stays the same whatever the package's size:
// the key identifier, the signature over all the pieces together and the global signature over the trusted
// comment. The plain mode's Ed25519 check is done from its parts, as one pass of SHA-512 over the package.
class StreamVerifier {
 public:
  StreamVerifier(const PublicKey& key, const Signature& signature);
  void update(std::string_view piece);
  // Once, after the last piece.
  std::expected<void, std::string> finish();

 private:
  PublicKey key_;
  Signature signature_;
  crypto_hash_sha512_state sha512_;
  crypto_generichash_state blake2b_;
};

// The same check over bytes held in memory.
std::expected<void, std::string> verify(std::string_view data, const PublicKey& key,
                                        const Signature& signature);

// The first tab-separated field of the trusted comment that starts with "version:" must name `version`.
// A comment without such a field names no version and is refused: the signature alone must tell which
// version it vouches for, or an old signed build could be offered under a newer number.
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view version);

// All of the above: the package as the updater accepts it.
std::expected<void, std::string> verify_package(std::string_view data, std::string_view base64_public_key,
                                                std::string_view base64_signature, std::string_view version);

// The same for a package file, read in pieces of a fixed size.
std::expected<void, std::string> verify_package_file(const std::filesystem::path& file,
                                                     std::string_view base64_public_key,
                                                     std::string_view base64_signature,
                                                     std::string_view version);

}  // namespace platform::updater
