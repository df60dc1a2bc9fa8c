// Verifying a 100 MB package in both minisign modes, next to libsodium hashing the same bytes in the same
// run (SHA-512 is the work inside an Ed25519 check of the whole package, BLAKE2b-512 the pre-hash). Prints
// the ratios (goal: at most 1.2x) and the memory the verification adds on top of the one package copy.
#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/updater/minisign.hpp"

namespace {

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string sign_detached(std::string_view message, const unsigned char* secret_key) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), secret_key);
  return sig;
}

// The base64 of a minisign signature file over `data`, in the plain or the pre-hashed mode.
std::string signature_file(std::string_view data, bool prehashed, const std::string& key_id,
                           const unsigned char* secret_key) {
  std::string sig;
  if (prehashed) {
    std::string digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    sig = sign_detached(digest, secret_key);
  } else {
    sig = sign_detached(data, secret_key);
  }
  const std::string comment = "version:2.8.0";
  std::string text = "untrusted comment: bench\n" + b64((prehashed ? "ED" : "Ed") + key_id + sig) + "\n" +
                     "trusted comment: " + comment + "\n" + b64(sign_detached(sig + comment, secret_key)) +
                     "\n";
  return b64(text);
}

double seconds(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  constexpr std::size_t kSize = 100u * 1000 * 1000;
  constexpr int kRounds = 5;

  std::string package(kSize, '\0');
  randombytes_buf(package.data(), package.size());

  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string key_id(8, '\0');
  randombytes_buf(key_id.data(), key_id.size());
  std::string pubkey = b64("untrusted comment: minisign public key bench\n" +
                           b64("Ed" + key_id + std::string(reinterpret_cast<char*>(pk), sizeof pk)) + "\n");

  std::printf("package: %zu bytes, best of %d rounds\n", kSize, kRounds);
  int failures = 0;
  for (bool prehashed : {false, true}) {
    std::string signature = signature_file(package, prehashed, key_id, sk);
    unsigned char digest[crypto_hash_sha512_BYTES];
    auto bytes = reinterpret_cast<const unsigned char*>(package.data());
    auto hash = [&] {
      if (prehashed)
        crypto_generichash(digest, sizeof digest, bytes, package.size(), nullptr, 0);
      else
        crypto_hash_sha512(digest, bytes, package.size());
    };
    hash();  // warm up
    long rss_before = max_rss_kib();
    bool ok = true;
    double verify = 1e9, baseline = 1e9;
    // Interleaved, so that clock changes during the run touch both sides alike.
    for (int i = 0; i < kRounds; ++i) {
      verify = std::min(
          verify, seconds([&] {
            ok = ok && platform::updater::verify_package(package, pubkey, signature, "2.8.0").has_value();
          }));
      baseline = std::min(baseline, seconds(hash));
    }
    long extra_kib = max_rss_kib() - rss_before;

    double ratio = verify / baseline;
    std::printf("%-9s verify %.1f ms, %s %.1f ms: ratio %.3fx (goal <= 1.2x), extra peak memory %ld KiB%s\n",
                prehashed ? "prehashed" : "plain", verify * 1e3, prehashed ? "BLAKE2b-512" : "SHA-512",
                baseline * 1e3, ratio, extra_kib, ok ? "" : "  VERIFICATION FAILED");
    if (!ok) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
