#pragma once
#include <webkit2/webkit2.h>

#include "platform/scheme/scheme.hpp"

namespace platform::scheme {

Responder make_responder(WebKitURISchemeRequest* request);
// Answers the request now; main thread only.
void finish(WebKitURISchemeRequest* request, Response response);

}  // namespace platform::scheme
