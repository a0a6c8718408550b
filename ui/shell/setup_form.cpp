/*
 * Draws the form for the store's address and keys, tests the connection with what is typed, and
 * saves it. StoreConnectionFields keeps the values in a shared State and hands them out as a
 * patch; SetupForm puts a save button and the Enter key around it. Setters, clicks and running
 * flows reach a State through weak pointers, so they do nothing to a form that is gone. A save
 * takes its patch at the click, goes through saveAndReload, and on success gives that same patch
 * to markSaved.
 */
#include "ui/shell/setup_form.h"

#include <utility>

#include "ui/core/woo_client.h"

namespace tolvan::ui::shell {

using namespace std::string_view_literals;

std::string failureText(const std::exception& e) { return e.what(); }

// Returns nothing on success, otherwise the failure text; exceptions from the steps or the load do
// not leave it. `steps` is taken by value because a coroutine lambda reads its captures from the
// closure, which must live until the steps have finished.
Task<std::optional<std::string>> saveAndReload(SettingsStore& settings, std::function<Task<void>()> steps) {
  std::optional<std::string> error;
  try {
    co_await steps();
    co_await settings.load();
  } catch (const std::exception& e) {
    error = failureText(e);
  } catch (...) {
    error = "unknown failure";
  }
  // A catch handler cannot co_await, so the reload after a failure happens here. The steps may
  // have stored some rows before failing, and the copy has to show them. An error of this second
  // load is dropped, so the first one stays the one reported.
  if (error) {
    try {
      co_await settings.load();
    } catch (...) {
    }
  }
  co_return error;
}

// ---- StoreConnectionFields ---------------------------------------------------

struct StoreConnectionFields::State {
  State(AppContext c, SettingsStore& s, std::string p) : context(c), settings(&s), prefix(std::move(p)) {}

  AppContext context;
  SettingsStore* settings;
  std::string prefix;

  std::string url;
  std::string key;
  std::string storedSecret;  // kept here only, never rendered
  std::string typedSecret;   // what the user typed into the secret field

