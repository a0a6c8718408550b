/*
 * Reads the local catalogue for the products screen and carries an edit to the store and back.
 * Reads turn database rows into plain values, with missing columns falling to defaults. A save
 * runs the other way: the store is asked first, and what it answers, not what was typed, is
 * written to the local row. That order matters, because a refused request throws before the
 * database is opened.
 */
#include "ui/screens/products/products_ops.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "ui/core/catalogue.h"
#include "ui/core/settings.h"
#include "ui/core/woo_client.h"
#include "ui/sync/pull.h"

namespace tolvan::ui::screens {

namespace {

// Drops any fraction (7.9 gives 7). NaN and infinity are ruled out first because converting them
// to an integer is undefined.
std::optional<std::int64_t> wholeNumberOf(const Json& value) {
  const std::optional<double> n = numberOf(value);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

// NULL or unreadable columns don't fail the row: id and price become 0, while parent and stock
// count stay empty.
ProductListItem itemFromRow(const Json& row) {
  ProductListItem item;
  item.id = wholeNumberOf(columnOf(row, "id")).value_or(0);
  item.parentId = wholeNumberOf(columnOf(row, "parent_id"));
  item.type = textOf(columnOf(row, "type"));
  item.name = textOf(columnOf(row, "name"));
  item.sku = textOf(columnOf(row, "sku"));
  item.price = numberOf(columnOf(row, "price")).value_or(0);
  const std::optional<double> manage = numberOf(columnOf(row, "manage_stock"));
  item.manageStock = manage && *manage == 1;
  item.stockQuantity = numberOf(columnOf(row, "stock_quantity"));
  item.stockStatus = normalizeStockStatus(textOf(columnOf(row, "stock_status")));
  return item;
}

// Only a JSON true counts; a missing key, 1 or "true" gives false. The object test is repeated
// because find is not called on other kinds of value.
bool isTrue(const Json& answer, const char* key) {
  auto it = answer.is_object() ? answer.find(key) : answer.end();
  return answer.is_object() && it != answer.end() && it->is_boolean() && it->get<bool>();
}

// The answer's stock count, when it is a number.
std::optional<double> stockOf(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto it = answer.find("stock_quantity");
  if (it == answer.end() || !it->is_number()) return std::nullopt;
  const double q = it->get<double>();
  return std::isfinite(q) ? std::optional(q) : std::nullopt;
}

// The ten placeholders are filled by position, so saveProduct must push its values in this same
// order, id last.
constexpr const char* kUpdateProductRow =
    "UPDATE products SET name = ?, price = ?, on_sale = ?, manage_stock = ?, stock_quantity = ?, stock_status = ?, "
    "regular_price = ?, sale_price = ?, short_description = ? WHERE id = ?";

}  // namespace

Task<ProductPage> listProductsPage(const Sql& db, std::string search, double page) {
  SqlStatement statement = buildProductPageQuery(search, page);
  Json rows = co_await db.select(std::move(statement.query), std::move(statement.values));
  ProductPage result;
  // With a page size of 50, 51 rows mean another page follows and 50 mean this is the last.
  result.hasMore = rows.size() > static_cast<std::size_t>(PRODUCT_PAGE_SIZE);
  for (const Json& row : rows) {
    if (result.items.size() == static_cast<std::size_t>(PRODUCT_PAGE_SIZE)) break;
    result.items.push_back(itemFromRow(row));
  }
  co_return result;
}

// Only the id of the item is used; the other values come from the row.
Task<ProductForm> loadProductForm(const Sql& db, ProductListItem item) {
  Json values = Json::array();
  values.push_back(item.id);
  Json rows = co_await db.select(
      "SELECT name, short_description, regular_price, sale_price, manage_stock, stock_quantity, stock_status "
      "FROM products WHERE id = ?",
      std::move(values));
  // Must come before rows[0], which needs at least one row.
  if (rows.empty()) {
    throw std::runtime_error("El art\u00edculo " + std::to_string(item.id) + " no est\u00e1 en la base local.");
  }
  co_return productFormFromRow(rows[0]);
}

Task<ProductListItem> saveProduct(Host& host, ProductListItem item, ProductForm form) {
  const Settings settings = co_await loadSettings(host);
  const WooClient client(host, settings);
  const Json answer = co_await client.put(productRestPath(item), productUpdateBody(form, item));

  const std::string answeredName = storeText(answer, "name");
  // A type without its own name, or an empty answer, keeps the local name.
  if (hasOwnName(item.type) && !answeredName.empty()) item.name = answeredName;
  item.price = storePrice(answer);
  item.manageStock = isTrue(answer, "manage_stock");
  // A count is dropped when the store says it does not manage stock, so the row gets NULL.
  item.stockQuantity = item.manageStock ? stockOf(answer) : std::nullopt;
  item.stockStatus = normalizeStockStatus(storeText(answer, "stock_status"));

  Json values = Json::array();
  values.push_back(item.name);
  values.push_back(item.price);
  values.push_back(isTrue(answer, "on_sale") ? 1 : 0);
  values.push_back(item.manageStock ? 1 : 0);
  values.push_back(item.stockQuantity ? Json(*item.stockQuantity) : Json(nullptr));
  values.push_back(item.stockStatus);
  values.push_back(storeText(answer, "regular_price"));
  values.push_back(storeText(answer, "sale_price"));
  values.push_back(storeShortDescription(answer));
  values.push_back(item.id);
  DatabaseHandle db = co_await getDb(host);
  co_await db.execute(kUpdateProductRow, std::move(values));
  co_return item;
}

}  // namespace tolvan::ui::screens
