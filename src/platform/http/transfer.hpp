#pragma once
// One transfer's state and libcurl's callbacks that fill it, for the client and for the fuzz target that
// feeds response heads to the header callback.
#include <exception>
#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace platform::http {

// What one transfer collects while libcurl drives it.
struct Transfer {
  const Handlers* handlers = nullptr;
  ResponseHead head;
  bool head_done = false;
  bool stopped = false;  // a handler asked to stop; not an error
  std::exception_ptr error;
  std::string last_header;  // for folded continuation lines
};

// libcurl's header callback: one line of a response head, with its line end; `user` is the Transfer.
size_t on_header_line(char* data, size_t size, size_t count, void* user);
// libcurl's write callback: a piece of the body; `user` is the Transfer.
size_t on_body_data(char* data, size_t size, size_t count, void* user);

// The text without the blanks and line ends around it.
std::string_view trim(std::string_view text);

}  // namespace platform::http
