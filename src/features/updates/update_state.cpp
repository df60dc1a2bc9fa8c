/*
 * Gives access to the app's UpdateState and copies its record out under the mutex that the update
 * task also takes.
 */
#include "features/updates/update_state.hpp"

namespace velk_ithra_lib::updates {

UpdateState& update_state(const platform::app::AppHandle& app) {
  return app.state<UpdateState>();
}

std::optional<UpdateReady> read_pending_update(platform::app::AppHandle app) {
  auto& state = update_state(app);
  std::lock_guard lock(state.mutex);
  return state.ready;
}

}  // namespace velk_ithra_lib::updates
