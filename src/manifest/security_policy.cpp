#include "manifest/security_policy.hpp"

#include <string>

namespace velk_ithra_lib::manifest {

SecurityPolicy security_policy() {
  // "ipc:" and http://ipc.localhost are the two forms of the command bridge's address, and likewise for the
  // portrait scheme.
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
