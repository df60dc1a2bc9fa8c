#pragma once
// The update found at this launch, as the page sees it in `pending_update` and the "update-ready" event.
#include <string>

#include "platform/json/json.hpp"

namespace velk_ithra_lib::updates {

struct UpdateReady {
  std::string version;
  bool installed = false;

  friend bool operator==(const UpdateReady&, const UpdateReady&) = default;
};

// Appends the compact JSON form {"version":…,"installed":…}, members in that order. One writer for the
// event's payload and the command's reply, so both texts are identical for one record.
inline void write_update_ready(const UpdateReady& ready, std::string& out) {
  out += "{\"version\":";
  // A version text that is not valid UTF-8 must not throw out of here; it is written with U+FFFD instead.
  out += platform::json::Value(ready.version)
             .dump(-1, ' ', false, platform::json::Value::error_handler_t::replace);
  out += ",\"installed\":";
  out += ready.installed ? "true" : "false";
  out += '}';
}

inline std::string write_update_ready(const UpdateReady& ready) {
  std::string out;
  write_update_ready(ready, out);
  return out;
}

}  // namespace velk_ithra_lib::updates
