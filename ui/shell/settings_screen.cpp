/*
 * Draws the settings tab and runs what it starts: saving the form, changing the language, and
 * uploading or discarding loyalty points kept locally. The user edits a form copy taken when the
 * screen opens, while the settings store holds the values in force; the renderer reads both.
 * Handlers change the shared state and mark the page dirty, and longer work runs as tasks on the
 * loop. Those tasks hold the screen weakly but the host and the settings store by plain pointer,
 * so these two must outlive them. Generation counters make late timers and late reads harmless. A
 * new language is saved at once, the other fields wait for Save.
 */
#include "ui/shell/settings_screen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "ui/core/clock.h"
#include "ui/core/db.h"
#include "ui/core/i18n.h"
#include "ui/core/numbers.h"
#include "ui/customers/loyalty_link.h"
#include "ui/shell/setup_form.h"

namespace tolvan::ui::shell {

using namespace std::string_view_literals;

// A number that reads as NaN or 0 counts as 1, and anything shorter than four characters is filled
// with zeros on the left. With prefix "T-", "42" gives "T-0042", "0" gives "T-0001" and "12345"
// stays "T-12345".
std::string previewTicketNumber(std::string_view prefix, std::string_view nextNumber) {
  double n = jsToNumber(nextNumber);
  if (std::isnan(n) || n == 0) n = 1;
  std::string digits = jsNumberToString(n);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return std::string(prefix) + digits;
}

namespace {

// The keys Save writes through SettingsStore, in this order.
constexpr const char* kSavedKeys[] = {"woo_url",       "consumer_key",   "consumer_secret",       "sync_page_size",
                                      "tax_rate",      "store_name",     "currency",              "ticket_prefix",
                                      "ticket_header", "ticket_footer",  "ticket_show_surcharge", "loyalty_enabled"};
// The loyalty rules Save hands to saveLoyaltySettings, in this order.
constexpr const char* kRuleKeys[] = {"loyalty_earn_ratio", "loyalty_redeem_ratio", "loyalty_expire_enabled",
                                     "loyalty_expire_days"};

// A message of the transfer box: a dictionary text with {n}, or a failure's text.
struct TransferMessage {
  std::string key;  // empty: `text` as it is
  // Fills {n} in the dictionary text; it has no effect when the key is empty.
  std::int64_t n = 0;
  std::string text;
};

}  // namespace

// The screen owns this through a shared pointer, while handlers, the timer and tasks keep weak
// ones. Closing the tab therefore ends it even with work under way.
struct SettingsScreen::State {
  State(AppContext c, SettingsStore& s, std::chrono::milliseconds noticeFor)
      : context(c),
        settings(&s),
        fields(c, s, "settings"),
        form(s.state().data),
        savedNoticeFor(noticeFor),
        noticeTimer(c.loop.executor()),
        transferFlag(s.state().data.get("loyalty_transfer_pending")) {}

  AppContext context;
  // Not owned. Tasks copy this pointer and go on using it after the screen has gone.
  SettingsStore* settings;
  // The store address, key and secret of the form copy live in `fields`; the
  // rest of the form copy in `form`.
  StoreConnectionFields fields;
  // Taken once at construction and then changed only by the input handlers. A later reload of the
  // settings store does not overwrite what the user is typing.
  Settings form;

  // Save.
  std::chrono::milliseconds savedNoticeFor;
  bool savedNotice = false;
  std::optional<std::string> saveError;
  // Raised whenever a notice starts or is withdrawn. A timer handler that carries an older number
  // does nothing.
  std::uint64_t noticeGeneration = 0;
  boost::asio::steady_timer noticeTimer;

  // The transfer box.
  std::string transferFlag;  // the settings copy's flag as last seen
  // Raised each time the flag is followed to a new value, so a summary read that began under an
  // earlier one is thrown away.
  std::uint64_t flagGeneration = 0;
  // Empty while the read is running and after it failed; the box is then drawn without the detail
  // line.
  std::optional<TransferSummary> summary;
  // True from startTransfer until runTransfer reports back. It disables both buttons and refuses a
  // second start.
  bool transferring = false;
  std::optional<TransferMessage> transferMessage;

