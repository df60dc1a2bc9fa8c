// Signature and key files as the feed and the build carry them, and the trusted comment's version check.
// The input holds up to four fields split at NUL bytes: data, public key, signature, version.
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/updater/minisign.hpp"

using namespace platform::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  while (fields.size() < 3) {
    auto at = rest.find('\0');
    if (at == std::string_view::npos) break;
    fields.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  fields.push_back(rest);
  fields.resize(4);
  (void)decode_public_key(fields[1]);
  auto signature = decode_signature(fields[2]);
  if (signature) (void)check_signed_version(signature->trusted_comment, fields[3]);
  (void)check_signed_version(fields[0], fields[3]);
  (void)verify_package(fields[0], fields[1], fields[2], fields[3]);
  return 0;
}
