#pragma once
#include <mutex>
#include <optional>

#include "features/updates/update_ready.hpp"
#include "platform/app/handle.hpp"

namespace velk_ithra_lib::updates {

// The update found at this launch, held for the page.
struct UpdateState {
  std::mutex mutex;
  std::optional<UpdateReady> ready;
};

UpdateState& update_state(const platform::app::AppHandle& app);

// A copy of the update found at this launch, if any.
std::optional<UpdateReady> read_pending_update(platform::app::AppHandle app);

}  // namespace velk_ithra_lib::updates