  // Its callback watches the transfer flag for as long as the screen is open; the destructor ends
  // it.
  Subscription subscription;
};

namespace {

using Screen = SettingsScreen::State;
using view::Event;
using view::View;

// The page does not notice changes to the state by itself. Handlers and finished tasks call this
// after their changes so that the screen is drawn again.
void markDirty(Screen& s) { s.context.page.markDirty(); }

// ---- transfer summary --------------------------------------------------------

Task<void> readSummary(std::weak_ptr<Screen> weak, Host* host, std::uint64_t generation) {
  std::optional<TransferSummary> summary;
  try {
    DatabaseHandle db = co_await getDb(*host);
    summary = co_await transferSummary(db);
  } catch (...) {
    // A failed read leaves the summary empty.
  }
  // Locked only after the last wait, so a slow read does not keep a closed screen alive.
  auto s = weak.lock();
  // Suppose the flag is "1" on opening, then "0", then "1" again while the first read still runs.
  // The generations are 1, 2 and 3, and the result of read 1 is dropped because only 3 is current.
  if (!s || s->flagGeneration != generation || !summary) co_return;
  s->summary = summary;
  markDirty(*s);
}

// Follows the settings copy's transfer flag: read the summary once each time it
// turns "1" (and when the screen opens with it "1"), drop it when it turns back.
void followTransferFlag(const std::shared_ptr<Screen>& s, bool opening) {
  const std::string& flag = s->settings->state().data.get("loyalty_transfer_pending");
  // The subscription also fires for changes that have nothing to do with the flag, and without
  // this test each of them would drop the summary and read it again. Opening needs its own case
  // because the constructor has already stored the current flag, so the comparison would find no
  // change.
  if (!opening && flag == s->transferFlag) return;
  s->transferFlag = flag;
  const std::uint64_t generation = ++s->flagGeneration;
  // Cleared before the new read starts, so that old counts never stand beside a new flag.
  s->summary.reset();
  if (flag == "1") s->context.loop.spawn(readSummary(s, &s->context.host, generation));
}

// ---- save ----------------------------------------------------------------------

void showSavedNotice(const std::shared_ptr<Screen>& s) {
  s->savedNotice = true;
  const std::uint64_t generation = ++s->noticeGeneration;
  s->noticeTimer.expires_after(s->savedNoticeFor);
  std::weak_ptr<Screen> weak = s;
  s->noticeTimer.async_wait([weak, generation](const boost::system::error_code& ec) {
    // A cancelled wait ends here with an error code.
    if (ec) return;
    auto live = weak.lock();
    // Cancelling cannot call back a handler that is already queued after the time ran out; that
    // one arrives without an error. The generation keeps it from hiding a newer notice early.
    if (!live || live->noticeGeneration != generation) return;
    live->savedNotice = false;
    markDirty(*live);
  });
}

// Settles who keeps the points with the settings read afresh; its failure is not
// the save's.
Task<void> settleLoyaltySource(Host& host) {
  try {
    // Read from the database and not from the settings store's copy, because the loyalty rules
    // have just been written without going through that store.
    Settings fresh = co_await loadSettings(host);
    co_await resolveLoyaltySource(host, std::move(fresh));
  } catch (...) {
  }
}

// The patches are taken by value, since the task runs on after startSave has returned. The save
// continues if the screen closes; only the report to the user is then dropped.
Task<void> runSave(std::weak_ptr<Screen> weak, Host* host, SettingsStore* settings, SettingsPatch saved,
                   SettingsPatch rules) {
  // The order counts: the source is settled from settings that must already contain both patches.
  // If one of the two writes throws, the steps after it do not run. The coroutine reads its
  // captures from this closure, so the closure has to live until the steps are done.
  std::function<Task<void>()> steps = [host, settings, saved, rules]() -> Task<void> {
    co_await settings->save(saved);
    co_await saveLoyaltySettings(*host, rules);
    co_await settleLoyaltySource(*host);
  };
  std::optional<std::string> error = co_await saveAndReload(*settings, std::move(steps));
  auto s = weak.lock();
  if (!s) co_return;
  if (error) {
    s->saveError = std::move(error);
  } else {
    // Only a successful save gets here. After a failure the form copy and the typed connection
    // values stay as they were, ready for another try.
    s->fields.markSaved(saved);
    showSavedNotice(s);
  }
  markDirty(*s);
}

// Takes its values from the form at the moment of the click. What the user types while the save
// runs is not part of it and waits for the next one.
void startSave(const std::shared_ptr<Screen>& s) {
  s->saveError.reset();
  s->savedNotice = false;
  // Raised as well as cancelling the timer, because an expiry that is already queued would
  // otherwise still run as the current one.
  ++s->noticeGeneration;
  s->noticeTimer.cancel();
  SettingsPatch saved = s->fields.patch();
  for (const char* key : kSavedKeys) {
    const bool connection = std::string_view(key) == "woo_url" || std::string_view(key) == "consumer_key" ||
                            std::string_view(key) == "consumer_secret";
    // The three connection keys are already in the patch from the fields object. The form copy
    // still has their values from when the screen opened, and adding those would undo what was
    // typed.
    if (!connection) saved.emplace_back(key, s->form.get(key));
  }
  SettingsPatch rules;
  // All the rules are handed over even when their inputs are hidden, so switching loyalty or
  // expiry off does not lose the numbers entered.
  for (const char* key : kRuleKeys) rules.emplace_back(key, s->form.get(key));
  markDirty(*s);
  s->context.loop.spawn(runSave(s, &s->context.host, s->settings, std::move(saved), std::move(rules)));
}

// ---- language ------------------------------------------------------------------

Task<void> saveLocale(SettingsStore* settings, std::string code) {
  try {
    SettingsPatch patch = {{"locale", std::move(code)}};
    co_await settings->save(std::move(patch));
  } catch (...) {
    // The settings copy keeps the language for this run.
  }
}

// ---- transfer ------------------------------------------------------------------

enum class TransferKind { upload, discard };

// Works in two stages: the transfer itself, then a reload of the settings so that the flag and the
// source on screen follow the result. Every failure ends as a message; none leaves the task.
Task<void> runTransfer(std::weak_ptr<Screen> weak, Host* host, SettingsStore* settings, TransferKind kind) {
  TransferMessage message;
  bool done = false;
  try {
    if (kind == TransferKind::upload) {
      // A copy of its own, because the settings store may change its data while the transfer is
      // waiting.
      Settings copy = settings->state().data;
      TransferResult result = co_await transferPointsToStore(*host, std::move(copy));
      // A partial failure reports what was left behind: with 5 transferred and 2 failed the
      // message says 2. It still counts as done, so the settings are reloaded.
      message = result.failed > 0 ? TransferMessage{"loyalty.transfer_failed", result.failed, {}}
                                  : TransferMessage{"loyalty.transfer_done", result.transferred, {}};
    } else {
      std::int64_t n = co_await discardLocalPoints(*host);
      message = TransferMessage{"loyalty.transfer_done", n, {}};
    }
    done = true;
  } catch (const std::exception& e) {
    message = TransferMessage{{}, 0, failureText(e)};
  } catch (...) {
    message = TransferMessage{{}, 0, "unknown failure"};
  }
  // Kept out of the first try block so that a transfer which threw keeps its own message and skips
  // the reload. If the reload fails, its text replaces the result of the transfer.
  if (done) {
    try {
      co_await settings->load();
    } catch (const std::exception& e) {
      message = TransferMessage{{}, 0, failureText(e)};
    } catch (...) {
      message = TransferMessage{{}, 0, "unknown failure"};
    }
  }
  auto s = weak.lock();
  if (!s) co_return;
  // Reached on success and after any exception caught above; otherwise the buttons would stay
  // disabled for as long as the screen is open.
  s->transferring = false;
  s->transferMessage = std::move(message);
  markDirty(*s);
}

void startTransfer(const std::shared_ptr<Screen>& s, TransferKind kind) {
  const Settings& copy = s->settings->state().data;
  // The disabled buttons alone are not enough, since a second click can arrive before the page has
  // been redrawn. The flag is checked too, because the transfer may have been settled since the
  // box was drawn.
  if (s->transferring || copy.get("loyalty_transfer_pending") != "1") return;
  s->transferring = true;
  s->transferMessage.reset();
  markDirty(*s);
  s->context.loop.spawn(runTransfer(s, &s->context.host, s->settings, kind));
}

// ---- rendering -------------------------------------------------------------------

// Handlers hold the screen weakly: an event that lands after the screen went does nothing.
template <class F>
view::Handler withScreen(const std::shared_ptr<Screen>& s, F&& f) {
  return [weak = std::weak_ptr<Screen>(s), f = std::forward<F>(f)](const Event& e) {
    // The locked pointer is passed on to the handler, so the screen cannot vanish in the middle of
    // the call.
    if (auto live = weak.lock()) f(live, e);
  };
}

// A handler that replaces one key of the form copy with the field's value.
view::Handler setsKey(const std::shared_ptr<Screen>& s, std::string key) {
  return withScreen(s, [key](const std::shared_ptr<Screen>& live, const Event& e) {
    live->form.set(key, e.value);
    // The redraw also updates the receipt preview, which is built from the same form copy.
    markDirty(*live);
  });
}

// A check box that sets `on` or `off`.
view::Handler setsSwitch(const std::shared_ptr<Screen>& s, std::string key, std::string on, std::string off) {
  return withScreen(s, [key, on, off](const std::shared_ptr<Screen>& live, const Event& e) {
    // The caller supplies both words because the keys differ: loyalty_enabled uses "1" and "0",
    // loyalty_expire_enabled uses "yes" and "no".
    live->form.set(key, e.checked ? on : off);
    markDirty(*live);
  });
}

// An empty part leaves its attribute out. These are views, so the text behind them must live until
// the input has been drawn.
struct NumberField {
  std::string_view step;
  std::string_view min;
  std::string_view max;
};

// Made afresh for each render. It reads form() for what the user is editing and copy() for what is
// in force, such as the language, the tax source, the loyalty source and the transfer flag. Mixing
// the two up would show unsaved input as settled fact, or the reverse.
class Renderer {
 public:
  Renderer(View& v, const std::shared_ptr<Screen>& s) : v_(v), s_(s), t_(useT(*s->settings)) {}

