/*
 * Checks that a package is accepted only with a signature by the expected key, over exactly these
 * bytes, whose trusted comment names the version on offer. One fixture makes two key pairs and a
 * random package once for the suite, then signs that package on demand with the minisign tool,
 * which must therefore be on the path. Other tests build signatures directly with libsodium, check
 * the version comparison alone, or compare the key in the shipped settings with the committed one.
 * Most cases run in both signature modes, legacy and pre-hashed.
 */
#include <gtest/gtest.h>

#include "manifest/app_manifest.hpp"
#include "platform/updater/minisign.hpp"
#include "tests/support/updater_test_support.hpp"

namespace fs = std::filesystem;
namespace up = platform::updater;
using namespace updater_test;

namespace {

// Keys and signatures come from the real minisign tool, made fresh for the run.
class UpdaterMinisign : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, since the tests can share keys and package. -W makes
  // keys without a password, so that signing later needs no prompt.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (const char* name : {"maker", "stranger"}) {
      ASSERT_EQ(run("minisign -G -W -p " + quote(*dir_ / (std::string(name) + ".pub")) + " -s " +
                    quote(*dir_ / (std::string(name) + ".key")) + " >/dev/null"),
                0);
    }
    std::string package(300 * 1024, '\0');
    randombytes_buf(package.data(), package.size());
    write_file(*dir_ / "package", package);
  }
  static void TearDownTestSuite() { delete dir_; }

  // Encodes the whole .pub file, comment line included. The key line inside is base64 already, so
  // a decoder has two layers to undo.
  static std::string pubkey(const char* who) {
    return base64(read_file(*dir_ / (std::string(who) + ".pub")));
  }
  static std::string package() { return read_file(*dir_ / "package"); }

  // Signs the package file; `legacy` makes the plain mode, otherwise the pre-hashed one.
  static std::string sign(const char* who, const std::string& trusted_comment, bool legacy) {
    auto sig = *dir_ / "package.minisig";
    // Each call writes to the same path. Removing the old file first keeps a failed run from
    // handing back the previous call's signature.
    std::filesystem::remove(sig);
    // Input comes from /dev/null so that the tool cannot sit waiting for an answer.
    int status = run("minisign -S -q " + std::string(legacy ? "-l " : "") + "-s " +
                     quote(*dir_ / (std::string(who) + ".key")) + " -m " + quote(*dir_ / "package") + " -x " +
                     quote(sig) + " -t " + quote(trusted_comment) + " </dev/null >/dev/null");
    EXPECT_EQ(status, 0);
    return read_file(sig);
  }

  // Shared by the whole suite: tests must leave the keys and the package file as they are, because
  // later signatures are made from them.
  static TempDir* dir_;
};
TempDir* UpdaterMinisign::dir_ = nullptr;

TEST_F(UpdaterMinisign, AcceptsOnlyTheMakersSignatureOverThisPackageForThisVersion) {
  struct Case {
    const char* name;
    const char* signer;
    std::string trusted_comment;
    bool tamper;
    const char* feed_version;
    bool accepted;
  };
  // The comment is split at tabs and a field counts only if it begins with "version:". The first
  // such field decides, so 2.9.0 followed by 2.8.0 is refused for 2.8.0. Build metadata counts
  // too: 2.8.0+nightly is not 2.8.0, although both have the same precedence in semantic
  // versioning.
  const Case cases[] = {
      {"maker, tab-separated fields", "maker", "timestamp:1714560000\tversion:2.8.0\tfile:app", false,
       "2.8.0", true},
      {"signed version with leading v", "maker", "version:vv2.8.0", false, "2.8.0", true},
      // Whoever controls the feed could otherwise offer an old signed build as any newer version.
      {"no version field", "maker", "timestamp:1714560000\tfile:app", false, "2.8.0", false},
      {"version only in another field's name", "maker", "build-version:2.8.0", false, "2.8.0", false},
      {"another key", "stranger", "version:2.8.0", false, "2.8.0", false},
      {"tampered package", "maker", "version:2.8.0", true, "2.8.0", false},
      {"signed for another version", "maker", "version:2.9.0", false, "2.8.0", false},
      {"signed for a build of that version", "maker", "version:2.8.0+nightly", false, "2.8.0", false},
      {"first version field decides", "maker", "version:2.9.0\tversion:2.8.0", false, "2.8.0", false},
  };
  for (bool legacy : {false, true}) {
    for (const auto& c : cases) {
      std::string sig = sign(c.signer, c.trusted_comment, legacy);
      std::string data = package();
      // Flips one bit in the middle of the copy in memory, after signing; the file on disk stays
      // intact for the next case.
      if (c.tamper) data[data.size() / 2] ^= 0x01;
      // The key is the maker's in every row, which is what makes the stranger's otherwise valid
      // signature fail.
      auto verdict = up::verify_package(data, pubkey("maker"), base64(sig), c.feed_version);
      EXPECT_EQ(verdict.has_value(), c.accepted) << c.name << (legacy ? " (legacy)" : " (prehashed)") << ": "
                                                 << (verdict ? "accepted" : verdict.error());
    }
  }
}

