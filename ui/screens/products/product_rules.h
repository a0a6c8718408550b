// The products screen's small rules: what a list line and the editor hold, the
// store path of a product, the price check, and the body a save sends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/core/host.h"

namespace tolvan::ui::screens {

// The availability choices, in the order the editor offers them.
inline constexpr std::array<const char*, 3> STOCK_STATUSES = {"instock", "outofstock", "onbackorder"};

// One line of the products list: a simple product or a variation.
struct ProductListItem {
  std::int64_t id = 0;
  std::optional<std::int64_t> parentId;
  std::string type;
  std::string name;
  std::string sku;  // "" when the row has none
  double price = 0;
  bool manageStock = false;
  std::optional<double> stockQuantity;
  std::string stockStatus = "instock";  // one of STOCK_STATUSES

  friend bool operator==(const ProductListItem&, const ProductListItem&) = default;
};

// What the editor holds.
struct ProductForm {
  std::string name;
  std::string shortDescription;
  std::string regularPrice;  // as typed
  std::string salePrice;     // as typed; "" for no sale
  bool manageStock = false;
  double quantity = 0;
  std::string status = "instock";  // one of STOCK_STATUSES

  friend bool operator==(const ProductForm&, const ProductForm&) = default;
};

inline const ProductForm EMPTY_PRODUCT_FORM{};

// "outofstock" and "onbackorder" stay; anything else becomes "instock".
std::string normalizeStockStatus(std::string_view status);

// "products/<parent>/variations/<id>" for a variation with a parent, else
// "products/<id>".
std::string productRestPath(const ProductListItem& item);

// Whether the product has a name and short description of its own (every type
// but a variation, which takes both from its parent).
bool hasOwnName(std::string_view type);

// The first failed price check, in this order: "price_required" (regular price
// blank), "price_invalid" (regular price not a number or below 0),
// "price_invalid" (sale price given but not a number or below 0),
// "sale_not_lower" (sale price not below the regular price). None when the
// prices are acceptable; a blank sale price is.
std::optional<std::string> validatePrices(const ProductForm& form);

// The editor's values from a `products` row with the columns name,
// short_description, regular_price, sale_price, manage_stock, stock_quantity
// and stock_status (NULL texts become "", a quantity counts only when managed).
ProductForm productFormFromRow(const Json& row);

// The JSON body of a save, members in the store's order: regular_price,
// sale_price, name and short_description (not for a variation), manage_stock,
// stock_quantity (a whole number at least 0, or null when not managed) and,
// when not managed, stock_status.
Json productUpdateBody(const ProductForm& form, const ProductListItem& item);

// max(0, q rounded to the nearest whole number, halves up, plus step).
double stepQuantity(double quantity, double step);

}  // namespace tolvan::ui::screens
