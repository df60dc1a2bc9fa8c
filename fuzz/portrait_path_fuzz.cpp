// The path of a "portrait" URI as the page asks for it: an id is only ever one to nine digits.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/portraits/portrait_task.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto id = velk_ithra_lib::portraits::parse_portrait_path(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!id) return 0;
  if (id->empty() || id->size() > 9 || id->find_first_not_of("0123456789") != std::string::npos) std::abort();
  return 0;
}
