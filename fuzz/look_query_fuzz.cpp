// The body of the look query's answer, from a server on the network, and the render URL made from it.
#include <cstdint>
#include <string_view>

#include "features/portraits/portrait_fetch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto look =
      velk_ithra_lib::portraits::parse_npc(std::string_view(reinterpret_cast<const char*>(data), size));
  if (look) (void)velk_ithra_lib::portraits::render_url(*look);
  return 0;
}
