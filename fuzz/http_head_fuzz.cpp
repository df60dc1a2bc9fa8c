// Response heads from servers on the network, fed line by line to the client's header callback as the
// transfer library hands them over (each line with its line end).
#include <cstdint>
#include <string>

#include "platform/http/transfer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  platform::http::Handlers handlers;
  handlers.on_head = [](const platform::http::ResponseHead& head) {
    (void)head.header("content-type");
    return true;
  };
  platform::http::Transfer transfer;
  transfer.handlers = &handlers;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string line(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1));
    rest.remove_prefix(line.size());
    if (platform::http::on_header_line(line.data(), 1, line.size(), &transfer) != line.size()) break;
  }
  return 0;
}
