// The sync run: what the till made goes up to the store, what the store changed
// comes down, the loyalty source is settled and due points expire, and then the
// watermark `last_sync_at` moves to the run's start time.
//
// Never more than one run goes at a time, program-wide. The steps, in order:
//  1. settings read afresh; the run's watermark is the current time, taken
//     before anything is sent or read;
//  2. pushOrders, pushCustomers, pushCategories (their failures of single
//     records are lines of the result, in that order; a till customer is sent
//     at most once in the run, by whichever step comes to it first);
//  3. pullCatalogue (its lines, of products left out, follow);
//  4. settings read afresh, resolveLoyaltySource, then expirePoints; a failure
//     of either becomes the line "Fidelización: " + its message (after a failed
//     resolution the points do not expire in this run);
//  5. `last_sync_at` = the run's watermark.
// Any other failure (reading the settings or an upload list, the pull, saving
// the watermark) ends the run with that error: what was written before stays,
// and `last_sync_at` keeps its previous value. A read that cannot finish (a
// store that ignores `page`) is such a failure, never a run that goes on for
// ever: however a run ends, the busy flag is cleared.
#pragma once

#include <chrono>
#include <stdexcept>

#include "ui/core/host.h"
#include "ui/sync/sync_types.h"
#include "ui/sync/uploads.h"

namespace tolvan::ui {

// The failure of a run started while another is going.
inline constexpr const char* SYNC_BUSY_TEXT = "Ya hay una sincronización en curso.";
// The start of the line of a failed loyalty step.
inline constexpr const char* LOYALTY_LINE_PREFIX = "Fidelización: ";

// Thrown by runSync and runFullSync when a run is going; its message is SYNC_BUSY_TEXT.
class SyncBusyError : public std::runtime_error {
 public:
  SyncBusyError() : std::runtime_error(SYNC_BUSY_TEXT) {}
};

// Whether a run is going.
bool isSyncRunning();

// One run. `uploadPause` is the wait between two records of an upload step.
Task<SyncResult> runSync(Host& host, const SyncHooks& hooks = {},
                         std::chrono::milliseconds uploadPause = std::chrono::milliseconds(UPLOAD_PAUSE_MS));

// Clears `last_sync_at` (so the run's pull is full), then runSync. The
// watermark is cleared even when a run is going; the call then fails with the
// busy text, and the running run writes its own watermark when it finishes.
Task<SyncResult> runFullSync(Host& host, const SyncHooks& hooks = {},
                             std::chrono::milliseconds uploadPause = std::chrono::milliseconds(UPLOAD_PAUSE_MS));

}  // namespace tolvan::ui
