// Who may command the application: its own pages, and of them only the top frame's bridge, which alone holds
// the window's key.
#include <sys/random.h>

#include <cerrno>

#include "platform/app/bridge_internal.hpp"
#include "platform/base/os_error.hpp"
#include "platform/fatal/fatal.hpp"

namespace platform::bridge {

bool shows_own_page(const window::WindowRecord& window) {
  const char* uri = window.webview ? webkit_web_view_get_uri(window.webview) : nullptr;
  return app::is_own_page(uri);
}

bool from_top_page(const window::WindowRecord& window, std::string_view& message) {
  if (!holds_key(window, message.substr(0, window.bridge_key.size()))) return false;
  message.remove_prefix(window.bridge_key.size());
  return true;
}

bool holds_key(const window::WindowRecord& window, std::string_view presented) {
  const std::string& key = window.bridge_key;
  if (key.empty() || presented.size() != key.size()) return false;
  // Compared in full whatever the first difference, so the answer's timing tells nothing about the key.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < key.size(); ++i) differ |= static_cast<unsigned char>(presented[i] ^ key[i]);
  return differ == 0;
}

std::string new_page_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal(base::errno_text("the bridge key could not be made"));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) key += {hex[b >> 4], hex[b & 15]};
  return key;
}

}  // namespace platform::bridge
