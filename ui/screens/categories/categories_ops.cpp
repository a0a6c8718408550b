#include "ui/screens/categories/categories_ops.h"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "ui/core/clock.h"
#include "ui/core/numbers.h"
#include "ui/core/settings.h"
#include "ui/sync/pull.h"

namespace tolvan::ui::screens {

namespace {

// The counts are read from `category_counts` (ui/core/runtime_indexes.h),
// which triggers on `products` keep as the number of times the simple and
// variable products' id lists hold each value: a few hundred rows matched to
// their categories through the primary key (as `c.id = value` compares, so "12"
// and 12 both count for the category 12) instead of every product's id list.
constexpr const char* kListCategories =
    "WITH counted AS ("
    " SELECT c.id AS id, SUM(k.n) AS n FROM category_counts k, categories c WHERE c.id = k.value GROUP BY c.id) "
    "SELECT c.id AS id, c.name AS name, COALESCE(c.slug, '') AS slug, COALESCE(c.description, '') AS description,"
    " COALESCE(counted.n, 0) AS productCount "
    "FROM categories c LEFT JOIN counted ON counted.id = c.id WHERE c.name LIKE ? ORDER BY c.name";

// A new local id: below every id in the table and at most -(now in ms), chosen
// and written by one statement.
constexpr const char* kInsertLocal =
    "INSERT INTO categories (id, name, parent_id, slug, description) "
    "VALUES (MIN(?, COALESCE((SELECT MIN(id) FROM categories), 0) - 1), ?, NULL, ?, ?)";

// The row of a category the store made. A pull may have brought it already.
constexpr const char* kUpsertStoreRow =
    "INSERT INTO categories (id, name, parent_id, slug, description) VALUES (?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, parent_id = excluded.parent_id, slug = excluded.slug, "
    "description = excluded.description";

constexpr const char* kUpdateRow = "UPDATE categories SET name = ?, slug = ?, description = ? WHERE id = ?";

std::int64_t wholeOf(const Json& value) {
  const std::optional<double> n = numberOf(value);
  return n && std::isfinite(*n) ? static_cast<std::int64_t>(*n) : 0;
}

CategoryRow rowOf(const Json& row) {
  CategoryRow r;
  r.id = wholeOf(columnOf(row, "id"));
  r.name = textOf(columnOf(row, "name"));
  r.slug = textOf(columnOf(row, "slug"));
  r.description = textOf(columnOf(row, "description"));
  r.productCount = wholeOf(columnOf(row, "productCount"));
  return r;
}

// The answer's member as text, or `fallback` when the answer has none.
std::string answered(const Json& answer, const char* key, const std::string& fallback) {
  const Json& v = columnOf(answer, key);
  return v.is_null() ? fallback : storeText(answer, key);
}

// A positive whole-number id of the answer, or none.
std::optional<std::int64_t> answeredId(const Json& answer) {
  const Json& v = columnOf(answer, "id");
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d != std::trunc(d) || d <= 0 || d > 9007199254740991.0) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// The parent the answer names, as the pull keeps it: none at the top level.
Json answeredParent(const Json& answer) {
  const Json& v = columnOf(answer, "parent");
  return v.is_number() && v.get<double>() != 0 ? v : Json(nullptr);
}

// The body of a write: {name, slug, description}, in this order.
Json categoryBody(const CategoryForm& form, bool withEmptySlug) {
  Json body = Json::object();
  body["name"] = form.name;
  if (withEmptySlug || !form.slug.empty()) body["slug"] = form.slug;
  body["description"] = form.description;
  return body;
}

std::runtime_error notInTable(std::int64_t id) {
  return std::runtime_error("La categor\u00eda " + std::to_string(id) + " no est\u00e1 en la base local.");
}

Task<CategoryRow> rowAfterWrite(const Sql& db, std::int64_t id) {
  std::optional<CategoryRow> row = co_await getCategory(db, id);
  if (!row) throw notInTable(id);
  co_return std::move(*row);
}

}  // namespace

Task<std::vector<CategoryRow>> listCategories(const Sql& db, std::string search) {
  Json values = Json::array();
  values.push_back("%" + std::string(jsTrim(search)) + "%");
  const Json rows = co_await db.select(kListCategories, std::move(values));
  std::vector<CategoryRow> out;
  out.reserve(rows.size());
  for (const Json& row : rows) out.push_back(rowOf(row));
  co_return out;
}

Task<std::optional<CategoryRow>> getCategory(const Sql& db, std::int64_t id) {
  for (CategoryRow& row : co_await listCategories(db, "")) {
    if (row.id == id) co_return std::move(row);
  }
  co_return std::nullopt;
}

Task<WooClient> openStoreClient(Host& host) {
  const Settings settings = co_await loadSettings(host);
  co_return WooClient(host, settings);
}

Task<CategoryRow> createCategory(Host& host, CategoryForm form, OnlineNow online) {
  const Settings settings = co_await loadSettings(host);
  DatabaseHandle db;
  if (isStoreConfigured(settings) && online && online()) {
    const WooClient client(host, settings);
    const Json answer = co_await client.post("products/categories", categoryBody(form, false));
    const std::optional<std::int64_t> id = answeredId(answer);
    if (!id) throw std::runtime_error("POST products/categories: the store's answer has no category id");
    Json values = Json::array();
    values.push_back(*id);
    values.push_back(answered(answer, "name", form.name));
    values.push_back(answeredParent(answer));
    values.push_back(answered(answer, "slug", form.slug));
    values.push_back(answered(answer, "description", form.description));
    db = co_await getDb(host);
    co_await db.execute(kUpsertStoreRow, std::move(values));
    co_return co_await rowAfterWrite(db, *id);
  }

  Json values = Json::array();
  values.push_back(-epochMillis(std::chrono::system_clock::now()));
  values.push_back(form.name);
  values.push_back(form.slug);
  values.push_back(form.description);
  db = co_await getDb(host);
  const ExecuteResult written = co_await db.execute(kInsertLocal, std::move(values));
  co_return co_await rowAfterWrite(db, static_cast<std::int64_t>(written.lastInsertId));
}

Task<CategoryRow> updateCategory(Host& host, std::int64_t id, CategoryForm form) {
  Json values = Json::array();
  if (isLocalId(id)) {
    values.push_back(form.name);
    values.push_back(form.slug);
    values.push_back(form.description);
  } else {
    const WooClient client = co_await openStoreClient(host);
    const Json answer = co_await client.put("products/categories/" + std::to_string(id), categoryBody(form, true));
    values.push_back(answered(answer, "name", form.name));
    values.push_back(answered(answer, "slug", form.slug));
    values.push_back(answered(answer, "description", form.description));
  }
  values.push_back(id);
  DatabaseHandle db = co_await getDb(host);
  const ExecuteResult written = co_await db.execute(kUpdateRow, std::move(values));
  if (written.rowsAffected == 0) throw notInTable(id);
  co_return co_await rowAfterWrite(db, id);
}

Task<void> deleteCategory(Host& host, std::int64_t id) {
  if (!isLocalId(id)) {
    const WooClient client = co_await openStoreClient(host);
    co_await client.del("products/categories/" + std::to_string(id));
  }
  Json values = Json::array();
  values.push_back(id);
  DatabaseHandle db = co_await getDb(host);
  const ExecuteResult written = co_await db.execute("DELETE FROM categories WHERE id = ?", std::move(values));
  // A store category gone from the table is gone everywhere now; a local one
  // gone from it was sent to the store meanwhile, and is still there.
  if (written.rowsAffected == 0 && isLocalId(id)) throw notInTable(id);
}

}  // namespace tolvan::ui::screens