TEST_F(UpdaterMinisign, PackageFileIsVerifiedAsItIsRead) {
  // The file reader works in pieces; the verdict must be the same as over the whole package at once.
  const std::string original = package();
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  std::string flipped_last = original;
  flipped_last.back() ^= 0x01;
  // Changes at the very end show whether the last piece is read in full and whether the length
  // counts, both for a missing byte and for an extra one.
  const Case cases[] = {
      {"the signed package", original, true},
      {"last byte changed", flipped_last, false},
      {"one byte short", original.substr(0, original.size() - 1), false},
      {"one byte more", original + "x", false},
      {"empty", "", false},
  };
  for (bool legacy : {false, true}) {
    // Signed once per mode, over the original package and not over the candidate, so only the
    // first row can match.
    std::string sig = base64(sign("maker", "version:2.8.0", legacy));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (legacy ? " (legacy)" : " (prehashed)"));
      write_file(*dir_ / "candidate", c.bytes);
      auto verdict = up::verify_package_file(*dir_ / "candidate", pubkey("maker"), sig, "2.8.0");
      EXPECT_EQ(verdict.has_value(), c.accepted) << (verdict ? "accepted" : verdict.error());
    }
  }
  // A file that cannot be opened must give an error, even with a good key and signature.
  EXPECT_FALSE(up::verify_package_file(*dir_ / "missing", pubkey("maker"),
                                       base64(sign("maker", "version:2.8.0", false)), "2.8.0"));
}

