// The interface's side of self-update: ask the host whether a newer version
// exists, keep what was found in `UpdaterStore`, offer it in `UpdateSheet`, and on
// request have the host download and install it while the sheet shows the
// progress, then restart into the new version.
//
// The update channel itself (address, signing key) is the host's; the interface
// passes nothing of its own. Failures of the host's commands go to the console
// only ("[updater] check failed: <text>", "[updater] downloadAndInstall failed:
// <text>"); the cashier sees at most the sheet's fixed error texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/core/host.h"
#include "ui/core/i18n.h"
#include "ui/core/store.h"
#include "ui/core/ui_loop.h"
#include "ui/core/view/view.h"

namespace tolvan::ui::shell {

// What a check found.
struct PendingUpdate {
  std::string version;
  std::string notes;  // the host's `body`, "" when it has none
  Json handle;        // the host's record of the update; install goes through its `rid`
};

// How the last install ended, when it did not restart.
enum class UpdateError {
  download,      // the download failed: nothing was installed
  notInstalled,  // the download worked, then the package was refused or could not
                 // be put in place (a folder that is not writable): nothing was installed
  install,       // the new version is installed, but the restart failed
};
// "download", "not_installed" or "install", as the dictionary keys
// "update.err.<name>" use it.
std::string_view updateErrorName(UpdateError error);

// A whole percent, or none while the package size is unknown.
using ProgressReport = std::function<void(std::optional<int> percent)>;

// The percent that the download's channel messages amount to:
// - "Started": 0 when the size is known (contentLength > 0), else none;
// - "Progress": the bytes so far over the size, rounded half up and never above
//   100, when the size is known; nothing while it is not;
// - "Finished": 100.
class DownloadProgress {
 public:
  // The value to report for `message`, when it calls for one.
  std::optional<std::optional<int>> onMessage(const Json& message);
  // "Finished" has come: the whole package was downloaded.
  bool finished() const { return finished_; }

 private:
  double received_ = 0;
  double total_ = 0;
  bool finished_ = false;
};

// Never fails: a failed check is logged and gives none.
Task<std::optional<PendingUpdate>> checkForUpdate(Host& host);

// Downloads and installs `pending`, reporting the percent as it goes, then runs
// `beforeRestart` (the open tickets are saved) and asks the host to restart, a
// call that does not come back when it works. Gives the error otherwise: a failed
// command is a download error until the download has finished ("Finished" on the
// channel), and an install error (notInstalled) after it.
Task<std::optional<UpdateError>> installUpdate(Host& host, const PendingUpdate& pending, ProgressReport report,
                                               std::function<Task<void>()> beforeRestart = {});

struct UpdaterState {
  bool checked = false;
  bool checking = false;
  std::optional<PendingUpdate> pending;
  std::optional<int> progress;  // 0..100; none while no download runs or the size is unknown
  bool installing = false;
  std::optional<UpdateError> error;
};

// A check has finished and found an update.
bool hasPendingUpdate(const UpdaterState& state);

class UpdaterStore : public Store<UpdaterState> {
 public:
  explicit UpdaterStore(Host& host) : Store(UpdaterState{}), host_(host) {}

  // Sets `checking`, checks, then sets `pending` to what was found (none removes an
  // update found before), `checked` and clears `checking`, in one change. When
  // checks overlap, only the one started last sets `pending`, and `checking` holds
  // until it ends.
  Task<void> check();
  // With an update pending and no install running: sets `installing`, clears
  // `error` and sets `progress` to 0; installs, storing every reported percent; then
  // clears `installing` and `progress` and sets `error` to the result. `pending`
  // stays, so that a failed install can be tried again.
  Task<void> install();
  void dismissError();

  // What must be saved before the program restarts into the new version.
  void setBeforeRestart(std::function<Task<void>()> save) { beforeRestart_ = std::move(save); }

 private:
  Host& host_;
  std::uint64_t checksStarted_ = 0;
  std::function<Task<void>()> beforeRestart_;
};

// The update offer: nothing at all while no update is pending; otherwise a sheet
// (name "update") that is open while `open` holds and that Escape closes only while
// no install runs. Its ids: update-title, update-notes (or update-no-notes),
// update-progress, update-error, update-later, update-install.
struct UpdateSheet {
  bool open = false;
  std::function<void()> onClose;

  // `loop` runs the install that the primary button starts.
  void render(view::View& v, UpdaterStore& store, UiLoop& loop, const T& t) const;
};

}  // namespace tolvan::ui::shell
