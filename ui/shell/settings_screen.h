// The "settings" tab: interface language, store connection and page size, shop
// name and currency, the manual tax rate, the loyalty rules with the transfer of
// points kept by the till, and the receipt texts with a live preview.
//
// The screen edits a form copy of the settings taken when it is shown and writes
// it only on Save. Values that other flows change while it is open (the language,
// the tax mode, the loyalty source and the transfer flag) are read from the
// settings copy of SettingsStore instead. The stored consumer secret is never
// rendered (see StoreConnectionFields).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "ui/core/settings.h"
#include "ui/shell/app_shell.h"

namespace tolvan::ui::shell {

// The fixed amounts of the receipt preview.
inline constexpr double PREVIEW_SAMPLE_LINE = 9;
inline constexpr double PREVIEW_SAMPLE_LIST_PRICE = 8;
inline constexpr double PREVIEW_SAMPLE_SURCHARGE = 12.5;
inline constexpr double PREVIEW_SAMPLE_SECOND_LINE = 1.2;
inline constexpr double PREVIEW_SAMPLE_TOTAL = 10.2;

// How long the saved notice stays.
inline constexpr std::chrono::milliseconds SAVED_NOTICE_TIME{3000};

// The preview's ticket number: the prefix, then the counter text read as a number
// (1 when it reads as 0 or not as a number), padded on the left with "0" to at
// least four characters ("T-" and "1" give "T-0001").
std::string previewTicketNumber(std::string_view prefix, std::string_view nextNumber);

class SettingsScreen {
 public:
  // `savedNoticeFor` is how long the saved notice stays (tests shorten it).
  SettingsScreen(AppContext context, SettingsStore& settings,
                 std::chrono::milliseconds savedNoticeFor = SAVED_NOTICE_TIME);
  ~SettingsScreen();
  SettingsScreen(const SettingsScreen&) = delete;
  SettingsScreen& operator=(const SettingsScreen&) = delete;

  void render(view::View& v);

  // The Save button: writes the twelve keys, the loyalty rules, settles the
  // loyalty source, reloads, and shows the saved notice.
  void startSave();

  struct State;  // opaque; shared with the flows the screen starts

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tolvan::ui::shell
