#include "manifest/security_policy.hpp"

#include <string>

namespace velk_ithra_lib::manifest {

SecurityPolicy security_policy() {
  // "ipc:" is the bridge's scheme: the asynchronous commands (the catalogue's load and save, the restart)
  // cross to it as a request body and are answered there; every other command is answered as a script-message
  // reply. http://ipc.localhost and http://portrait.localhost are the same addresses' other form, which
  // nothing here serves; the policy names them all the same.
  SecurityPolicy policy;
  policy.csp = {
      {"default-src", "'self' ipc: http://ipc.localhost"},
      {"connect-src", "'self' ipc: http://ipc.localhost " + std::string(ithradb_origin)},
      {"font-src", "'self' data:"},
      {"img-src", "'self' data: portrait: http://portrait.localhost"},
      {"style-src", "'self' 'unsafe-inline'"},
  };
  return policy;
}

}  // namespace velk_ithra_lib::manifest
