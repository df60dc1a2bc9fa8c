#pragma once
// The update check of each launch (clean-up, feed, download and verification, install, record, announce) and
// the restart into an installed update.
#include <expected>
#include <functional>
#include <string>

#include "features/updates/update_ready.hpp"
#include "platform/app/handle.hpp"

namespace velk_ithra_lib::updates {

// Tells the page what was found ("update-ready"); the shell, which owns the event types, supplies it.
using Announce = std::function<void(const platform::app::AppHandle&, const UpdateReady&)>;

// Starts `update_check` as a detached runtime task.
void start_update_task(const platform::app::AppHandle& app, Announce announce);

// The task body: one quiet attempt per launch; every failure before the record ends it with nothing sent.
void update_check(platform::app::AppHandle app, const Announce& announce);

// Removes the cache entries "update" and "update.installation.json"; every error is ignored.
void clear_downloaded_update(const platform::app::AppHandle& app);

// With an installed update: saves what must outlive the process (`save_state`: the window's bounds) and
// restarts (never returns). Otherwise "no installed update". Runs on a runtime worker, never the main thread.
std::expected<void, std::string> restart_to_update(
    platform::app::AppHandle app, const std::function<void(const platform::app::AppHandle&)>& save_state);

}  // namespace velk_ithra_lib::updates
