#include "ui/screens/sync/sync_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/fake_store.h"
#include "ui/core/i18n.h"
#include "ui/screens/sync/sync_counts.h"
#include "ui/shell/shell_test_harness.h"
#include "ui/sync/sync_run.h"

namespace tolvan::ui::screens {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using shell::testing::PageHarness;
using shell::testing::ShellHarness;
using tolvan::testing::StoreFault;
using view::Element;
using view::View;

// The host with every settings write noted (the key and value written), so a test
// can tell "saved" from "nothing saved".
class NotedSettingsWrites : public Host {
 public:
  explicit NotedSettingsWrites(Host& inner) : inner_(inner) {}

  // Returns a copy under the lock, so a test can walk the list while the loop goes on adding to
  // it.
  std::vector<std::pair<std::string, std::string>> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  // A write is noted before it is passed on, so one the database then refuses is in the list too.
  // Only the first two bound values are read, as key and value, and a value that is not a string
  // is noted as empty text.
  Task<Json> call(std::string key, Json args) override {
    if (key == "plugin:sql|execute" && args.value("query", "").find("INTO settings") != std::string::npos) {
      const Json& values = args["values"];
      // The lock ends with this block, before the co_await below: a std::mutex must not stay held
      // while the coroutine is suspended, since another call could block the thread on it. The
      // block also has to end before args is moved from, because values refers into it.
      std::lock_guard lock(mutex_);
      writes_.emplace_back(values[0].get<std::string>(), values[1].is_string() ? values[1].get<std::string>() : "");
    }
    co_return co_await inner_.call(std::move(key), std::move(args));
  }
  Task<Bytes> callForBytes(std::string key, Json args) override {
    co_return co_await inner_.callForBytes(std::move(key), std::move(args));
  }
  Task<Json> callWithBytes(std::string key, Bytes body, Headers headers) override {
    co_return co_await inner_.callWithBytes(std::move(key), std::move(body), std::move(headers));
  }

 private:
  Host& inner_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> writes_;
};

// The sync screen alone on a page, over its own settings store. Its runs go to
// `runs`: each waits until the test lets it end with `finish`.
class SyncHarness : public PageHarness {
 public:
  // The settings store writes through the noting host, while the screen itself gets the plain host
  // in mount. So the noted writes are those made through the store; rows a test seeds with exec do
  // not show up among them.
  SyncHarness() : noted_(host()), settings_(noted_) {}
  ~SyncHarness() override {
    // The screen is destroyed on the loop, where it was made and where its flows run, and before
    // the page it refers to is closed.
    onLoop([&] { screen_.reset(); });
    closePage();
  }

