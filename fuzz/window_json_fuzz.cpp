// window.json as found on disk: any bytes read, and usable bounds written back read as the same bounds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/window/bounds.hpp"
#include "platform/json/writer.hpp"

using namespace velk_ithra_lib::overlay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bounds = parse_bounds(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!bounds) return 0;
  auto text = platform::json::to_pretty(bounds_to_json(*bounds));
  if (!text) std::abort();
  auto again = parse_bounds(*text);
  if (!again || again->x != bounds->x || again->y != bounds->y || again->width != bounds->width ||
      again->height != bounds->height)
    std::abort();
  return 0;
}