  // Up from the start of a test until its answer is taken; starting again in between does nothing.
  bool testing = false;
  std::optional<std::string> testResult;  // "OK" or "Error: ..."
  std::uint64_t testGeneration = 0;
};

namespace {

using view::Event;
using view::View;
using Fields = StoreConnectionFields::State;

// An empty secret field means "unchanged": with "a" stored and nothing typed the patch carries
// "a", and with "b" typed it carries "b". Saving the form without retyping the secret therefore
// does not wipe it.
SettingsPatch connectionPatch(const Fields& s) {
  return {{"woo_url", s.url},
          {"consumer_key", s.key},
          {"consumer_secret", s.typedSecret.empty() ? s.storedSecret : s.typedSecret}};
}

// Lays the form's three values over a copy of the settings, so a test uses what is typed now and
// stores nothing.
Settings withConnection(const Fields& s, Settings base) {
  for (const auto& [key, value] : connectionPatch(s)) base.set(key, value.value_or(""));
  return base;
}

// The test's verdict: "OK", or "Error: " and the failure text. Never throws.
Task<std::string> testWith(Host& host, Settings values) {
  std::optional<std::string> failure;
  try {
    // The client normalises the address as a save does.
    WooClient client(host, values);
    failure = co_await client.testConnection();
  } catch (const std::exception& e) {
    failure = failureText(e);
  } catch (...) {
    failure = "unknown failure";
  }
  co_return failure ? "Error: " + *failure : std::string("OK");
}

// Holds the fields weakly: a screen that is gone, or a newer test, drops the answer.
Task<void> runTest(std::weak_ptr<Fields> weak, Host* host, Settings values, std::uint64_t generation) {
  // The host and the values come as arguments, not from the fields, so the request can run on
  // after the form is gone. The fields are locked only once the answer is there.
  std::string result = co_await testWith(*host, std::move(values));
  auto s = weak.lock();
  if (!s || s->testGeneration != generation) co_return;
  s->testing = false;
  s->testResult = std::move(result);
  s->context.page.markDirty();
}

// The flag goes up before the flow is spawned, so a second click returns at once. The old verdict
// is cleared because it may belong to other values. The values are copied here, and typing during
// the test does not change what is tested.
void startTest(const std::shared_ptr<Fields>& s) {
  if (s->testing) return;
  s->testing = true;
  s->testResult.reset();
  const std::uint64_t generation = ++s->testGeneration;
  s->context.page.markDirty();
  s->context.loop.spawn(runTest(s, &s->context.host, withConnection(*s, s->settings->state().data), generation));
}

}  // namespace

StoreConnectionFields::StoreConnectionFields(AppContext context, SettingsStore& settings, std::string idPrefix)
    : state_(std::make_shared<State>(context, settings, std::move(idPrefix))) {
  // Read once, so the store must be loaded before the fields are built; later changes in the store
  // do not reach them.
  const Settings& data = settings.state().data;
  state_->url = data.get("woo_url");
  state_->key = data.get("consumer_key");
  state_->storedSecret = data.get("consumer_secret");
}

StoreConnectionFields::~StoreConnectionFields() = default;

bool StoreConnectionFields::testing() const { return state_->testing; }

SettingsPatch StoreConnectionFields::patch() const { return connectionPatch(*state_); }

// `saved` must be the patch that was written, not a fresh patch(). If "b" was saved and the field
// now holds "bc", "b" becomes the stored secret and "bc" stays in the field; if it still holds
// "b", the field is emptied.
void StoreConnectionFields::markSaved(const SettingsPatch& saved) {
  for (const auto& [key, value] : saved) {
    if (key == "consumer_secret") {
      state_->storedSecret = value.value_or("");
      // Text typed while the save ran is the next one to save, not this one.
      if (state_->typedSecret == state_->storedSecret) state_->typedSecret.clear();
    }
  }
}

Settings StoreConnectionFields::applyTo(Settings base) const { return withConnection(*state_, std::move(base)); }

void StoreConnectionFields::startTest() { shell::startTest(state_); }

void StoreConnectionFields::renderFields(View& v, const T& t, std::function<void()> onEnter) {
  const std::shared_ptr<State>& s = state_;
  auto field = [&](std::string_view name, const std::string& label, std::string_view type, const std::string& value,
                   std::string_view placeholder, std::function<void(std::string)> set) {
    const std::string id = s->prefix + "-" + std::string(name);
    v.el("div", "field", [&] {
      v.el("label").attr("for", id).text(label);
      auto input = v.el("input").id(id).attr("type", type).attr("placeholder", placeholder);
      input.attr("autocomplete", "off"sv).attr("spellcheck", "false"sv).value(value);
      input.on("input", id + ":input", [page = &s->context.page, set](const Event& e) {
        set(e.value);
        page->markDirty();
      });
      // Enter passes the field's current text on before calling `onEnter`, so the save takes what
      // the field holds at that moment. Without an `onEnter` no key handler is attached.
      if (onEnter) {
        input.on("keyup", id + ":keyup", [set, onEnter](const Event& e) {
          if (e.key != "Enter") return;
          set(e.value);
          onEnter();
        });
      }
      if (name == "woo_url") v.el("div", "muted").attr("data-style", "margin-top: 4px"sv).text(t("common.store_url_https"));
    });
  };
  std::weak_ptr<State> weak = s;
  field("woo_url", t("common.store_url"), "text", s->url, STORE_URL_PLACEHOLDER, [weak](std::string value) {
    if (auto live = weak.lock()) live->url = std::move(value);
  });
  field("consumer_key", t("common.consumer_key"), "text", s->key, CONSUMER_KEY_PLACEHOLDER,
        [weak](std::string value) {
          if (auto live = weak.lock()) live->key = std::move(value);
        });
  // The stored secret stays in C++: the field shows only what is typed now.
  field("consumer_secret", t("common.consumer_secret"), "password", s->typedSecret,
        s->storedSecret.empty() ? CONSUMER_SECRET_PLACEHOLDER : CONSUMER_SECRET_STORED_PLACEHOLDER,
        [weak](std::string value) {
          if (auto live = weak.lock()) live->typedSecret = std::move(value);
        });
}

void StoreConnectionFields::renderTestRow(View& v, const T& t) {
  const std::shared_ptr<State>& s = state_;
  v.el("div", "row", [&] {
    v.el("button", "btn")
        .id(s->prefix + "-test")
        .attr("type", "button"sv)
        .disabled(s->testing)
        .text(s->testing ? t("common.testing") : t("common.test_connection"))
        .on("click", s->prefix + ":test", [weak = std::weak_ptr<State>(s)](const Event&) {
          if (auto live = weak.lock()) shell::startTest(live);
        });
    // Leaves just this row's callback; the button above has already been drawn.
    if (!s->testResult) return;
    // A store's error body can be one long word: it wraps inside the row.
    const bool ok = *s->testResult == "OK";
    v.el("span", ok ? "ok" : "error")
        .id(s->prefix + "-test-result")
        .attr("data-style", "min-width: 0; overflow-wrap: anywhere"sv)
        .text(ok ? t("common.connection_ok") : *s->testResult);
  });
}

// ---- SetupForm ----------------------------------------------------------------

struct SetupForm::State {
  // The prefix gives ids such as "setup-woo_url" and "setup-test", which keeps them apart from
  // another screen's fields.
  State(AppContext c, SettingsStore& s) : context(c), settings(&s), fields(c, s, "setup") {}

