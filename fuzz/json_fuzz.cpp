// The JSON reader and both writers: whatever the reader accepts, each writer writes, and the text reads back
// as the same value; compact text written from it is a fixed point. compact_text gives the compact writer's
// bytes, or the reader's error, without building the value, and the pretty form made from it is the writer's.
// Arguments read as members are the same whether kept as text or built.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

using namespace platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse(text, {.repeated_keys = RepeatedKeys::reject});
  // Members kept as text from 16 bytes on are the same members as those built.
  auto built = parse_members(text);
  auto split = parse_members(text, {}, 16);
  if (built.has_value() != split.has_value()) std::abort();
  if (built) {
    if (built->too_deep != split->too_deep) std::abort();
    Value joined = split->object;
    for (const auto& [key, member] : split->texts) {
      auto read = parse(member);
      if (member.size() < 16 || !read || to_compact(*read) != member || joined.contains(key)) std::abort();
      joined[key] = std::move(*read);
    }
    if (joined != built->object) std::abort();
  }
  auto value = parse(text);
  auto direct = compact_text(text);
  if (!value) {
    if (direct || direct.error() != value.error()) std::abort();
    return 0;
  }
  if (!direct || *direct != to_compact(*value)) std::abort();
  if (pretty_from_compact(*direct) != to_pretty(*value)) std::abort();
  for (auto write : {&to_compact, &to_pretty}) {
    auto written = write(*value);
    if (!written) std::abort();  // the reader only accepts what a JSON text can carry
    auto again = parse(*written);
    if (!again || *again != *value) std::abort();
  }
  auto compact = to_compact(*value);
  auto reread = parse(*compact);
  if (to_compact(*reread) != compact) std::abort();
  return 0;
}
