#pragma once
// The update check of each launch (clean-up, feed, download and verification, install, record, announce) and
// the restart into an installed update.
#include <expected>
#include <string>

#include "platform/app/handle.hpp"

namespace velk_ithra_lib::updates {

// Starts `update_check` as a detached runtime task.
void start_update_task(const platform::app::AppHandle& app);

// The task body: one quiet attempt per launch; every failure before the record ends it with nothing sent.
void update_check(platform::app::AppHandle app);

// Removes the cache entries "update" and "update.installation.json"; every error is ignored.
void clear_downloaded_update(const platform::app::AppHandle& app);

// With an installed update: saves the window's bounds and restarts (never returns). Otherwise
// "no installed update". Runs on a runtime worker, never the main thread.
std::expected<void, std::string> restart_to_update(platform::app::AppHandle app);

}  // namespace velk_ithra_lib::updates