  AppContext context;
  SettingsStore* settings;
  StoreConnectionFields fields;
  bool saving = false;
  std::optional<std::string> saveError;
};

namespace {

using Setup = SetupForm::State;

Task<void> runSetupSave(std::weak_ptr<Setup> weak, SettingsStore* settings, SettingsPatch patch) {
  // The store is held by plain pointer, not through the form, so a save goes on when the form is
  // gone; the store has to outlive it. The lambda copies the patch because it is needed again
  // after the save.
  std::function<Task<void>()> steps = [settings, patch]() -> Task<void> { co_await settings->save(patch); };
  std::optional<std::string> error = co_await saveAndReload(*settings, std::move(steps));
  auto s = weak.lock();
  if (!s) co_return;
  s->saving = false;
  s->saveError = std::move(error);
  // After a failure this is skipped, so a typed secret stays in the field for another try.
  if (!s->saveError) s->fields.markSaved(patch);
  s->context.page.markDirty();
}

// Clearing the old error and raising `saving` happen without a suspension between them, so no
// other work on the loop sees holdsWindow() fall to false during a retry.
void startSetupSave(const std::shared_ptr<Setup>& s) {
  if (s->saving) return;
  s->saveError.reset();
  s->saving = true;
  s->context.page.markDirty();
  s->context.loop.spawn(runSetupSave(s, s->settings, s->fields.patch()));
}

}  // namespace

SetupForm::SetupForm(AppContext context, SettingsStore& settings)
    : state_(std::make_shared<State>(context, settings)) {}

SetupForm::~SetupForm() = default;

// Stays true through the reload that ends a save, because `saving` falls after it. A failure keeps
// it true until a later save succeeds.
bool SetupForm::holdsWindow() const { return state_->saving || state_->saveError.has_value(); }

void SetupForm::startSave() { startSetupSave(state_); }

void SetupForm::render(View& v) {
  const std::shared_ptr<State>& s = state_;
  const T t = useT(*s->settings);
  std::weak_ptr<State> weak = s;
  // Shared by the button and the Enter key. Disabling the button does not stop Enter, so the check
  // in startSetupSave is what prevents a second save from running beside the first.
  auto save = [weak] {
    if (auto live = weak.lock()) startSetupSave(live);
  };
  v.el("div", "setup-backdrop", [&] {
    v.el("div", "panel setup-card", [&] {
      v.el("h2").text(t("setup.title"));
      v.el("p", "muted").text(t("setup.intro"));
      s->fields.renderFields(v, t, save);
      v.el("div").attr("data-style", "margin-top: 14px"sv).children([&] { s->fields.renderTestRow(v, t); });
      v.el("div", "row").attr("data-style", "margin-top: 14px"sv).children([&] {
        v.el("button", "btn primary")
            .id("setup-save")
            .attr("type", "button"sv)
            .attr("data-style", "width: 100%"sv)
            .disabled(s->saving)
            .text(s->saving ? t("common.saving") : t("setup.save_enter"))
            .on("click", "setup:save", [save](const Event&) { save(); });
      });
      if (s->saveError) {
        v.el("p", "error").id("setup-save-error").text(t("common.save_failed") + " " + *s->saveError);
      }
    });
  });
}

}  // namespace tolvan::ui::shell
