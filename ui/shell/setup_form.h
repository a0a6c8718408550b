// The first-run form: the store address and the REST key pair, with a connection
// test, shown by the shell in place of the tabs while the store connection is
// incomplete.
//
// The store-connection fields and their test are shared with the settings screen
// (StoreConnectionFields below).
//
// The stored consumer secret never reaches the page: its field is rendered empty,
// with a placeholder saying that a secret is stored, and a value typed into it
// replaces the stored one when the form is saved. An empty field keeps it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/core/i18n.h"
#include "ui/core/settings.h"
#include "ui/shell/app_shell.h"

namespace tolvan::ui::shell {

// The placeholders of the store-connection fields (fixed texts, not from the
// dictionaries).
inline constexpr const char* STORE_URL_PLACEHOLDER = "https://shop.example.com";
inline constexpr const char* CONSUMER_KEY_PLACEHOLDER = "ck_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
inline constexpr const char* CONSUMER_SECRET_PLACEHOLDER = "cs_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
inline constexpr const char* CONSUMER_SECRET_STORED_PLACEHOLDER = "Stored · type a new one to replace it";

// The store address, the consumer key and the consumer secret as a screen edits
// them, with the connection test. Lives as long as its screen; a test answer that
// comes after the screen is gone, or after a newer test started, is dropped.
class StoreConnectionFields {
 public:
  // Takes the three values of the settings copy. `idPrefix` names the elements
  // and handlers ("setup", "settings").
  StoreConnectionFields(AppContext context, SettingsStore& settings, std::string idPrefix);
  ~StoreConnectionFields();
  StoreConnectionFields(const StoreConnectionFields&) = delete;
  StoreConnectionFields& operator=(const StoreConnectionFields&) = delete;

  // The three fields; `onEnter`, when given, runs when Enter is released in any
  // of them.
  void renderFields(view::View& v, const T& t, std::function<void()> onEnter = {});
  // The row with the test button and its result.
  void renderTestRow(view::View& v, const T& t);

  // The values to save, in the order woo_url, consumer_key, consumer_secret; the
  // secret is the stored one unless a new one was typed.
  SettingsPatch patch() const;
  // After a save that wrote patch(): the secret typed becomes the stored one and
  // the field shows the stored-secret placeholder again, unless another secret
  // was typed while the save ran.
  void markSaved(const SettingsPatch& saved);
  // `base` with the three values of this form (the record the test builds its client from).
  Settings applyTo(Settings base) const;
  bool testing() const;

  // Starts the connection test unless one runs (for the button and for tests).
  void startTest();

  struct State;  // opaque; shared with the flows the fields start

 private:
  std::shared_ptr<State> state_;
};

class SetupForm {
 public:
  SetupForm(AppContext context, SettingsStore& settings);
  ~SetupForm();
  SetupForm(const SetupForm&) = delete;
  SetupForm& operator=(const SetupForm&) = delete;

  void render(view::View& v);

  // True while a save runs and after a save failed: the shell keeps the form in
  // place even when the settings copy already holds all three values, so that a
  // failed write is seen and not taken for a finished setup.
  bool holdsWindow() const;

  // Saves the three values (the button, Enter in a field); nothing while a save runs.
  void startSave();

  struct State;  // opaque; shared with the flows the form starts

 private:
  std::shared_ptr<State> state_;
};

// The message of a failure as the screens show it.
std::string failureText(const std::exception& e);

// Runs the steps of a save and then reads the settings back; gives the failure's
// text, or nothing when all went well. After a failure the settings copy is read
// back from the table too (best effort), so that the till never goes on with
// values that were merged into the copy but never stored.
Task<std::optional<std::string>> saveAndReload(SettingsStore& settings, std::function<Task<void>()> steps);

}  // namespace tolvan::ui::shell