  void render() {
    v_.el("div", "panel").attr("data-style", "max-width: 1040px"sv).children([&] {
      v_.el("h2").text(t_("settings.title"));
      v_.el("div", "settings-cols", [&] {
        v_.el("div", "settings-col", [&] {
          languageSection();
          connectionSection();
        });
        v_.el("div", "settings-col", [&] {
          storeSection();
          loyaltySection();
          ticketSection();
        });
      });
      v_.el("div", "row").attr("data-style", "margin-top: 16px"sv).children([&] {
        v_.el("button", "btn primary")
            .id("settings-save")
            .attr("type", "button"sv)
            .text(t_("common.save"))
            .on("click", "settings:save", withScreen(s_, [](const std::shared_ptr<Screen>& live, const Event&) {
                  startSave(live);
                }));
        if (s_->savedNotice) v_.el("span", "ok").id("settings-saved").text(t_("common.saved"));
        if (s_->saveError) {
          v_.el("span", "error").id("settings-save-error").text(t_("common.save_failed") + " " + *s_->saveError);
        }
      });
    });
  }

 private:
  const Settings& copy() const { return s_->settings->state().data; }
  const Settings& form() const { return s_->form; }

  void hint(std::string_view key) { v_.el("div", "muted").attr("data-style", "margin-top: 4px"sv).text(t_(key)); }

