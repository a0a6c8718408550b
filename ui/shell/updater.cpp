/*
 * Drives self-update from the check to the restart through named host commands, and draws the
 * offer. The store's coroutines wrap the free functions: a check fills the pending update, an
 * install passes its handle back to the host, and the channel's messages become percents that flow
 * through a report callback into the store's state. The sheet draws from that state, and its
 * install button spawns the store's coroutine on the loop. Since a coroutine can outlast the
 * store, it tests a lifetime token after its wait, before touching members again.
 */
#include "ui/shell/updater.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <utility>

#include "ui/core/sheet.h"

namespace tolvan::ui::shell {

using namespace std::string_view_literals;

namespace {

std::string messageOf(const std::exception& e) { return e.what(); }

// A missing or non-numeric field, or a record that is no object, reads as 0, which the caller
// takes as an unknown size or an empty chunk.
double numberField(const Json& record, const char* field) {
  if (!record.is_object()) return 0;
  auto it = record.find(field);
  return it != record.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

// `install` leaves the switch for the final return, so a value outside the enum also gets a name.
std::string_view updateErrorName(UpdateError error) {
  switch (error) {
    case UpdateError::download:
      return "download"sv;
    case UpdateError::notInstalled:
      return "not_installed"sv;
    case UpdateError::install:
      break;
  }
  return "install"sv;
}

// The two optional layers differ: an outer none means there is nothing to report, while an outer
// value holding none reports that the percent is unknown. `std::nullopt` gives the first;
// returning an empty `std::optional<int>` gives the second.
std::optional<std::optional<int>> DownloadProgress::onMessage(const Json& message) {
  if (!message.is_object() || !message.contains("event") || !message["event"].is_string()) return std::nullopt;
  const std::string& event = message["event"].get_ref<const std::string&>();
  const Json data = message.contains("data") ? message["data"] : Json(nullptr);
  if (event == "Started") {
    // A negative length is raised to 0 and so counts as unknown.
    total_ = std::max(0.0, numberField(data, "contentLength"));
    received_ = 0;
    return total_ > 0 ? std::optional<int>(0) : std::optional<int>();
  }
  if (event == "Progress") {
    received_ += std::max(0.0, numberField(data, "chunkLength"));
    if (total_ <= 0) return std::nullopt;
    // Half up, and never past the end even when more arrives than was announced.
    const double percent = std::floor(received_ / total_ * 100 + 0.5);
    // With 800 bytes announced, 100 received make 12.5, reported as 13; 900 received make 113,
    // capped to 100.
    return std::optional<int>(static_cast<int>(std::min(100.0, percent)));
  }
  // Reports 100 even when the size was unknown, and sets the flag that later tells a refused
  // package from a failed download.
  if (event == "Finished") {
    finished_ = true;
    return std::optional<int>(100);
  }
  return std::nullopt;
}

Task<std::optional<PendingUpdate>> checkForUpdate(Host& host) {
  try {
    std::string key = "plugin:updater|check";
    Json args = Json::object();
    Json found = co_await host.call(std::move(key), std::move(args));
    if (found.is_null()) co_return std::nullopt;
    PendingUpdate update;
    // `at` and `get` throw when the version is missing or not a string; the catch below then turns
    // the whole answer into no update. The notes are optional by contrast.
    update.version = found.at("version").get<std::string>();
    if (auto body = found.find("body"); body != found.end() && body->is_string()) update.notes = body->get<std::string>();
    // Moved last, because the version and the notes are read out of `found` first.
    update.handle = std::move(found);
    co_return update;
  } catch (const std::exception& e) {
    std::cerr << "[updater] check failed: " << messageOf(e) << std::endl;
  }
  co_return std::nullopt;
}

Task<std::optional<UpdateError>> installUpdate(Host& host, const PendingUpdate& pending, ProgressReport report,
                                               std::function<Task<void>()> beforeRestart) {
  // Shared with the channel's handler, which the host may still call while this
  // flow is gone (the program ending).
  auto progress = std::make_shared<DownloadProgress>();
  std::function<void(const Json&)> onMessage = [progress, report](const Json& message) {
    // `onMessage` runs before `report` is tested, so the end of the download is recorded even when
    // the caller passed no report.
    if (auto value = progress->onMessage(message); value && report) report(*value);
  };
  try {
    Json args = Json::object();
    args["rid"] = pending.handle.is_object() && pending.handle.contains("rid") ? pending.handle["rid"] : Json(nullptr);
    std::string key = "plugin:updater|download_and_install";
    std::string field = "onEvent";
    Json answer = co_await host.callWithChannel(std::move(key), std::move(args), std::move(field), std::move(onMessage));
    (void)answer;
  } catch (const std::exception& e) {
    std::cerr << "[updater] downloadAndInstall failed: " << messageOf(e) << std::endl;
    // The channel's messages are handled ahead of the answer, so this is known here.
    co_return progress->finished() ? UpdateError::notInstalled : UpdateError::download;
  }

  // The new version is in place: what must survive is saved before this one ends.
  if (beforeRestart) {
    // A failed save is caught here and does not stop the restart, as the package is already
    // installed.
    try {
      co_await beforeRestart();
    } catch (const std::exception& e) {
      // The exit saves them once more.
      std::cerr << "[updater] saving before the restart failed: " << messageOf(e) << std::endl;
    }
  }
  try {
    std::string key = "plugin:process|restart";
    Json args = Json::object();
    Json answer = co_await host.call(std::move(key), std::move(args));
    (void)answer;
  } catch (const std::exception& e) {
    std::cerr << "[updater] restart failed: " << messageOf(e) << std::endl;
    co_return UpdateError::install;
  }
  co_return std::nullopt;
}

// `pending` keeps its earlier value while a new check runs, so an offer stays up until that check
// ends.
bool hasPendingUpdate(const UpdaterState& state) { return state.checked && state.pending.has_value(); }

Task<void> UpdaterStore::check() {
  // Each check takes a number. If check 2 starts while check 1 waits, check 1 finds 1 != 2 and
  // returns without touching `checking` or `pending`.
  const std::uint64_t mine = ++checksStarted_;
  const std::weak_ptr<const void> alive = lifetime();
  update([](UpdaterState& s) { s.checking = true; });
  std::optional<PendingUpdate> found = co_await checkForUpdate(host_);
  // Must come before the comparison below, which reads a member of the store.
  if (alive.expired()) co_return;
  if (mine != checksStarted_) co_return;  // a later check decides
  update([&](UpdaterState& s) {
    s.pending = std::move(found);
    s.checked = true;
    s.checking = false;
  });
}

Task<void> UpdaterStore::install() {
  // Nothing suspends between this test and setting `installing`, so a second call on the loop
  // returns here.
  if (!state().pending || state().installing) co_return;
  const std::weak_ptr<const void> alive = lifetime();
  update([](UpdaterState& s) {
    s.installing = true;
    s.error.reset();
    s.progress = 0;
  });
  // A copy, because a check that ends during the install replaces `pending` in the state.
  const PendingUpdate pending = *state().pending;
  ProgressReport report = [this, alive](std::optional<int> percent) {
    if (alive.expired()) return;
    // Drops a report that comes after the install has ended, and one that repeats the shown
    // percent: 13.1 and 13.4 both round to 13, so the second changes nothing.
    if (!state().installing || state().progress == percent) return;
    update([&](UpdaterState& s) { s.progress = percent; });
  };
  // Copied so that `beforeRestart_` is still set for another try after a failed install.
  std::function<Task<void>()> save = beforeRestart_;
  std::optional<UpdateError> result = co_await installUpdate(host_, pending, std::move(report), std::move(save));
  if (alive.expired()) co_return;
  update([&](UpdaterState& s) {
    s.installing = false;
    s.error = result;
    s.progress.reset();
  });
}

void UpdaterStore::dismissError() {
  if (!state().error) return;
  update([](UpdaterState& s) { s.error.reset(); });
}

void UpdateSheet::render(view::View& v, UpdaterStore& store, UiLoop& loop, const T& t) const {
  const UpdaterState& s = store.state();
  if (!s.pending) return;
  // Taken once for drawing; the click handlers ask the store again, since its state may have
  // changed after this render.
  const bool installing = s.installing;
  Sheet{.name = "update", .open = open, .dismissible = !installing, .onClose = onClose}.render(v, [&] {
    v.el("img", "sheet-icon")
        .attr("src", "/tolvan.png"sv)
        .attr("alt", ""sv)
        .attr("width", "72"sv)
        .attr("height", "72"sv);
    v.el("p", "sheet-title").id("update-title").text(t("update.title", {{"version", s.pending->version}}));
    if (!s.pending->notes.empty()) {
      // Text, never markup; the style sheet keeps its line breaks.
      v.el("div", "update-notes").id("update-notes").text(s.pending->notes);
    } else {
      v.el("p", "sheet-sub").id("update-no-notes").text(t("update.no_notes"));
    }
    if (installing) {
      // A percent of 0 still counts as present and is shown; an empty `progress` selects the text
      // without a number.
      v.el("p", "sheet-sub")
          .id("update-progress")
          .text(s.progress ? t("update.downloading_percent", {{"percent", *s.progress}}) : t("update.downloading"));
    }
    if (s.error) {
      v.el("p", "error").id("update-error").text(t("update.err." + std::string(updateErrorName(*s.error))));
    }
    v.el("p", "sheet-foot").attr("data-style", "margin-top: 14px"sv).text(t("update.warning"));
    v.el("div", "cart-actions").attr("data-style", "margin-top: 18px"sv).children([&] {
      v.el("button", "btn touch")
          .id("update-later")
          .attr("type", "button"sv)
          .attr("data-style", "flex: 1"sv)
          .disabled(installing)
          .text(t("update.later"))
          .on("click", "update:later", [&store, onClose = onClose](const view::Event&) {
            if (store.state().installing) return;
            if (onClose) onClose();
          });
      v.el("button", "btn touch primary")
          .id("update-install")
          .attr("type", "button"sv)
          .attr("data-style", "flex: 1"sv)
          .disabled(installing)
          .text(installing ? t("update.installing") : t("update.install"))
          .on("click", "update:install", [&store, &loop](const view::Event&) {
            if (store.state().installing || !store.state().pending) return;
            loop.spawn(store.install());
          });
    });
  });
}

}  // namespace tolvan::ui::shell
