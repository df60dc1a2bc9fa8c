/*
 * Collects a response as libcurl delivers it: header lines build the head in the Transfer, and
 * body chunks pass straight to the handler. Returning fewer bytes than were given makes libcurl
 * abort, so `stopped` and `error` record why.
 */
#include "platform/http/transfer.hpp"

#include "platform/base/text.hpp"

namespace platform::http {

using base::ascii_lower;

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.head_done) return n;  // trailers
  std::string_view line(data, n);
  try {
    if (line.starts_with("HTTP/")) {
      // Replaces the whole head, so fields of an interim 1xx response don't leak into the final
      // one.
      t.head = parse_status_line(trim(line));
      t.last_header.clear();
      return n;
    }
    if (trim(line).empty()) {
      // End of a head; an interim 1xx head is followed by the real one.
      if (t.head.status >= 100 && t.head.status < 200) return n;
      t.head_done = true;
      if (t.handlers->on_head && !t.handlers->on_head(t.head)) {
        t.stopped = true;
        return 0;
      }
      return n;
    }
    // A folded line extends the previous field: "X-A: one" then " two" gives "one two". front() is
    // valid because blank lines have already returned.
    if ((line.front() == ' ' || line.front() == '\t') && !t.last_header.empty()) {
      auto& value = t.head.headers[t.last_header];
      value += ' ';
      value += trim(line);
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    auto name = ascii_lower(trim(line.substr(0, colon)));
    t.head.headers[name] = std::string(trim(line.substr(colon + 1)));
    t.last_header = std::move(name);
    return n;
  } catch (...) {
    // Exceptions must not unwind through libcurl's C frames, so this one is kept in the Transfer.
    t.error = std::current_exception();
    return 0;
  }
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Without a handler the body is discarded but still counted as consumed, so the transfer
  // continues.
  if (!t.handlers->on_body) return n;
  try {
    if (!t.handlers->on_body(std::string_view(data, n))) {
      t.stopped = true;
      return 0;
    }
  } catch (...) {
    t.error = std::current_exception();
    return 0;
  }
  return n;
}

}  // namespace platform::http
