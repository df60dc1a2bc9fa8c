// Two measures of the update's package check.
//
// Memory: a 500 MB package signed by the minisign tool is downloaded from an HTTPS server on 127.0.0.1
// (through the loopback proxy, as the program fetches it) and verified, in both minisign modes. The peak
// resident size while that runs is printed against this process's resident size at rest just before, with
// the HTTP client, TLS and libsodium already loaded; the goal is at most 64 MB above it.
//
// Speed: verifying a 100 MB package in memory, in both modes, next to libsodium hashing the same bytes in
// the same run (SHA-512 is the work inside an Ed25519 check of the whole package, BLAKE2b-512 the
// pre-hash); the goal is at most 1.2x.
#include <sodium.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "platform/updater/minisign.hpp"
#include "platform/updater/updater.hpp"
#include "support/report.hpp"
#include "tests/support/test_network.hpp"

namespace {

std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Lowers the recorded peak to the present resident size, so that one measure starts afresh.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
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

int memory_bench() {
  constexpr std::size_t kSize = 500u * 1000 * 1000;
  constexpr long kGoalKib = 64 * 1024;
  const std::string host = "updates.velkithra.app";
  const std::string path = "/velk/VelkIthra-2.8.0.AppImage";

  velk_test::TempDir dir;
  auto file = dir.path() / "package";
  {
    // The server's body is this many 'x' bytes; the signed file must hold the same.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (std::size_t left = kSize; left > 0;) {
      std::size_t n = std::min(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  auto quoted = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  if (run("minisign -G -W -p " + quoted(dir.path() / "key.pub") + " -s " + quoted(dir.path() / "key.sec") +
          " >/dev/null") != 0)
    return std::fprintf(stderr, "minisign could not make a key\n"), 1;
  std::string signatures[2];
  for (int legacy = 0; legacy < 2; ++legacy) {
    auto sig = dir.path() / (legacy ? "legacy.minisig" : "prehashed.minisig");
    if (run("minisign -S -q " + std::string(legacy ? "-l " : "") + "-s " + quoted(dir.path() / "key.sec") +
            " -m " + quoted(file) + " -x " + quoted(sig) + " -t version:2.8.0 </dev/null >/dev/null") != 0)
      return std::fprintf(stderr, "minisign could not sign\n"), 1;
    signatures[legacy] = b64(read_text(sig));
  }
  std::filesystem::remove(file);  // the downloaded copy is the only one on disk while measuring

  velk_test::TestNetwork net({host});
  net.route(host, path, {.body_size = kSize});
  net.route(host, "/warm-up", {.body = "{}"});
  platform::json::Value settings = {{"endpoints", {"https://" + host + "/warm-up"}},
                                    {"pubkey", b64(read_text(dir.path() / "key.pub"))}};
  auto updater =
      platform::updater::Updater::prepare(settings, "2.7.0", {}, platform::updater::PackageKind::appimage);
  if (!updater) return std::fprintf(stderr, "%s\n", updater.error().c_str()), 1;
  (void)updater->check();  // loads and starts everything a request needs

  // The package lands in a private directory under TMPDIR, removed with it.
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  const long idle = status_kib("VmRSS");
  std::printf("memory: %zu-byte package downloaded over HTTPS on loopback and verified\n", kSize);
  std::printf("idle resident size %.1f MB\n", idle / 1024.0);
  int failures = 0;
  for (int legacy = 0; legacy < 2; ++legacy) {
    velk_bench::progress("memory: the %s package", legacy ? "plain" : "prehashed");
    if (!reset_peak()) return std::fprintf(stderr, "cannot reset the peak resident size\n"), 1;
    platform::updater::Update update{"2.8.0", "https://" + host + path, signatures[legacy], {}, {}};
    std::optional<std::string> error;
    double took = seconds([&] {
      auto package = updater->download_and_verify(update);
      if (!package) error = package.error();
    });
    const long peak = status_kib("VmHWM");
    const long added = peak - idle;
    std::printf(
        "%-9s peak %.1f MB = idle + %.1f MB in %.1f s: ratio %.3fx of idle + 64 MB (goal <= 1.0x) %s%s%s\n",
        legacy ? "plain" : "prehashed", peak / 1024.0, added / 1024.0, took,
        double(peak) / double(idle + kGoalKib),
        velk_bench::verdict(double(peak) / double(idle + kGoalKib), 1.0), error ? "  FAILED: " : "",
        error ? error->c_str() : "");
    if (error || added > kGoalKib) ++failures;
  }
  return failures;
}

int speed_bench() {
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

  std::printf("speed: %zu-byte package in memory, best of %d rounds\n", kSize, kRounds);
  int failures = 0;
  for (bool prehashed : {false, true}) {
    velk_bench::progress("speed: the %s package", prehashed ? "prehashed" : "plain");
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
    double ratio = verify / baseline;
    std::printf("%-9s verify %.1f ms, %s %.1f ms: ratio %.3fx (goal <= 1.2x) %s%s\n",
                prehashed ? "prehashed" : "plain", verify * 1e3, prehashed ? "BLAKE2b-512" : "SHA-512",
                baseline * 1e3, ratio, velk_bench::verdict(ratio, 1.2), ok ? "" : "  VERIFICATION FAILED");
    if (!ok) ++failures;
  }
  return failures;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  // Memory first: the speed measure's package in memory would otherwise stand in the peak.
  int failures = memory_bench();
  failures += speed_bench();
  return failures == 0 ? 0 : 1;
}
