/*
 * Decides whether a package was signed with a given minisign key and for a given version. The
 * base64 texts are decoded into a PublicKey and a Signature, a StreamVerifier hashes the package
 * bytes as they arrive, and its finish() settles both the package signature and the one over the
 * trusted comment. check_signed_version then compares that comment with the offered version.
 * verify_package does this for bytes in memory, signature first; verify_package_file tests the
 * version and key identifier before it reads the file. The first failure ends the work and comes
 * back as text.
 */
#include "platform/updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/fd.hpp"
#include "platform/base/os_error.hpp"
#include "platform/updater/semver.hpp"

namespace platform::updater {
namespace {

// No trailing space here, unlike the trusted prefix: this comment is only recognised, while the
// text after the trusted prefix is signed and must be cut out exactly.
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kReadPiece = 1 << 20;

// The local static runs sodium_init() once, even with several threads. It returns 1 when the
// library was already set up, so only a negative status is a failure.
std::expected<void, std::string> ensure_sodium() {
  static const int status = sodium_init();
  if (status < 0) return std::unexpected("libsodium could not be initialised");
  return {};
}

// Decodes padded, standard-alphabet base64. Characters listed in `ignore` are skipped; with
// nullptr none are, so a stray space makes the text invalid.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text,
                                                                    const char* ignore) {
  // Room for the largest possible result, rounded up: a 56-character key line gets 56 / 4 * 3 + 3
  // = 45 bytes, of which 42 are used and kept by the resize below.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot use and may still
  // report success, so the end must also be compared with the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), ignore, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected("invalid base64");
  out.resize(length);
  return out;
}

// The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// newline adds no empty line, but blank lines in between are kept and count as lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The outer encoding may be wrapped (base64 tools break lines); the file inside may not.
std::expected<std::string, std::string> decode_file(std::string_view base64_file, const char* what) {
  auto bytes = base64_decode(base64_file, " \t\r\n");
  if (!bytes) return std::unexpected(std::string(what) + " is not valid base64");
  return std::string(bytes->begin(), bytes->end());
}

// N comes from the destination array and the source length is not checked, so callers test the
// decoded size first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
  std::copy(from, from + N, out.begin());
}

}  // namespace

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64_file) {
  auto file = decode_file(base64_file, "the public key");
  if (!file) return std::unexpected(file.error());
  auto lines = split_lines(*file);
  // The comment line is optional: a file holding just the key line is accepted too.
  if (!lines.empty() && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.empty()) return std::unexpected("the public key file has no key line");
  auto raw = base64_decode(lines[0], nullptr);
  // The 42 bytes are the algorithm mark (0-1), the key identifier (2-9) and the Ed25519 key
  // (10-41), which gives the offsets used below.
  if (!raw || raw->size() != 2 + 8 + 32) return std::unexpected("the public key line is malformed");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected("the public key is not an Ed25519 key");
  PublicKey key;
  copy_into(key.key_id, raw->data() + 2);
  copy_into(key.key, raw->data() + 10);
  return key;
}

std::expected<Signature, std::string> decode_signature(std::string_view base64_file) {
  auto file = decode_file(base64_file, "the signature");
  if (!file) return std::unexpected(file.error());
  auto lines = split_lines(*file);
  // Position gives each line its meaning: untrusted comment, signature, trusted comment, global
  // signature. Lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return std::unexpected("the signature file is malformed");

  auto raw = base64_decode(lines[1], nullptr);
  if (!raw || raw->size() != 2 + 8 + 64) return std::unexpected("the signature line is malformed");
  Signature sig;
  // The case of the second letter selects what was signed, and so which hash StreamVerifier runs.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return std::unexpected("unsupported signature algorithm");
  }
  copy_into(sig.key_id, raw->data() + 2);
  copy_into(sig.signature, raw->data() + 10);

  // The prefix is left out because the global signature covers only the text after it; keeping it
  // would make finish() refuse the comment.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(lines[3], nullptr);
  if (!global || global->size() != 64) return std::unexpected("the global signature is malformed");
  copy_into(sig.global_signature, global->data());
  return sig;
}

// The hash is chosen and started here, so the signature must be known before the first package
// byte is hashed.
StreamVerifier::StreamVerifier(const PublicKey& key, const Signature& signature)
    : key_(key), signature_(signature) {
  if (!ensure_sodium()) return;  // finish() reports it
  if (signature_.prehashed) {
    // Unkeyed, with the longest digest (64 bytes). finish() must ask for the same length.
    crypto_generichash_init(&blake2b_, nullptr, 0, crypto_generichash_BYTES_MAX);
  } else {
    // Ed25519 hashes R, then the public key, then the message.
    crypto_hash_sha512_init(&sha512_);
    // The first 32 bytes of the signature are R; the other 32, S, take no part in the hash.
    crypto_hash_sha512_update(&sha512_, signature_.signature.data(), 32);
    crypto_hash_sha512_update(&sha512_, key_.key.data(), key_.key.size());
  }
}

// Pieces must come in package order, but where they are cut makes no difference to the hash.
void StreamVerifier::update(std::string_view piece) {
  auto bytes = reinterpret_cast<const unsigned char*>(piece.data());
  if (signature_.prehashed)
    crypto_generichash_update(&blake2b_, bytes, piece.size());
  else
    crypto_hash_sha512_update(&sha512_, bytes, piece.size());
}

