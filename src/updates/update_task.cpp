/*
 * Defines start_update_task with an empty body, so calling it starts nothing.
 */
#include "updates/update_task.hpp"

namespace velk_ithra_lib::updates {

void start_update_task(const platform::app::AppHandle&) {}

}  // namespace velk_ithra_lib::updates