  void configure() {
    exec("INSERT INTO settings (key, value) VALUES ('woo_url', 'https://shop.test'), ('consumer_key', 'ck'), "
         "('consumer_secret', 'cs')");
  }
  void setSetting(const std::string& key, const std::string& value) {
    exec("INSERT INTO settings (key, value) VALUES ('" + key + "', '" + value +
         "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  }

  void mount() {
    // The store is filled before the screen exists, so settings seeded after this call stay unseen
    // until something loads them again.
    t().run(settings_.load());
    // The page opens before the screen is made, because the screen's context needs page(). Until
    // then the render callback finds no screen and draws nothing.
    openPage([this](View& v) {
      if (screen_) screen_->render(v);
    });
    onLoop([&] {
      screen_ = std::make_unique<SyncScreen>(SyncContext{t().loop(), host(), page(), settings_, [this](SyncKind kind) {
                                                           return fakeRun(kind);
                                                         }});
    });
    ASSERT_TRUE(waitForId("sync-panel"));
  }

  // Lets the run going end with `outcome`.
  void finish(SyncRunOutcome outcome) {
    // Call this only once the run has begun: fakeRun clears released_ at its start, so an earlier
    // release is forgotten and the run would then wait out its timer. Cancelling the timer is what
    // wakes the suspended run.
    onLoop([&] {
      outcome_ = std::move(outcome);
      released_ = true;
      if (gate_) gate_->cancel();
    });
  }

  std::vector<SyncKind> runs() {
    return onLoop([&] { return runs_; });
  }
  std::vector<std::pair<std::string, std::string>> writes() { return noted_.writes(); }
  std::string stored(const std::string& key) {
    return onLoop([&] { return settings_.state().data.get(key); });
  }

  // The confirm questions sent to the page, by id.
  std::vector<std::pair<std::int64_t, std::string>> questions() {
    // The list is built anew from everything sent so far, answered questions included, so a second
    // question is found at index 1 and not at 0.
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const std::string& m : sent()) {
      Json j = Json::parse(m);
      if (j["t"] == "confirm") out.emplace_back(j["id"].get<std::int64_t>(), j["text"].get<std::string>());
    }
    return out;
  }
  void answer(std::int64_t id, bool ok) {
    page().receive(nlohmann::json{{"t", "confirm"}, {"id", id}, {"ok", ok}}.dump());
  }

  // A configured till with one order waiting, shown, and a run started on it.
  void startRunWithOneWaiting() {
    configure();
    insertOrder("before", "pending");
    mount();
    ASSERT_TRUE(waitForText("sync-pending", "Orders waiting to be sent: 1"));
    click("sync-now");
    ASSERT_TRUE(waitForText("sync-now", "Syncing…"));
  }
  void insertOrder(const std::string& id, const std::string& status) {
    exec("INSERT INTO orders (id, sync_status, created_at) VALUES ('" + id + "', '" + status +
         "', '2025-03-01T09:00:00.000Z')");
  }

  std::vector<std::string> resultLines() {
    // A missing list gives an empty vector, the same as a list without items.
    return read([](const View& v) {
      std::vector<std::string> out;
      const Element* list = view::findById(v.root(), "sync-result-lines");
      if (list == nullptr) return out;
      for (const auto& li : list->children) out.push_back(li->textContent());
      return out;
    });
  }
  // The presence of the attribute counts, whatever its value.
  bool disabled(const std::string& id) { return attr(id, "disabled").has_value(); }
  std::optional<std::string> value(const std::string& id) { return attr(id, "data-prop-value"); }
  void leave(const std::string& id, const std::string& value) {
    fire(id, view::Event{.type = "focusout", .value = value});
  }
  // Waits for the screen's flows: one more render after a round trip through the database.
  void settle() {
    // Needed mostly where a test expects that nothing happens, since there is no new text to wait
    // for. The query gives work already under way time to reach the database before the render.
    t().run(tolvan::testing::querySql(host(), "SELECT 1"));
    renderAgain();
  }

 private:
  Task<SyncRunOutcome> fakeRun(SyncKind kind) {
    runs_.push_back(kind);
    released_ = false;
    // The timer lives in the coroutine frame and gate_ only points at it, so the pointer is valid
    // just while the run waits and is cleared right after. The minute is an upper limit: a run
    // that no test finishes ends then with whatever outcome_ holds.
    boost::asio::steady_timer gate(co_await boost::asio::this_coro::executor, std::chrono::minutes(1));
    gate_ = &gate;
    if (!released_) {
      try {
        // A cancelled wait throws operation_aborted, which is the normal way for finish to end it,
        // so the exception is swallowed.
        co_await gate.async_wait(boost::asio::use_awaitable);
      } catch (...) {
      }
    }
    gate_ = nullptr;
    co_return outcome_;
  }

  NotedSettingsWrites noted_;
  SettingsStore settings_;
  std::unique_ptr<SyncScreen> screen_;
  std::vector<SyncKind> runs_;
  boost::asio::steady_timer* gate_ = nullptr;
  bool released_ = false;
  SyncRunOutcome outcome_;
};

TEST(SyncCounts, CountsWhatWaitsInThreeQueries) {
  SyncHarness h;
  // The lambda is a coroutine that reads h through its closure, not through its frame. That works
  // because run gives back the result within this same expression, while the temporary closure
  // still exists.
  EXPECT_EQ(h.t().run([&]() -> Task<SyncCounts> { co_return co_await readSyncCounts(co_await getDb(h.host())); }()),
            SyncCounts{});
  const char* statuses[] = {"pending", "pending", "error", "synced", "synced"};
  for (int i = 0; i < 5; ++i) h.insertOrder("o" + std::to_string(i), statuses[i]);
  // A negative id marks a row made at the till that the store has not numbered yet. Of -2, -1 and
  // 5 two customers wait, and of -9 and 3 one category does.
  h.exec("INSERT INTO customers (id, first_name) VALUES (-2, 'A'), (-1, 'B'), (5, 'C')");
  h.exec("INSERT INTO categories (id, name) VALUES (-9, 'Local'), (3, 'Store')");
  const SyncCounts counts =
      h.t().run([&]() -> Task<SyncCounts> { co_return co_await readSyncCounts(co_await getDb(h.host())); }());
  EXPECT_EQ(counts, (SyncCounts{.pendingOrders = 2, .failedOrders = 1, .customersWaiting = 2, .categoriesWaiting = 1}));
}

TEST(SyncScreen, ShowsTheCountsThatMatter) {
  struct Case {
    const char* what;
    std::vector<std::string> seed;
    // Pending and failed orders are counted apart: with one order pending and two in error, the
    // lines show 1 and 2, not 3 waiting. With nothing waiting, the pending line still stands with
    // 0 while the other count lines are left out.
    std::vector<std::pair<std::string, std::string>> shown;  // id, text
    std::vector<std::string> absent;
  } cases[] = {
      {"nothing waits, never synced",
       {},
       {{"sync-last", "Last sync: Never"}, {"sync-pending", "Orders waiting to be sent: 0"}},
       {"sync-customers-pending", "sync-categories-pending", "sync-failed", "sync-error", "sync-result"}},
      {"everything waits",
       {"INSERT INTO orders (id, sync_status, created_at) VALUES ('a', 'pending', 'x'), ('b', 'error', 'x'), "
        "('c', 'error', 'x')",
        "INSERT INTO customers (id, first_name) VALUES (-1, 'A')",
        "INSERT INTO categories (id, name) VALUES (-1, 'A'), (-2, 'B')"},
       {{"sync-pending", "Orders waiting to be sent: 1"},
        {"sync-customers-pending", "Customers waiting to be sent: 1"},
        {"sync-categories-pending", "Categories waiting to be sent: 2"},
        {"sync-failed", "Orders with errors (will retry): 2"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncHarness h;
    h.setSetting("locale", "en");
    for (const std::string& sql : c.seed) h.exec(sql);
    h.mount();
    for (const auto& [id, text] : c.shown) EXPECT_TRUE(h.waitForText(id, text));
    for (const std::string& id : c.absent) EXPECT_FALSE(h.has(id)) << id;
  }
}

TEST(SyncScreen, TheLastSyncIsShownAsALocalDateAndTime) {
  SyncHarness h;
  h.setSetting("last_sync_at", "2025-03-01T09:30:00.000Z");
  h.mount();
  // The number is 2025-03-01T09:30:00Z in Unix milliseconds. Formatting it with the same function
  // keeps the expectation right in whatever time zone the test runs.
  EXPECT_EQ(h.text("sync-last"), "Last sync: " + formatDateTime(1740821400000));
}

// ---- the schedule -------------------------------------------------------------------

TEST(SyncScreen, ScheduleTable) {
  enum class Act { leaveTimes, tickMany, untickMany, setTime };
  struct Step {
    Act act;
    std::string value;
  };
  // Saving depends on the tidied text differing from the stored text, not on the set of times.
  // Stored "14:00, 02:00" left unchanged becomes "02:00, 14:00" and is written, while " 2:00,14:00
  // " tidies to exactly what is stored and is not. In "9:5, x, 14:00, 09:05, 24:00" the first item
  // is padded to 09:05 and merges with its duplicate, x and 24:00 are dropped, and "09:05, 14:00"
  // remains.
  struct Case {
    const char* what;
    const char* stored;  // sync_time
    std::vector<Step> steps;
    // An empty list means that no step may write at all; ticking the box for several times, for
    // one, only changes which field is shown.
    std::vector<std::string> saved;  // sync_time values written, in order
    bool manyShown;                  // the times field (else the single entry)
    std::string shown;               // its value
  } cases[] = {
      {"a stored list opens as a list; leaving it unchanged saves it in order",
       "14:00, 02:00", {{Act::leaveTimes, "14:00, 02:00"}}, {"02:00, 14:00"}, true, "02:00, 14:00"},
      {"no valid time goes back to the stored value", "02:00",
       {{Act::tickMany, ""}, {Act::leaveTimes, "25:00"}, {Act::leaveTimes, "abc"}}, {}, true, "02:00"},
      {"invalid items beside valid ones are dropped", "02:00",
       {{Act::tickMany, ""}, {Act::leaveTimes, "9:5, x, 14:00, 09:05, 24:00"}}, {"09:05, 14:00"}, true,
       "09:05, 14:00"},
      {"the same times save nothing", "02:00, 14:00", {{Act::leaveTimes, " 2:00,14:00 "}}, {}, true, "02:00, 14:00"},
      {"unticking collapses a list to its earliest", "02:00, 14:00", {{Act::untickMany, ""}}, {"02:00"}, false,
       "02:00"},
      {"an empty time shows an empty entry; unticking saves nothing", "",
       {{Act::tickMany, ""}, {Act::untickMany, ""}}, {}, false, ""},
      {"no valid time: the same", "25:00", {{Act::tickMany, ""}, {Act::untickMany, ""}}, {}, false, ""},
      {"the single entry saves each time set, not a cleared one", "02:00",
       {{Act::setTime, "07:30"}, {Act::setTime, ""}, {Act::setTime, "21:05"}}, {"07:30", "21:05"}, false, "21:05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncHarness h;
    // The schedule fields ignore events while automatic sync is off, so without this row no step
    // would have an effect.
    h.setSetting("sync_enabled", "1");
    h.setSetting("sync_time", c.stored);
    h.mount();
    for (const Step& step : c.steps) {
      switch (step.act) {
        case Act::leaveTimes:
          h.type("sync-times", step.value);
          h.leave("sync-times", step.value);
          break;
        case Act::tickMany:
          h.check("sync-many", true);
          break;
        case Act::untickMany:
          h.check("sync-many", false);
          break;
        case Act::setTime:
          h.choose("sync-time", step.value);
          break;
      }
      // Each step has to be saved and rendered before the next, which may act on a field that the
      // previous step brought into view.
      h.settle();
    }
    std::vector<std::string> saved;
    for (const auto& [key, value] : h.writes()) {
      // Checked for each write, so that a step touching the on/off switch or another setting fails
      // here.
      EXPECT_EQ(key, "sync_time");
      saved.push_back(value);
    }
    EXPECT_EQ(saved, c.saved);
    const std::string field = c.manyShown ? "sync-times" : "sync-time";
    EXPECT_TRUE(h.has(field)) << h.html();
    // The two fields exclude each other, so the one not expected must be gone and not merely
    // hidden or disabled.
    EXPECT_FALSE(h.has(c.manyShown ? "sync-time" : "sync-times"));
    EXPECT_EQ(h.value(field), c.shown);
  }
}

TEST(SyncScreen, WithoutAutomaticSyncOnlyItsBoxIsUsableAndItSavesTheSwitch) {
  SyncHarness h;
  h.setSetting("sync_time", "02:00, 14:00");
  h.mount();
  EXPECT_FALSE(h.disabled("sync-auto"));
  EXPECT_TRUE(h.disabled("sync-many"));
  EXPECT_TRUE(h.disabled("sync-times"));
  // The page's disabled fields are no guard: C++ checks again.
  h.leave("sync-times", "03:00");
  h.check("sync-many", false);
  h.settle();
  EXPECT_THAT(h.writes(), IsEmpty());

  // Turning the switch on writes sync_enabled alone and makes the stored list editable. The untick
  // that was ignored above now takes effect and reduces "02:00, 14:00" to "02:00".
  h.check("sync-auto", true);
  h.settle();
  EXPECT_FALSE(h.disabled("sync-many"));
  EXPECT_FALSE(h.disabled("sync-times"));
  h.check("sync-many", false);
  h.settle();
  EXPECT_TRUE(h.has("sync-time"));
  EXPECT_FALSE(h.disabled("sync-time"));
  // Turning it off again leaves sync_time as it is; the writes below hold no fourth entry.
  h.check("sync-auto", false);
  h.settle();
  EXPECT_TRUE(h.disabled("sync-time"));
  EXPECT_THAT(h.writes(), ElementsAre(std::pair<std::string, std::string>{"sync_enabled", "1"},
                                      std::pair<std::string, std::string>{"sync_time", "02:00"},
                                      std::pair<std::string, std::string>{"sync_enabled", "0"}));
}

TEST(SyncScreen, AScheduleSaveTheDatabaseRefusesSaysSo) {
  SyncHarness h;
  h.mount();
  // Created after mounting, so that the screen loads normally and only the save meets the trigger.
  // It aborts inserts of sync_enabled and lets other settings through.
  h.exec("CREATE TRIGGER refuse_sync_enabled BEFORE INSERT ON settings WHEN NEW.key = 'sync_enabled' "
         "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  EXPECT_FALSE(h.has("sync-error"));
  h.check("sync-auto", true);
  ASSERT_TRUE(h.waitForId("sync-error"));
  EXPECT_THAT(h.text("sync-error"), ::testing::StartsWith("Couldn't save: "));
  // Only the start of the message and the database's own reason are fixed; what the layers between
  // them add is left open.
  EXPECT_THAT(h.text("sync-error"), ::testing::HasSubstr("disk is full"));
}

// ---- runs ---------------------------------------------------------------------------

TEST(SyncScreen, ARunShowsItsResultAndReadsTheCountsAgain) {
  SyncHarness h;
  h.startRunWithOneWaiting();
  EXPECT_TRUE(h.disabled("sync-now"));
  EXPECT_TRUE(h.disabled("sync-full"));
  h.click("sync-now");  // no second run while one goes
  // The fake run sends nothing, so the first order still waits and this one makes two. A count of
  // 2 afterwards can only come from reading the database again.
  h.insertOrder("late", "pending");

  // Each count has its own number, so a line showing the wrong field would be noticed. The lines
  // follow their own order, not that of the fields: received counts first, then orders, customers
  // and categories sent.
  SyncResult r{.products = 1, .variations = 2, .categories = 3, .categoriesPushed = 7,
               .customers = 4, .customersPushed = 6, .ordersPushed = 5,
               .errors = {"Pedido 0000: refused", "Cliente X: la tienda no lo ha aceptado."}};
  h.finish(SyncRunOutcome{r, std::nullopt});
  ASSERT_TRUE(h.waitForText("sync-pending", "Orders waiting to be sent: 2"));
  EXPECT_EQ(h.text("sync-now"), "Sync now");
  EXPECT_THAT(h.resultLines(),
              ElementsAre("Products received: 1", "Variations received: 2", "Categories received: 3",
                          "Customers received: 4", "Orders sent: 5", "Customers sent: 6", "Categories sent: 7"));
  EXPECT_EQ(h.text("sync-result-errors"), "Errors: Pedido 0000: refused; Cliente X: la tienda no lo ha aceptado.");
  // The single entry also proves that the second click, made while the run was going, started
  // nothing.
  EXPECT_THAT(h.runs(), ElementsAre(SyncKind::normal));
}

TEST(SyncScreen, FailuresShowTheirMessage) {
  struct Case {
    const char* what;
    // Result and error are independent. The shell returns both when the run itself succeeded but
    // loading the settings afterwards failed, and the screen then has to show both.
    SyncRunOutcome outcome;
    bool resultShown;
  } cases[] = {
      {"the run failed", {std::nullopt, SYNC_BUSY_TEXT}, false},
      {"the settings could not be read again: the result stays", {SyncResult{}, "database is locked"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncHarness h;
    h.startRunWithOneWaiting();
    // Makes an unwanted recount visible: the line would change from 1 to 2.
    h.insertOrder("during", "pending");
    h.finish(c.outcome);
    ASSERT_TRUE(h.waitForText("sync-error", *c.outcome.error));
    EXPECT_EQ(h.text("sync-now"), "Sync now");
    EXPECT_EQ(h.has("sync-result"), c.resultShown);
    // The counts are read again only after a run that succeeded throughout.
    h.settle();
    EXPECT_EQ(h.text("sync-pending"), "Orders waiting to be sent: 1");
  }
}

TEST(SyncScreen, UnconfiguredNothingRuns) {
  SyncHarness h;
  // A language other than English, so the message has to come from the stored locale and not from
  // a fallback.
  h.setSetting("locale", "es-ES");
  h.mount();
  h.click("sync-now");
  EXPECT_TRUE(h.waitForId("sync-error"));
  EXPECT_EQ(h.text("sync-error"), translate("es-ES", "sync.configure_first"));
  EXPECT_THAT(h.runs(), IsEmpty());
}

TEST(SyncScreen, AFullSyncRunsOnlyWhenConfirmed) {
  SyncHarness h;
  h.configure();
  h.mount();
  h.click("sync-full");
  ASSERT_TRUE(h.waitUntil([&] { return h.questions().size() == 1; }, "the question"));
  // The test stores no locale, and the question is expected in English.
  EXPECT_EQ(h.questions()[0].second, translate("en", "sync.full_confirm"));
  // Refusing is not a failure: the run is not started and no error appears. The id ties the answer
  // to its question.
  h.answer(h.questions()[0].first, false);
  h.settle();
  EXPECT_THAT(h.runs(), IsEmpty());
  EXPECT_FALSE(h.has("sync-error"));

  h.click("sync-full");
  ASSERT_TRUE(h.waitUntil([&] { return h.questions().size() == 2; }, "the second question"));
  h.answer(h.questions()[1].first, true);
  ASSERT_TRUE(h.waitForText("sync-now", "Syncing…"));
  EXPECT_THAT(h.runs(), ElementsAre(SyncKind::full));
  h.finish(SyncRunOutcome{SyncResult{}, std::nullopt});
  EXPECT_TRUE(h.waitForId("sync-result"));
}

// ---- in the shell, against the fake store -------------------------------------------

class ShellWithStore : public ShellHarness {
 public:
  // The connection must be complete before start, or the shell shows the setup form in place of
  // the tabs. The locale is stored as well because an empty one opens the language sheet. The key
  // and secret have to match those given to the store.
  ShellWithStore() : store(server.store()) {
    store.setCredentials("ck_till", "cs_till");
    tolvan::testing::StoreProduct p;
    p.id = 1;
    p.name = "Coffee";
    p.regularPrice = "2.50";
    store.addProduct(p);
    exec("INSERT INTO settings (key, value) VALUES ('woo_url', '" + server.url() +
         "'), ('consumer_key', 'ck_till'), ('consumer_secret', 'cs_till'), ('locale', 'en')");
  }
  void openSyncTab() {
    start();
    ASSERT_TRUE(waitForId("tab-sync"));
    click("tab-sync");
    ASSERT_TRUE(waitForId("sync-panel"));
  }

  tolvan::testing::FakeStoreServer server;
  tolvan::testing::FakeStore& store;
};

TEST(SyncTab, ARunStartedThereRenumbersOpenTicketsAndReloadsTheSettings) {
  ShellWithStore h;
  h.exec("INSERT INTO customers (id, first_name, last_name, email) VALUES (-5, 'Eva', 'Local', 'eva@example.com')");
  // The shell restores its open tickets from this setting after the first good load, so the ticket
  // holds customer -5 before the run begins.
  h.exec(R"(INSERT INTO settings (key, value) VALUES ('open_carts', '{"carts":[{"id":"t1","lines":[],)"
         R"("customer":{"id":-5,"label":"Eva Local"},"redeemedPoints":0}],"activeId":"t1"}'))");
  h.openSyncTab();
  ASSERT_TRUE(h.waitForText("sync-customers-pending", "Customers waiting to be sent: 1"));
  EXPECT_EQ(h.text("sync-last"), "Last sync: Never");

  h.click("sync-now");
  ASSERT_TRUE(h.waitForId("sync-result"));
  ASSERT_TRUE(h.waitForText("sync-now", "Sync now"));  // the counts read again
  // The customer was sent and no longer counts as waiting, so its line is gone.
  EXPECT_FALSE(h.has("sync-customers-pending"));
  // The settings copy was read again: the new watermark shows.
  EXPECT_NE(h.text("sync-last"), "Last sync: Never");
  EXPECT_FALSE(h.has("sync-error"));
  ASSERT_EQ(h.store.createdCustomers().size(), 1u);
  // Exactly one customer was created, and it is taken from the end of the store's list. The run
  // reports the change from -5 to this id through the shell's customerRenumbered hook, which
  // updates the ticket.
  const std::int64_t storeId = h.store.customers().back().id;
  // The open ticket follows the customer to the store's id (saved shortly after).
  EXPECT_TRUE(h.waitUntil([&] {
    return h.setting("open_carts").find("\"id\":" + std::to_string(storeId)) != std::string::npos;
  }, "the open ticket renumbered"));
}

TEST(SyncTab, ARunGoesOnWhenTheTabIsLeftAndTheSettingsAreStillReadAgain) {
  ShellWithStore h;
  // The slow answer keeps the run going long enough to leave the tab in the middle of it.
  h.store.addFault(StoreFault::slow("GET", h.store.wcPath("products"), std::chrono::milliseconds(300)));
  h.openSyncTab();
  h.click("sync-now");
  ASSERT_TRUE(h.waitUntil([] { return isSyncRunning(); }, "the run"));
  // Leaving the tab destroys the sync screen at the next render. The run belongs to a coroutine
  // that depends on the shell being alive, not the screen, so it goes on and loads the settings at
  // its end.
  h.click("tab-sale");
  ASSERT_TRUE(h.waitForId("sale"));
  ASSERT_TRUE(h.waitUntil([] { return !isSyncRunning(); }, "the run to end"));
  // A new sync tab reads nothing itself: the watermark it shows is the settings
  // copy read again after the run.
  h.click("tab-sync");
  ASSERT_TRUE(h.waitForId("sync-panel"));
  // The shell loads the settings only after the run has returned, so the old text may still show
  // for a moment and has to be waited out.
  EXPECT_TRUE(h.waitFor([](const View& v) {
    const Element* e = view::findById(v.root(), "sync-last");
    return e && e->textContent() != "Last sync: Never";
  }, "the new watermark"));
  EXPECT_FALSE(h.has("sync-result")) << "the result is shown only by the screen that started the run";
}

TEST(SyncTab, ARunStartedWhileAnotherGoesIsRefusedWithTheBusyText) {
  ShellWithStore h;
  h.store.addFault(StoreFault::slow("GET", h.store.wcPath("products"), std::chrono::milliseconds(800)));
  h.openSyncTab();
  // A run of its own, as the scheduler starts one.
  h.onLoop([&] { h.t().loop().spawn([](Host* host) -> Task<void> {
    try {
      co_await runSync(*host);
    } catch (...) {
    }
  }(&h.host())); });
  ASSERT_TRUE(h.waitUntil([] { return isSyncRunning(); }, "the other run"));
  h.click("sync-now");
  // The second run throws, and the shell turns the exception into the outcome's error, which the
  // screen shows in place of a result.
  EXPECT_TRUE(h.waitForText("sync-error", SYNC_BUSY_TEXT));
  EXPECT_FALSE(h.has("sync-result"));
  // The other run holds a bare pointer to this harness's host, so it has to end before the harness
  // goes. The running state is also asked for without naming a host, so a run left going could
  // disturb a later test.
  EXPECT_TRUE(h.waitUntil([] { return !isSyncRunning(); }, "the other run to end"));
}

}  // namespace
}  // namespace tolvan::ui::screens
