#include "platform/fatal/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/base/fd.hpp"

namespace platform {

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  // write(2) rather than stdio: this may run on any thread, in any state.
  (void)base::write_all(STDERR_FILENO, line);
  std::abort();
}

}  // namespace platform