  // A labelled input bound to one key of the form copy.
  void input(std::string_view key, std::string_view label, std::string_view type, std::string_view placeholder,
             std::optional<NumberField> number = std::nullopt, std::string_view hintKey = {}) {
    const std::string id = "settings-" + std::string(key);
    v_.el("div", "field", [&] {
      v_.el("label").attr("for", id).text(t_(label));
      auto e = v_.el("input").id(id).attr("type", type);
      if (!placeholder.empty()) e.attr("placeholder", placeholder);
      if (number) {
        if (!number->step.empty()) e.attr("step", number->step);
        if (!number->min.empty()) e.attr("min", number->min);
        if (!number->max.empty()) e.attr("max", number->max);
      }
      // The value is set from the form copy in every render, so a redraw caused by something else
      // keeps what was typed. The id is part of the event name, which keeps the names of different
      // fields apart.
      e.value(form().get(key)).on("input", id + ":input", setsKey(s_, std::string(key)));
      if (!hintKey.empty()) hint(hintKey);
    });
  }

  void textArea(std::string_view key, std::string_view label, int rows, std::string_view placeholder) {
    const std::string id = "settings-" + std::string(key);
    v_.el("div", "field", [&] {
      v_.el("label").attr("for", id).text(t_(label));
      v_.el("textarea")
          .id(id)
          .attr("rows", std::to_string(rows))
          .attr("placeholder", placeholder)
          .value(form().get(key))
          .on("input", id + ":input", setsKey(s_, std::string(key)));
    });
  }

