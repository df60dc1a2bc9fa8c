#pragma once
// The one HTTP client every portrait fetch of the process goes through.
#include <memory>

#include "platform/http/http.hpp"

namespace velk_ithra_lib::portraits {

// Builds the client: the program's User-Agent, 10 s to connect, 20 s for a whole request unless the
// request sets its own. A client that cannot be built stops the program.
std::shared_ptr<platform::http::Client> build_portrait_client();

// The shared client, built on the first call; concurrent first callers wait for that one build.
platform::http::Client& portrait_client();

}  // namespace velk_ithra_lib::portraits
