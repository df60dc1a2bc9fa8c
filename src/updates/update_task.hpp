#pragma once
#include "platform/app/handle.hpp"

namespace velk_ithra_lib::updates {

// Starts the update check of this launch as a detached runtime task.
void start_update_task(const platform::app::AppHandle& app);

}  // namespace velk_ithra_lib::updates