  // The caller works out `checked`, since the keys treat an unset value differently: loyalty is on
  // only for "1", while the surcharge line is on for anything but "0".
  void checkBox(std::string_view key, std::string_view label, bool checked, std::string on, std::string off) {
    const std::string id = "settings-" + std::string(key);
    v_.el("label", "check", [&] {
      v_.el("input")
          .id(id)
          .attr("type", "checkbox"sv)
          .checked(checked)
          .on("change", id + ":change", setsSwitch(s_, std::string(key), std::move(on), std::move(off)));
      v_.text(t_(label));
    });
  }

  void languageSection() {
    v_.el("section", "settings-section", [&] {
      v_.el("h3").text(t_("settings.language"));
      v_.el("div", "field", [&] {
        auto select = v_.el("select").id("settings-locale").attr("aria-label", t_("settings.language"));
        select.children([&] {
          for (const std::string& code : availableLocales()) {
            v_.el("option").attr("value", code).attr("selected", code == copy().get("locale")).text(languageName(code));
          }
        });
        // Follows the settings copy and not the form, because a language takes effect when it is
        // picked, without Save.
        select.value(copy().get("locale"));
        select.on("change", "settings:locale", withScreen(s_, [](const std::shared_ptr<Screen>& live, const Event& e) {
                    const auto& codes = availableLocales();
                    // A value that is not among the offered languages is ignored, so it never
                    // reaches the settings.
                    if (std::find(codes.begin(), codes.end(), e.value) == codes.end()) return;
                    live->context.loop.spawn(saveLocale(live->settings, e.value));
                  }));
      });
    });
  }

  void connectionSection() {
    v_.el("section", "settings-section", [&] {
      v_.el("h3").text("WooCommerce");
      s_->fields.renderFields(v_, t_);
      v_.el("div").attr("data-style", "margin-bottom: 10px"sv).children([&] { s_->fields.renderTestRow(v_, t_); });
      // Needs a name of its own: NumberField only views the text, and this string has to last
      // through the call below.
      const std::string max = std::to_string(MAX_SYNC_PAGE_SIZE);
      input("sync_page_size", "settings.sync_page_size", "number", std::to_string(DEFAULT_SYNC_PAGE_SIZE),
            NumberField{{}, "1", max}, "settings.sync_page_size_hint");
    });
  }

  void storeSection() {
    v_.el("section", "settings-section", [&] {
      v_.el("h3").text(t_("settings.store_heading"));
      input("store_name", "settings.store_name", "text", "My Store");
      // Read from the settings copy, as no input on this screen changes it.
      const std::string& source = copy().get("tax_source");
      v_.el("div", "row", [&] {
        v_.el("div").attr("data-style", "flex: 1 1 0; min-width: 0"sv).children([&] {
          input("currency", "settings.currency", "text", "EUR");
        });
        // A rate typed by hand matters only for the "manual" source; for "store" and "none" the
        // text below explains the tax instead.
        if (source == "manual") {
          v_.el("div").attr("data-style", "flex: 1 1 0; min-width: 0"sv).children([&] {
            input("tax_rate", "settings.tax_rate", "number", "21", NumberField{"0.01", {}, {}});
          });
        }
      });
      std::string taxText;
      if (source == "store") {
        taxText = t_("settings.tax_from_store", {{"n", jsToNumber(copy().get("tax_classes"))}});
      } else if (source == "none") {
        taxText = t_("settings.tax_none");
      } else {
        taxText = t_("settings.tax_manual");
      }
      v_.el("p", "muted").id("settings-tax-text").text(taxText);
      if (!pricesIncludeTaxSetting(copy())) {
        v_.el("p", "error").id("settings-tax-warning").text(t_("settings.tax_excluded_warning"));
      }
    });
  }

