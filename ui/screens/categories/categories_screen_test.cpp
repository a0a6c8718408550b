#include "ui/screens/categories/categories_screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ui/core/i18n.h"
#include "ui/shell/shell_test_harness.h"

namespace tolvan::ui::screens {
namespace {

using shell::testing::HeldSelects;
using shell::testing::PageHarness;
using view::View;

// The host with every store request held at a gate while it is shut (selects
// are held back as HeldSelects does), so a test acts while a write runs.
class GatedHost : public Host {
 public:
  explicit GatedHost(Host& inner) : held_(inner) {}
  HeldSelects& held() { return held_; }
  void shut() { shut_ = true; }
  // On the loop.
  void open() {
    shut_ = false;
    if (gate_) gate_->cancel();
  }
  bool waiting() const { return gate_ != nullptr; }

  Task<Json> call(std::string key, Json args) override {
    if (key == "plugin:http|fetch" && shut_) {
      boost::asio::steady_timer gate(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      gate_ = &gate;
      boost::system::error_code ec;
      co_await gate.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      gate_ = nullptr;
    }
    co_return co_await held_.call(std::move(key), std::move(args));
  }
  Task<Bytes> callForBytes(std::string key, Json args) override {
    co_return co_await held_.callForBytes(std::move(key), std::move(args));
  }
  Task<Json> callWithBytes(std::string key, Bytes body, Headers headers) override {
    co_return co_await held_.callWithBytes(std::move(key), std::move(body), std::move(headers));
  }

 private:
  HeldSelects held_;
  bool shut_ = false;
  boost::asio::steady_timer* gate_ = nullptr;
};

// The categories screen alone on a page, over its own settings store, with two
// store categories (1 "Bebidas", 2 "Ropa", in the fake store as well) and one
// made at the till (-5 "Local").
class CategoriesHarness : public PageHarness {
 public:
  CategoriesHarness() : host_(host()), settings_(host()) {
    server_.store().setCredentials("ck_till", "cs_secret_value");
    server_.store().addCategory({.id = 1, .name = "Bebidas", .slug = "bebidas"});
    server_.store().addCategory({.id = 2, .name = "Ropa", .slug = "ropa"});
    exec("INSERT INTO categories (id, name, slug, description) VALUES (1, 'Bebidas', 'bebidas', ''), "
         "(2, 'Ropa', 'ropa', ''), (-5, 'Local', '', '')");
  }
  ~CategoriesHarness() override {
    onLoop([&] { screen_.reset(); });
    closePage();
  }

  void configure() {
    exec("INSERT INTO settings (key, value) VALUES ('woo_url', '" + server_.url() +
         "'), ('consumer_key', 'ck_till'), ('consumer_secret', 'cs_secret_value')");
  }
  void mount() {
    t().run(settings_.load());
    openPage([this](View& v) {
      if (screen_) screen_->render(v);
    });
    onLoop([&] {
      screen_ = std::make_unique<CategoriesScreen>(CategoriesContext{t().loop(), host_, page(), settings_});
    });
    ASSERT_TRUE(waitForId("category-edit--5"));
  }
  void setOnline(bool online) {
    page().receive(std::string(R"({"t":"online","online":)") + (online ? "true" : "false") + "}");
  }
  bool disabled(const std::string& id) { return attr(id, "disabled").has_value(); }
  std::string tr(const std::string& key) { return translate("en", key); }
  GatedHost& gated() { return host_; }
  tolvan::testing::FakeStore& store() { return server_.store(); }