TEST(UpdaterPlainSignature, AgreesWithLibsodiumOnForgedForms) {
  // The plain mode's check is assembled from its parts, so it must refuse what libsodium's own refuses:
  // the same signature with L added to S (a second encoding of one signature), and a zero R.
  ASSERT_GE(sodium_init(), 0);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // The other fields keep their defaults here and in the signatures below. The message is signed
  // raw, so the default mode must be the plain one for the good signature to pass.
  up::PublicKey key;
  std::copy(pk, pk + 32, key.key.begin());
  const std::string message = "package bytes";
  auto msg = reinterpret_cast<const unsigned char*>(message.data());

  // Signs the 64 signature bytes followed by the trusted comment with the real secret key. The
  // global signature is thus valid even around a forged signature, and the verdict rests on the
  // package signature alone.
  auto signature_of = [&](const std::array<std::uint8_t, 64>& sig) {
    up::Signature s;
    s.signature = sig;
    s.trusted_comment = "version:2.8.0";
    std::string global(sig.begin(), sig.end());
    global += s.trusted_comment;
    crypto_sign_detached(s.global_signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(global.data()), global.size(), sk);
    return s;
  };
  std::array<std::uint8_t, 64> good;
  crypto_sign_detached(good.data(), nullptr, msg, message.size(), sk);

  // S + L, little-endian, with L = 2^252 + 27742317777372353535851937790883648493.
  static constexpr std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  std::array<std::uint8_t, 64> s_plus_l = good;
  unsigned carry = 0;
  // S fills bytes 32 to 63, lowest byte first, so the sum runs upwards with a carry. If the first
  // byte of S is 0x20, then 0x20 + 0xed = 0x10d stores 0x0d and carries 1. S is below L, so the
  // sum stays below 2^254 and no carry is lost at the end.
  for (int i = 0; i < 32; ++i) {
    unsigned sum = s_plus_l[32 + i] + kL[i] + carry;
    s_plus_l[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  std::array<std::uint8_t, 64> zero_r = good;
  // R is the first half of the signature; S stays as it was.
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  std::array<std::uint8_t, 64> other_message;
  // A genuine signature by the same key, but over the message without its last byte.
  crypto_sign_detached(other_message.data(), nullptr, msg, message.size() - 1, sk);

  for (const auto& sig : {good, s_plus_l, zero_r, other_message}) {
    // The expected verdict comes from libsodium itself, so the test holds the two implementations
    // together instead of repeating assumed results.
    bool sodium = crypto_sign_verify_detached(sig.data(), msg, message.size(), pk) == 0;
    bool ours = up::verify(message, key, signature_of(sig)).has_value();
    EXPECT_EQ(ours, sodium);
  }
  // Without this, two checks that refused everything would still agree.
  EXPECT_TRUE(up::verify(message, key, signature_of(good)));
}

TEST_F(UpdaterMinisign, TrustedCommentIsBoundToTheSignature) {
  // Someone who edits the version in the trusted comment cannot re-sign it: the global signature fails.
  for (bool legacy : {false, true}) {
    std::string sig = sign("maker", "timestamp:1714560000\tversion:2.8.0", legacy);
    auto at = sig.find("version:2.8.0");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of "version:2.8.0", and the new text is as long, so nothing else in the
    // signature file moves.
    sig.replace(at, 13, "version:2.9.0");
    // The offered version matches the edited comment, so the version check cannot be what refuses
    // it.
    auto verdict = up::verify_package(package(), pubkey("maker"), base64(sig), "2.9.0");
    EXPECT_FALSE(verdict) << (legacy ? "legacy" : "prehashed");
  }
}

TEST_F(UpdaterMinisign, ModeIsReadFromTheSignature) {
  auto prehashed = up::decode_signature(base64(sign("maker", "version:2.8.0", false)));
  auto legacy = up::decode_signature(base64(sign("maker", "version:2.8.0", true)));
  // Both results are dereferenced below, so the test has to stop here if either failed to decode.
  ASSERT_TRUE(prehashed && legacy);
  EXPECT_TRUE(prehashed->prehashed);
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_EQ(prehashed->trusted_comment, "version:2.8.0");
}

TEST_F(UpdaterMinisign, RejectsUndecodableKeysAndSignatures) {
  std::string good_sig = base64(sign("maker", "version:2.8.0", false));
  std::string good_key = pubkey("maker");
  std::string sig_text = sign("maker", "version:2.8.0", false);

  // Wrapped base64, as base64 tools print it, is still the same text.
  std::string wrapped = good_sig;
  // The step is 77, not 76, because each inserted newline pushes the rest on by one: breaks at 76,
  // 153 and 230 leave lines of 76 characters.
  for (std::size_t i = 76; i < wrapped.size(); i += 77) wrapped.insert(i, "\n");
  EXPECT_TRUE(up::verify_package(package(), good_key, wrapped, "2.8.0"));

  struct Case {
    const char* name;
    std::string key;
    std::string signature;
  };
  std::string no_trusted = sig_text.substr(0, sig_text.find("trusted comment"));
  // Each row pairs one bad half with a good one, so a refusal can be traced to the key or to the
  // signature.
  const Case cases[] = {
      {"key not base64", "not base64!", good_sig},
      {"key file truncated", base64("untrusted comment: minisign public key 1\nRWQf6LRCGA9i53ml\n"),
       good_sig},
      {"signature not base64", good_key, "%%%"},
      {"signature without trusted comment", good_key, base64(no_trusted)},
      {"empty signature", good_key, ""},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(up::verify_package(package(), c.key, c.signature, "2.8.0")) << c.name;
}

TEST(UpdaterSignedVersion, ComparesAsVersionsOrAsText) {
  struct Case {
    const char* comment;
    const char* version;
    bool accepted;
  };
  // Texts that are not versions must match exactly, as "nightly" does. An empty value, a trailing
  // space or a pre-release suffix is enough to refuse 2.8.0.
  const Case cases[] = {
      {"version:2.8.0", "2.8.0", true},
      {"version:v2.8.0", "v2.8.0", true},
      {"file:x\tbuild-version:2.9.0\tversion:2.8.0", "2.8.0", true},  // a field must begin with the name
      {"", "2.8.0", false},
      {"timestamp:1714560000\tfile:app", "2.8.0", false},
      {"version:nightly", "nightly", true},  // not versions: exact text
      {"version:nightly", "2.8.0", false},
      {"version:", "2.8.0", false},
      {"version:2.8.0-rc.1", "2.8.0", false},
      {"version:2.8.0 ", "2.8.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(up::check_signed_version(c.comment, c.version).has_value(), c.accepted) << c.comment;
}

}  // namespace

namespace {

// The compiled-in key must be the committed public key, or no release could ever be installed.
TEST(UpdaterProjectKey, ShippedSettingsCarryTheCommittedPublicKey) {
  auto settings = velk_ithra_lib::manifest::updater_settings();
  ASSERT_TRUE(settings["pubkey"].is_string());
  std::string shipped = settings["pubkey"].get<std::string>();
  // Catches a cut or line-wrapped copy of the key text by its length, before decoding is tried.
  EXPECT_EQ(shipped.size(), 152u);
  auto key = up::decode_public_key(shipped);
  ASSERT_TRUE(key) << key.error();
  // Read from the source tree when the test runs, so that tree must still be at the path built in.
  auto committed =
      up::decode_public_key(base64(read_file(fs::path(VELK_SOURCE_DIR) / "src/manifest/update-key.pub")));
  ASSERT_TRUE(committed) << committed.error();
  // Compares the decoded id and key, so a difference in the file's comment line alone would not
  // matter.
  EXPECT_EQ(key->key_id, committed->key_id);
  EXPECT_EQ(key->key, committed->key);
}

}  // namespace