  void loyaltySection() {
    v_.el("section", "settings-section", [&] {
      v_.el("h3").text(t_("loyalty.heading"));
      // Taken from the form, so ticking the box opens the rest of the section at once, before
      // anything is saved.
      const bool enabled = form().get("loyalty_enabled") == "1";
      checkBox("loyalty_enabled", "loyalty.enabled", enabled, "1", "0");
      v_.el("p", "muted").text(t_("loyalty.enabled_hint"));
      if (!enabled) return;
      const std::string& source = copy().get("loyalty_source");
      v_.el("p", "muted").id("settings-loyalty-source").children([&] {
        v_.text(t_("loyalty.source_label") + ": ");
        // The dictionary key is put together from the value: "store" looks up
        // "loyalty.source.store".
        v_.el("b").text(t_("loyalty.source." + source));
        v_.text(" \u2014 " + t_("loyalty.source_hint"));
      });
      // The flag comes from the settings copy, so the box disappears when the reload after a
      // transfer brings a flag other than "1".
      if (copy().get("loyalty_transfer_pending") == "1") transferBox();
      if (source == "store") v_.el("p", "muted").text(t_("loyalty.store_managed"));
      v_.el("div", "row", [&] {
        v_.el("div").attr("data-style", "flex: 1 1 0; min-width: 0; align-self: start"sv).children([&] {
          input("loyalty_earn_ratio", "loyalty.earn_ratio", "number", {}, NumberField{"0.01", "0", {}},
                "loyalty.earn_ratio_hint");
        });
        v_.el("div").attr("data-style", "flex: 1 1 0; min-width: 0; align-self: start"sv).children([&] {
          input("loyalty_redeem_ratio", "loyalty.redeem_ratio", "number", {}, NumberField{"1", "1", {}},
                "loyalty.redeem_ratio_hint");
        });
      });
      const bool expires = form().get("loyalty_expire_enabled") == "yes";
      checkBox("loyalty_expire_enabled", "loyalty.expire_enabled", expires, "yes", "no");
      if (expires) {
        v_.el("div").attr("data-style", "margin-top: 8px"sv).children([&] {
          input("loyalty_expire_days", "loyalty.expire_days", "number", {}, NumberField{"1", "1", {}},
                "loyalty.expire_days_hint");
        });
      }
    });
  }

  void transferBox() {
    v_.el("div", "loyalty-transfer").id("settings-transfer").attr("data-style", "margin-bottom: 10px"sv).children([&] {
      v_.el("p").children([&] { v_.el("b").text(t_("loyalty.transfer_title")); });
      // The box does not wait for the summary; both buttons can be used before the counts arrive.
      if (s_->summary) {
        v_.el("p").id("settings-transfer-detail").text(t_(
            "loyalty.transfer_detail", {{"customers", s_->summary->customers}, {"points", s_->summary->points}}));
        if (s_->summary->skipped > 0) {
          v_.el("p", "muted").text(t_("loyalty.transfer_skipped", {{"n", s_->summary->skipped}}));
        }
      }
      v_.el("p", "row", [&] {
        v_.el("button", "btn primary")
            .id("settings-transfer-upload")
            .attr("type", "button"sv)
            .disabled(s_->transferring)
            .text(s_->transferring ? t_("loyalty.transfer_working") : t_("loyalty.transfer_upload"))
            .on("click", "settings:transfer-upload",
                withScreen(s_, [](const std::shared_ptr<Screen>& live, const Event&) {
                  startTransfer(live, TransferKind::upload);
                }));
        v_.el("button", "btn")
            .id("settings-transfer-discard")
            .attr("type", "button"sv)
            .disabled(s_->transferring)
            .text(t_("loyalty.transfer_discard"))
            .on("click", "settings:transfer-discard",
                withScreen(s_, [](const std::shared_ptr<Screen>& live, const Event&) {
                  startTransfer(live, TransferKind::discard);
                }));
      });
      if (s_->transferMessage) {
        const TransferMessage& m = *s_->transferMessage;
        // An empty key means the text is a failure already worded; anything else is looked up with
        // its count filled in.
        v_.el("p").id("settings-transfer-message").text(m.key.empty() ? m.text : t_(m.key, {{"n", m.n}}));
      }
    });
  }

  void ticketSection() {
    v_.el("section", "settings-section", [&] {
      v_.el("h3").text(t_("settings.ticket_heading"));
      v_.el("div", "ticket-cols", [&] {
        v_.el("div", "ticket-form", [&] {
          input("ticket_prefix", "settings.ticket_prefix", "text", "T-", std::nullopt, "settings.ticket_prefix_hint");
          textArea("ticket_header", "settings.ticket_header", 3, "123 Main St\nTax ID: 12345678\nTel: 600 000 000");
          textArea("ticket_footer", "settings.ticket_footer", 2, t_("settings.ticket_footer_ph"));
          checkBox("ticket_show_surcharge", "settings.ticket_show_surcharge",
                   form().get("ticket_show_surcharge") != "0", "1", "0");
          hint("settings.ticket_show_surcharge_hint");
        });
        v_.el("div", "ticket-preview", [&] {
          v_.el("div", "muted").attr("data-style", "margin-bottom: 4px"sv).text(t_("settings.preview"));
          preview();
        });
      });
    });
  }

