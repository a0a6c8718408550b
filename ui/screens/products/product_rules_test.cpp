/*
 * Checks the product rules as plain functions, with no host, store or screen behind them. Most
 * tests walk a table of cases and print the failing case's input. Bodies are compared as JSON
 * text, so member order and number form count as well as values, while forms are compared with
 * their own ==.
 */
#include "ui/screens/products/product_rules.h"

#include <gtest/gtest.h>

#include "ui/core/json_text.h"

namespace tolvan::ui::screens {
namespace {

// Leaves the other fields at their defaults, so a body built from it has unmanaged stock and
// "instock" until a test changes that.
ProductForm prices(std::string regular, std::string sale) {
  ProductForm f;
  f.regularPrice = std::move(regular);
  f.salePrice = std::move(sale);
  return f;
}

TEST(ValidatePrices, TheFirstFailedCheckDecides) {
  // Several rows fail more than one check or sit on a limit: a blank regular price beside "abc"
  // reports the blank one, and a regular price of 0 passes alone but not with a sale price of 0. A
  // comma works as the decimal sign, yet "1.234,5" with both signs is refused, as is the
  // hexadecimal "0x10".
  struct Case {
    const char* regular;
    const char* sale;
    std::optional<std::string> code;
  } cases[] = {
      {"12,5", "", std::nullopt},
      {"12.5", "  ", std::nullopt},
      {"0", "", std::nullopt},
      {"10", "9,99", std::nullopt},
      {"", "", "price_required"},
      {"  ", "abc", "price_required"},  // even with a wrong sale price
      {"1.234,5", "", "price_invalid"},
      {"-1", "", "price_invalid"},
      {"abc", "1", "price_invalid"},
      {"0x10", "", "price_invalid"},
      {"10", "nope", "price_invalid"},
      {"10", "-1", "price_invalid"},
      {"10", "10,0", "sale_not_lower"},
      {"10", "11", "sale_not_lower"},
      {"0", "0", "sale_not_lower"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validatePrices(prices(c.regular, c.sale)), c.code) << c.regular << " / " << c.sale;
  }
}

TEST(ProductUpdateBody, SendsTheStoreMembersInOrder) {
  const ProductListItem simple{.id = 7, .type = "simple", .name = "Té"};
  const ProductListItem variation{.id = 9, .parentId = 4, .type = "variation", .name = "Chaqueta - L"};
  // Its name is set so that the expected text, which has none, proves the builder leaves it out.
  ProductForm managed = prices(" 12,5 ", "");
  // The spaces show the difference in treatment: the name is trimmed, while the description keeps
  // its outer spaces and tags.
  managed.name = "  Té verde ";
  managed.shortDescription = " <b>Bio</b> ";
  managed.manageStock = true;
  struct Case {
    const char* what;
    ProductForm form;
    ProductListItem item;
    const char* json;
  } cases[] = {
      {"simple, managed", managed, simple,
       R"({"regular_price":"12.5","sale_price":"","name":"Té verde","short_description":" <b>Bio</b> ",)"
       R"("manage_stock":true,"stock_quantity":0})"},
      {"variation: no name or description", managed, variation,
       R"({"regular_price":"12.5","sale_price":"","manage_stock":true,"stock_quantity":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(toJsonText(productUpdateBody(c.form, c.item)), c.json) << c.what;

  // The quantity as a whole number at least 0; unmanaged stock sends null and the status.
  struct Stock {
    bool manage;
    double quantity;
    const char* tail;
  } stocks[] = {
      {true, 2.5, R"("manage_stock":true,"stock_quantity":3})"},
      {true, 2.49, R"("manage_stock":true,"stock_quantity":2})"},
      {true, -4, R"("manage_stock":true,"stock_quantity":0})"},
      {true, -0.5, R"("manage_stock":true,"stock_quantity":0})"},
      {false, 12, R"("manage_stock":false,"stock_quantity":null,"stock_status":"onbackorder"})"},
  };
  for (const Stock& s : stocks) {
    ProductForm f = prices("3", "2");
    f.manageStock = s.manage;
    f.quantity = s.quantity;
    f.status = "onbackorder";
    // The variation keeps name and description out, so each tail follows the prices directly. The
    // status is "onbackorder" in every row but appears only in the unmanaged tail.
    EXPECT_EQ(toJsonText(productUpdateBody(f, variation)),
              std::string(R"({"regular_price":"3","sale_price":"2",)") + s.tail)
        << s.quantity;
  }
}

TEST(StepQuantity, RoundsHalvesUpThenStepsNeverBelowZero) {
  // Rounding comes before the step and the floor at 0 after it: 2.5 becomes 3, then 4, while -2.5
  // becomes -2, then -1, then 0. The value just under one half must round to 0; adding 0.5 and
  // taking the floor would give 1, and so 2 after the step.
  struct Case {
    double q, step, want;
  } cases[] = {
      {0, -1, 0}, {0, 1, 1}, {2.5, 1, 4}, {2.4, -1, 1}, {-2.5, 1, 0}, {-4, 1, 0}, {0.49999999999999994, 1, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(stepQuantity(c.q, c.step), c.want) << c.q << " " << c.step;
}

TEST(ProductRules, PathsNamesAndStatuses) {
  EXPECT_EQ(productRestPath({.id = 9, .parentId = 4, .type = "variation"}), "products/4/variations/9");
  EXPECT_EQ(productRestPath({.id = 9, .type = "variation"}), "products/9");
  EXPECT_EQ(productRestPath({.id = 7, .parentId = 4, .type = "simple"}), "products/7");
  EXPECT_FALSE(hasOwnName("variation"));
  EXPECT_TRUE(hasOwnName("simple"));
  EXPECT_TRUE(hasOwnName("variable"));
  for (const char* s : STOCK_STATUSES) EXPECT_EQ(normalizeStockStatus(s), s);
  EXPECT_EQ(normalizeStockStatus(""), "instock");
  // Matching is case-sensitive, so even a known status in other letter case falls back to
  // "instock".
  EXPECT_EQ(normalizeStockStatus("OutOfStock"), "instock");
}

TEST(ProductFormFromRow, ReadsTheRowAsTheEditorShowsIt) {
  // The second row drops a quantity of 4 because stock is not managed; the third is managed with a
  // null quantity, which reads as 0.
  struct Case {
    const char* row;
    ProductForm form;
  } cases[] = {
      {R"({"name":"Té","short_description":"<p>x</p>","regular_price":"3","sale_price":"2.5",)"
       R"("manage_stock":1,"stock_quantity":4.0,"stock_status":"onbackorder"})",
       {"Té", "<p>x</p>", "3", "2.5", true, 4, "onbackorder"}},
      {R"({"name":"Té","short_description":null,"regular_price":null,"sale_price":null,)"
       R"("manage_stock":0,"stock_quantity":4,"stock_status":null})",
       {"Té", "", "", "", false, 0, "instock"}},
      {R"({"name":"Té","short_description":"","regular_price":"","sale_price":"",)"
       R"("manage_stock":1,"stock_quantity":null,"stock_status":"outofstock"})",
       {"Té", "", "", "", true, 0, "outofstock"}},
  };
  for (const Case& c : cases) EXPECT_EQ(productFormFromRow(Json::parse(c.row)), c.form) << c.row;
}

}  // namespace
}  // namespace tolvan::ui::screens
