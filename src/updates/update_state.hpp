#pragma once
#include <mutex>
#include <optional>

#include "updates/update_ready.hpp"

namespace velk_ithra_lib::updates {

// The update found at this launch, held for the page.
struct UpdateState {
  std::mutex mutex;
  std::optional<UpdateReady> ready;
};

}  // namespace velk_ithra_lib::updates