std::expected<void, std::string> StreamVerifier::finish() {
  if (auto ok = ensure_sodium(); !ok) return ok;
  // The identifier is not covered by either signature, so a match proves nothing; this test only
  // gives a clearer error than a failed signature would.
  if (signature_.key_id != key_.key_id) return std::unexpected("the package was signed with another key");
  const std::string mismatch = "the signature does not match the package";

  if (signature_.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
    crypto_generichash_final(&blake2b_, digest.data(), digest.size());
    // In this mode the signed message is the 64-byte digest itself, so the library's ordinary
    // one-shot check is enough.
    if (crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(),
                                    key_.key.data()) != 0)
      return std::unexpected(mismatch);
  } else {
    // [S]B = R + [h]A with h = SHA-512(R || A || M) mod L, checked as libsodium does: S below L, R and A
    // valid points of the prime-order group, and [S]B - [h]A encoding to exactly R.
    const unsigned char* r = signature_.signature.data();
    const unsigned char* s = r + 32;
    const unsigned char* a = key_.key.data();
    // The reduction takes 64 bytes, so S is widened with zeros at its high, little-endian end. A
    // value below L comes back unchanged; L + 5 would come back as 5 and be refused. Without this
    // test, S and S + L would both pass for the same package.
    std::array<unsigned char, 64> wide{};
    std::copy(s, s + 32, wide.begin());
    std::array<unsigned char, 32> reduced_s;
    crypto_core_ed25519_scalar_reduce(reduced_s.data(), wide.data());
    if (sodium_memcmp(reduced_s.data(), s, 32) != 0) return std::unexpected(mismatch);
    if (!crypto_core_ed25519_is_valid_point(r) || !crypto_core_ed25519_is_valid_point(a))
      return std::unexpected(mismatch);

    std::array<unsigned char, 64> hash;
    // Ends the running hash of R, A and the package; the 64-byte result is then reduced mod L to
    // the scalar h.
    crypto_hash_sha512_final(&sha512_, hash.data());
    std::array<unsigned char, 32> h, sb, ha, check;
    crypto_core_ed25519_scalar_reduce(h.data(), hash.data());
    // The noclamp forms are needed because S and h must be used exactly as they are: clamping
    // changes bits of the scalar and would break the equation. A non-zero return from any step
    // counts as a mismatch.
    if (crypto_scalarmult_ed25519_base_noclamp(sb.data(), s) != 0 ||
        crypto_scalarmult_ed25519_noclamp(ha.data(), h.data(), a) != 0 ||
        crypto_core_ed25519_sub(check.data(), sb.data(), ha.data()) != 0 ||
        sodium_memcmp(check.data(), r, 32) != 0)
      return std::unexpected(mismatch);
  }

  // The trusted comment carries the signed version: it must be bound to this very signature.
  std::string global_message(signature_.signature.begin(), signature_.signature.end());
  // The signed message is the 64 signature bytes followed directly by the comment. A comment taken
  // from another signature file therefore fails, even when the same key made both.
  global_message += signature_.trusted_comment;
  if (crypto_sign_verify_detached(signature_.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key_.key.data()) != 0)
    return std::unexpected("the trusted comment's signature does not match");
  return {};
}

std::expected<void, std::string> verify(std::string_view data, const PublicKey& key, const Signature& sig) {
  StreamVerifier verifier(key, sig);
  verifier.update(data);
  return verifier.finish();
}

// For "file:x\tversion:v1.2.0" and the version "1.2.0", the first field is passed over and the
// second matches once the 'v' is gone. The first "version:" field decides; later ones are not
// looked at.
std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                      std::string_view version) {
  constexpr std::string_view kField = "version:";
  std::string_view rest = trusted_comment;
  for (;;) {
    auto tab = rest.find('\t');
    auto field = rest.substr(0, tab);
    if (field.starts_with(kField)) {
      auto signed_text = field.substr(kField.size());
      auto a = Version::parse(strip_leading_v(signed_text));
      auto b = Version::parse(strip_leading_v(version));
      // When either side is not a semantic version, the texts must be identical, with any leading
      // 'v' counted.
      bool same = a && b ? *a == *b : signed_text == version;
      if (!same)
        return std::unexpected("the package was signed for version " + std::string(signed_text) + ", not " +
                               std::string(version));
      return {};
    }
    if (tab == std::string_view::npos)
      return std::unexpected("the signature's trusted comment names no version");
    rest.remove_prefix(tab + 1);
  }
}

std::expected<void, std::string> verify_package(std::string_view data, std::string_view base64_public_key,
                                                std::string_view base64_signature, std::string_view version) {
  auto key = decode_public_key(base64_public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = decode_signature(base64_signature);
  if (!sig) return std::unexpected(sig.error());
  // The signature comes first, so the comment read on the next line is already known to be signed.
  if (auto ok = verify(data, *key, *sig); !ok) return ok;
  return check_signed_version(sig->trusted_comment, version);
}

std::expected<void, std::string> verify_package_file(const std::filesystem::path& file,
                                                     std::string_view base64_public_key,
                                                     std::string_view base64_signature,
                                                     std::string_view version) {
  auto key = decode_public_key(base64_public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = decode_signature(base64_signature);
  if (!sig) return std::unexpected(sig.error());
  // Cheap refusals first: no point reading a large package for a signature that names another version.
  if (auto ok = check_signed_version(sig->trusted_comment, version); !ok) return ok;
  // finish() makes the same comparison; doing it here saves reading the file.
  if (sig->key_id != key->key_id) return std::unexpected("the package was signed with another key");

  base::Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(base::errno_text("cannot read " + file.string()));
  StreamVerifier verifier(*key, *sig);
  std::vector<char> buffer(kReadPiece);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::errno_text("cannot read " + file.string()));
    if (n == 0) break;
    // A read may return less than the buffer holds, so only the n bytes just read are passed on.
    verifier.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  // The version was compared while the comment was still unverified. This result is what confirms
  // the comment, so the earlier match counts only if it succeeds.
  return verifier.finish();
}

}  // namespace platform::updater