  // Built from the form copy, so the name, header, footer, prefix and currency show as they are
  // typed. The amounts are fixed samples. The next ticket number has no input here and stays as it
  // was when the screen opened.
  void preview() {
    const Settings& f = form();
    const std::string& currency = f.get("currency");
    v_.el("div", "receipt").id("settings-preview").children([&] {
      v_.el("h3").text(f.get("store_name").empty() ? t_("common.ticket") : f.get("store_name"));
      if (!f.get("ticket_header").empty()) v_.el("p", "center muted").text(f.get("ticket_header"));
      v_.el("p", "center muted")
          .id("settings-preview-number")
          .text(previewTicketNumber(f.get("ticket_prefix"), f.get("ticket_next_number")));
      v_.el("p", "center muted").text(formatDateTime(epochMillis(std::chrono::system_clock::now())));
      v_.el("table", "", [&] {
        v_.el("tbody", "", [&] {
          v_.el("tr", "", [&] {
            v_.el("td").text("2\u00d7 " + t_("settings.sample1"));
            v_.el("td").text(formatMoney(PREVIEW_SAMPLE_LINE, currency));
          });
          // The same test as for the check box beside it, so the sample line and the box agree
          // even when the key is unset.
          if (f.get("ticket_show_surcharge") != "0") {
            v_.el("tr", "receipt-discount", [&] {
              v_.el("td").attr("colspan", "2"sv).children([&] {
                v_.el("s").text(formatMoney(PREVIEW_SAMPLE_LIST_PRICE, currency));
                v_.text(" " + t_("discount.surcharge_badge", {{"pct", PREVIEW_SAMPLE_SURCHARGE}}));
              });
            });
          }
          v_.el("tr", "", [&] {
            v_.el("td").text("1\u00d7 " + t_("settings.sample2"));
            v_.el("td").text(formatMoney(PREVIEW_SAMPLE_SECOND_LINE, currency));
          });
        });
      });
      v_.el("hr");
      v_.el("div", "line-item grand", [&] {
        v_.el("strong").text(t_("common.total"));
        v_.el("strong").text(formatMoney(PREVIEW_SAMPLE_TOTAL, currency));
      });
      if (!f.get("ticket_footer").empty()) {
        v_.el("p", "center muted").attr("data-style", "margin-top: 10px"sv).text(f.get("ticket_footer"));
      }
    });
  }

  View& v_;
  // A reference to the caller's pointer, so a Renderer must not outlive the render call. The
  // handlers it creates take weak pointers of their own and may stay behind.
  const std::shared_ptr<Screen>& s_;
  T t_;
};

}  // namespace

SettingsScreen::SettingsScreen(AppContext context, SettingsStore& settings, std::chrono::milliseconds savedNoticeFor)
    : state_(std::make_shared<State>(context, settings, savedNoticeFor)) {
  // The callback is kept by a subscription inside the state itself. A strong pointer here would
  // make the state own itself, and it would never be freed.
  std::weak_ptr<State> weak = state_;
  state_->subscription = settings.subscribe([weak](const SettingsState&) {
    if (auto live = weak.lock()) followTransferFlag(live, false);
  });
  // Needed for a screen that opens with the flag already "1": no change would be announced, and
  // the summary would never be read.
  followTransferFlag(state_, true);
}

// Stops both sources of callbacks right away instead of leaving it to the state's own end, which
// is put off while a running handler still holds a locked pointer.
SettingsScreen::~SettingsScreen() {
  state_->subscription.reset();
  state_->noticeTimer.cancel();
}

void SettingsScreen::render(View& v) { Renderer(v, state_).render(); }

// Takes the same path as the Save button. The shell:: prefix is needed because the bare name would
// find this member and not the free function.
void SettingsScreen::startSave() { shell::startSave(state_); }

}  // namespace tolvan::ui::shell
