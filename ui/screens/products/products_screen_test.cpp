#include "ui/screens/products/products_screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ui/core/i18n.h"
#include "ui/shell/shell_test_harness.h"

namespace tolvan::ui::screens {
namespace {

using shell::testing::HeldSelects;
using shell::testing::PageHarness;
using view::View;

// The products screen alone on a page, over its own settings store, with two
// simple products in the catalogue: 1 "Agua" and 2 "Bolsa".
class ProductsHarness : public PageHarness {
 public:
  ProductsHarness() : held_(host()), settings_(host()) {
    exec("INSERT INTO products (id, type, name, sku, price, regular_price, sale_price) VALUES "
         "(1, 'simple', 'Agua', 'AG', 1, '1', ''), (2, 'simple', 'Bolsa', NULL, 0.1, '0.1', '')");
  }
  ~ProductsHarness() override {
    onLoop([&] { screen_.reset(); });
    closePage();
  }

  void configure() {
    exec("INSERT INTO settings (key, value) VALUES ('woo_url', 'https://127.0.0.1:9'), ('consumer_key', 'ck'), "
         "('consumer_secret', 'cs')");
  }
  void mount() {
    t().run(settings_.load());
    openPage([this](View& v) {
      if (screen_) screen_->render(v);
    });
    onLoop([&] { screen_ = std::make_unique<ProductsScreen>(ProductsContext{t().loop(), held_, page(), settings_}); });
    ASSERT_TRUE(waitForId("product-edit-2"));
  }
  void setOnline(bool online) {
    page().receive(std::string(R"({"t":"online","online":)") + (online ? "true" : "false") + "}");
  }
  std::string tr(const std::string& key) { return translate("en", key); }
  HeldSelects& held() { return held_; }
  std::vector<std::string> names() {
    return read([](const View& v) {
      std::vector<std::string> out;
      for (const view::Element* e : view::findAllByClass(v.root(), "product-name")) out.push_back(e->textContent());
      return out;
    });
  }

 private:
  HeldSelects held_;
  SettingsStore settings_;
  std::unique_ptr<ProductsScreen> screen_;
};

TEST(ProductsScreen, SavingNeedsTheStoreConfiguredAndALine) {
  struct Case {
    bool configured;
    bool online;
    const char* status;  // the status line's key, or null for none
    bool canSave;
  } cases[] = {
      {true, true, nullptr, true},
      {true, false, "products.offline", false},
      {false, true, "sync.configure_first", false},
      {false, false, "sync.configure_first", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured ? "configured" : "unconfigured") + (c.online ? ", online" : ", offline"));
    ProductsHarness h;
    if (c.configured) h.configure();
    h.mount();
    h.click("product-edit-1");
    ASSERT_TRUE(h.waitForId("product-save"));
    h.setOnline(c.online);
    ASSERT_TRUE(h.waitFor([&](const View& v) {
      const view::Element* save = view::findById(v.root(), "product-save");
      return save != nullptr && save->attribute("disabled").has_value() == !c.canSave;
    }, "the save button's state"));
    EXPECT_EQ(h.text("products-status"), c.status ? h.tr(c.status) : "<absent>");
    // The product opens and can be edited all the same; a click that slips
    // through to a disabled Save does nothing, not even the price check.
    h.type("product-regular-price", "");
    if (!c.canSave) {
      h.click("product-save");
      h.renderAgain();
      EXPECT_FALSE(h.has("product-error"));
    }
  }
}

TEST(ProductsScreen, AProductGoneFromTheTableSaysSoAndTheOpenEditorStays) {
  ProductsHarness h;
  h.configure();
  h.mount();
  h.click("product-edit-1");
  ASSERT_TRUE(h.waitForText("product-editor-title", "Agua"));
  h.exec("DELETE FROM products WHERE id = 2");
  h.click("product-edit-2");
  ASSERT_TRUE(h.waitForText("product-error",
                            "The store could not be asked about this product: "
                            "El art\u00edculo 2 no est\u00e1 en la base local."));
  EXPECT_EQ(h.text("product-editor-title"), "Agua");
  // A failed price check shows its text and sends nothing.
  h.type("product-regular-price", "1.234,5");
  h.click("product-save");
  ASSERT_TRUE(h.waitForText("product-error", h.tr("products.error.price_invalid")));
}

TEST(ProductsScreen, APageAnswerForAnOlderSearchIsDropped) {
  ProductsHarness h;
  h.mount();
  // "bol" answers late; "agu" is typed after it and answers first. The list
  // shows the answer to the latest text, and keeps it when the older one lands.
  h.held().hold("%bol%");
  h.type("products-search", "bol");
  h.type("products-search", "agu");
  ASSERT_TRUE(h.waitFor([&](const View& v) { return view::findAllByClass(v.root(), "product-name").size() == 1; },
                        "the latest answer"));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  h.renderAgain();
  EXPECT_EQ(h.names(), std::vector<std::string>{"Agua"});
}

}  // namespace
}  // namespace tolvan::ui::screens