 private:
  tolvan::testing::FakeStoreServer server_;
  GatedHost host_;
  SettingsStore settings_;
  std::unique_ptr<CategoriesScreen> screen_;
};

TEST(CategoriesScreen, StoreRowsAreEditableOnlyOnlineWithTheStoreConfigured) {
  struct Case {
    bool configured;
    bool online;
    const char* status;  // the status line's key, or null for none
  } cases[] = {
      {true, true, nullptr},
      {true, false, "categories.offline"},
      {false, true, "sync.configure_first"},
      {false, false, "sync.configure_first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured ? "configured" : "unconfigured") + (c.online ? ", online" : ", offline"));
    CategoriesHarness h;
    if (c.configured) h.configure();
    h.mount();
    h.setOnline(c.online);
    const bool storeEditable = c.configured && c.online;
    ASSERT_TRUE(h.waitFor([&](const View& v) {
      const view::Element* edit = view::findById(v.root(), "category-edit-1");
      return edit != nullptr && edit->attribute("disabled").has_value() == !storeEditable;
    }, "the store row's Edit button"));
    EXPECT_EQ(h.text("categories-status"), c.status ? h.tr(c.status) : "<absent>");
    EXPECT_FALSE(h.disabled("category-edit--5"));
    // A click that slips through to a disabled Edit opens nothing.
    h.click("category-edit-2");
    h.renderAgain();
    EXPECT_EQ(h.has("category-editor-name"), storeEditable);

    h.click("categories-new");
    ASSERT_TRUE(h.waitForId("category-new-name"));
    EXPECT_EQ(h.has("categories-local-hint"), !storeEditable);
    EXPECT_FALSE(h.has("category-editor-name"));  // one of the two at a time
    h.type("category-new-name", " \t ");
    h.renderAgain();
    EXPECT_TRUE(h.disabled("category-create"));
    h.click("category-create");  // a click that slips through makes nothing
    h.renderAgain();
    EXPECT_EQ(h.query("SELECT COUNT(*) AS n FROM categories")[0]["n"], 3);
  }
}

TEST(CategoriesScreen, AListAnswerForAnOlderSearchIsDropped) {
  CategoriesHarness h;
  h.mount();
  // "beb" answers late; "rop" is typed after it and answers first.
  h.gated().held().hold("%beb%");
  h.type("categories-search", "beb");
  h.type("categories-search", "rop");
  ASSERT_TRUE(h.waitFor([&](const View& v) { return view::findById(v.root(), "category-edit-1") == nullptr; },
                        "the latest answer"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  h.renderAgain();
  EXPECT_TRUE(h.has("category-edit-2"));
  EXPECT_FALSE(h.has("category-edit-1"));
  EXPECT_FALSE(h.has("category-edit--5"));
}

TEST(CategoriesScreen, WhileASaveRunsAnotherEditorCanOpenAndKeepsWhatIsTypedInIt) {
  CategoriesHarness h;
  h.configure();
  h.mount();
  h.click("category-edit-1");
  ASSERT_TRUE(h.waitForId("category-editor-name"));
  h.type("category-editor-name", "Bebidas fr\u00edas");
  h.gated().shut();
  h.click("category-save");
  ASSERT_TRUE(h.waitUntil([&] { return h.onLoop([&] { return h.gated().waiting(); }); }, "the PUT at the gate"));
  ASSERT_TRUE(h.waitForText("category-save", h.tr("common.saving")));
  h.click("category-save");  // busy: no second request
  h.click("category-edit--5");
  ASSERT_TRUE(h.waitFor([&](const View& v) {
    const view::Element* name = view::findById(v.root(), "category-editor-name");
    return name != nullptr && name->attribute("value") == "Local";
  }, "the local row's editor"));
  h.type("category-editor-name", "Local nueva");

  h.onLoop([&] { h.gated().open(); });
  ASSERT_TRUE(h.waitForText("categories-notice", h.tr("categories.saved")));
  EXPECT_EQ(h.store().categoryUpdates().size(), 1u);
  EXPECT_EQ(h.store().categories()[0].name, "Bebidas fr\u00edas");
  // The save closes no editor but its row's: the one open now stays, with what
  // was typed in it, and is saved on its own.
  ASSERT_TRUE(h.has("category-editor-name"));
  h.renderAgain();
  EXPECT_EQ(h.attr("category-editor-name", "value"), "Local nueva");
  h.click("category-save");
  ASSERT_TRUE(h.waitUntil([&] { return h.query("SELECT name FROM categories WHERE id = -5")[0]["name"] == "Local nueva"; },
                          "the local row saved"));
  EXPECT_EQ(h.query("SELECT name FROM categories WHERE id = 1")[0]["name"], "Bebidas fr\u00edas");
}

}  // namespace
}  // namespace tolvan::ui::screens
