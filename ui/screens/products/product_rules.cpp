/*
 * Turns a product row into editor values, checks the typed prices, and builds the path and JSON
 * body of a save. Prices stay text in the form: the check parses them only to judge them, and the
 * body builder rewrites them as decimal text. Nothing here holds state, and the body builder does
 * not run the price check itself.
 */
#include "ui/screens/products/product_rules.h"

#include <algorithm>
#include <cmath>

#include "ui/core/db.h"
#include "ui/core/numbers.h"
#include "ui/screens/sale/decimal_text.h"

namespace tolvan::ui::screens {

std::string normalizeStockStatus(std::string_view status) {
  if (status == "outofstock" || status == "onbackorder") return std::string(status);
  return "instock";
}

std::string productRestPath(const ProductListItem& item) {
  // Both conditions count: a variation without a parent id gets the plain path, and a parent id on
  // another type is ignored.
  if (item.type == "variation" && item.parentId) {
    return "products/" + std::to_string(*item.parentId) + "/variations/" + std::to_string(item.id);
  }
  return "products/" + std::to_string(item.id);
}

bool hasOwnName(std::string_view type) { return type != "variation"; }

std::optional<std::string> validatePrices(const ProductForm& form) {
  if (jsTrim(form.regularPrice).empty()) return "price_required";
  const std::optional<double> regular = parseDecimal(form.regularPrice);
  if (!regular || *regular < 0) return "price_invalid";
  if (jsTrim(form.salePrice).empty()) return std::nullopt;
  const std::optional<double> sale = parseDecimal(form.salePrice);
  if (!sale || *sale < 0) return "price_invalid";
  // Equal prices fail too, so "10" with "10,0" gives "sale_not_lower", and no sale price can pass
  // beside a regular price of 0.
  if (*sale >= *regular) return "sale_not_lower";
  return std::nullopt;
}

namespace {

// A column read as a number: INTEGER and REAL as they are, a text as the web
// platform reads it; NaN for anything else.
double numberIn(const Json& value) {
  if (std::optional<double> n = numberOf(value)) return *n;
  if (value.is_string()) return jsToNumber(value.get_ref<const std::string&>());
  return NAN;
}

// A whole stock count at least 0; JSON's integer form wherever it is exact.
Json wholeStock(double quantity) {
  // With 0.0 as its first argument, std::max returns 0 for a NaN or -0.0 as well; 2.5 gives 3.
  const double q = std::max(0.0, jsRound(quantity));
  if (q < 9007199254740992.0) return static_cast<std::int64_t>(q);
  return q;
}

}  // namespace

ProductForm productFormFromRow(const Json& row) {
  ProductForm form;
  const std::optional<double> manage = numberOf(columnOf(row, "manage_stock"));
  form.manageStock = manage && *manage == 1;
  form.name = textOf(columnOf(row, "name"));
  form.shortDescription = textOf(columnOf(row, "short_description"));
  form.regularPrice = textOf(columnOf(row, "regular_price"));
  form.salePrice = textOf(columnOf(row, "sale_price"));
  if (form.manageStock) {
    const double q = numberIn(columnOf(row, "stock_quantity"));
    // A NULL quantity reads as NaN, which would make the form unequal to itself under its
    // defaulted ==.
    form.quantity = std::isnan(q) ? 0 : q;
  }
  form.status = normalizeStockStatus(textOf(columnOf(row, "stock_status")));
  return form;
}

Json productUpdateBody(const ProductForm& form, const ProductListItem& item) {
  Json body = Json::object();
  body["regular_price"] = decimalText(form.regularPrice);
  body["sale_price"] = decimalText(form.salePrice);
  if (hasOwnName(item.type)) {
    body["name"] = std::string(jsTrim(form.name));
    body["short_description"] = form.shortDescription;
  }
  if (form.manageStock) {
    body["manage_stock"] = true;
    body["stock_quantity"] = wholeStock(form.quantity);
  } else {
    body["manage_stock"] = false;
    body["stock_quantity"] = nullptr;
    // With managed stock the form's status stays out of the body.
    body["stock_status"] = form.status;
  }
  return body;
}

double stepQuantity(double quantity, double step) { return std::max(0.0, jsRound(quantity) + step); }

}  // namespace tolvan::ui::screens
