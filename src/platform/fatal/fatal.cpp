#include "platform/fatal/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // write(2) rather than stdio: this may run on any thread, in any state.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::abort();
}

}  // namespace platform
