#include "ui/core/catalogue.h"

#include <algorithm>
#include <cmath>

#include "ui/core/numbers.h"

namespace tolvan::ui {

// The units sold per grid row, as GRID_UNITS_SOLD_QUERY (runtime_indexes.h)
// gives them, kept in the table `grid_units_sold` as sales are recorded.
const char* const TOP_SELLERS_JOIN = "LEFT JOIN grid_units_sold AS sales ON sales.grid_row_id = p.id";

namespace {

// The grid's rows. The unary + keeps SQLite off the index on `type` (which
// matches most of the table) and matches the partial index
// idx_products_grid_order, whose order (name, then id) lets a search stop after
// 300 rows.
constexpr const char* kGridTypes = "+p.type IN ('simple','variable')";

// The ids of the best sellers' first GRID_LIMIT rows, with `sold` and `name`.
//
// Rows that sold something, nothing, or less than nothing (returns) are ranked
// apart, each part with its own limit, and the parts are merged: the first rows
// of the whole are among the first rows of the parts. Each part stops early: the
// sellers walk the units-sold table by `sold` (reading only as many products as
// it takes to break ties by name), and the unsold walk the grid index by name,
// skipping the few rows that sold.
std::string topSellers() {
  const std::string limit = " LIMIT " + std::to_string(GRID_LIMIT);
  auto ranked = [&](const char* sign) {
    return std::string("SELECT * FROM (SELECT p.id AS id, sales.sold AS sold, p.name AS name "
                       "FROM grid_units_sold AS sales JOIN products p ON p.id = sales.grid_row_id WHERE sales.sold ") +
           sign + " 0 AND " + kGridTypes + " ORDER BY sales.sold DESC, p.name" + limit + ")";
  };
  const std::string unsold = std::string("SELECT * FROM (SELECT p.id AS id, IFNULL(sales.sold, 0) AS sold, "
                                         "p.name AS name FROM products p ") +
                             TOP_SELLERS_JOIN + " WHERE " + kGridTypes +
                             " AND IFNULL(sales.sold, 0) = 0 ORDER BY p.name" + limit + ")";
  return ranked(">") + " UNION ALL " + unsold + " UNION ALL " + ranked("<") + " ORDER BY sold DESC, name" + limit;
}

std::string likePattern(std::string_view text) { return "%" + std::string(jsTrim(text)) + "%"; }

// The runs of three or more characters of a search text that hold no LIKE
// wildcard: only such runs can be looked up in the trigram index.
std::vector<std::string> trigramRuns(std::string_view text) {
  std::vector<std::string> runs;
  std::string run;
  int characters = 0;
  auto end = [&] {
    if (characters >= 3) runs.push_back(run);
    run.clear();
    characters = 0;
  };
  for (char c : text) {
    if (c == '%' || c == '_') {
      end();
      continue;
    }
    run += c;
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;  // continuation bytes belong to the character before
  }
  end();
  return runs;
}

// A full-text query that finds every row whose name (or SKU) matches the LIKE
// pattern, and some more: each run as a phrase, all of them in one column.
// Inside a phrase only the double quote is special, and it is doubled.
std::string trigramQuery(const std::vector<std::string>& runs, bool matchSku) {
  std::string phrases;
  for (const std::string& run : runs) {
    if (!phrases.empty()) phrases += " AND ";
    phrases += '"';
    for (char c : run) {
      phrases += c;
      if (c == '"') phrases += '"';
    }
    phrases += '"';
  }
  std::string query = "name : (" + phrases + ")";
  if (matchSku) query += " OR sku : (" + phrases + ")";
  return query;
}

bool hasCategory(const GridFilter& filter) { return filter.categoryId && *filter.categoryId != 0; }

bool hasSearch(const GridFilter& filter) { return filter.search && !jsTrim(*filter.search).empty(); }

std::int64_t integerOf(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

std::optional<std::string> optionalText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}


GridProduct gridProductFromRow(const Json& row) {
  GridProduct p;
  p.id = integerOf(columnOf(row, "id"));
  p.type = textOf(columnOf(row, "type"));
  p.name = textOf(columnOf(row, "name"));
  p.sku = optionalText(columnOf(row, "sku"));
  p.barcode = optionalText(columnOf(row, "barcode"));
  p.price = numberOf(columnOf(row, "price")).value_or(0);
  p.stock_quantity = numberOf(columnOf(row, "stock_quantity"));
  p.image_url = optionalText(columnOf(row, "image_url"));
  p.tax_rate = numberOf(columnOf(row, "tax_rate"));
  if (row.contains("sold")) p.sold = numberOf(row["sold"]).value_or(0);
  return p;
}

std::vector<GridProduct> gridProductsFromRows(const Json& rows) {
  std::vector<GridProduct> products;
  products.reserve(rows.size());
  for (const Json& row : rows) products.push_back(gridProductFromRow(row));
  return products;
}

// The whole page number, 0 for anything that is not a finite number or is
// below 0, and never above MAX_PRODUCT_PAGE, so the offset stays a small
// whole number whatever the caller hands in.
std::int64_t pageIndex(double page) {
  if (!std::isfinite(page)) return 0;
  const double whole = wholePart(page);
  if (whole <= 0) return 0;
  return static_cast<std::int64_t>(std::min(whole, static_cast<double>(MAX_PRODUCT_PAGE)));
}

}  // namespace

bool isUnfilteredGrid(const GridFilter& filter) {
  return !hasCategory(filter) && !hasSearch(filter) && !filter.onSale && !filter.featured;
}

namespace {

std::optional<std::string> searchPattern(const GridFilter& filter) {
  return hasSearch(filter) ? std::optional(likePattern(*filter.search)) : std::nullopt;
}

// The ids the trigram index finds for the search text (in the name, or the SKU too).
std::string textCandidates(const GridFilter& filter, Json& values, const std::vector<std::string>& runs) {
  values.push_back(trigramQuery(runs, filter.matchSku));
  return "SELECT rowid AS id FROM grid_search WHERE grid_search MATCH ?";
}

std::vector<std::string> searchRuns(const GridFilter& filter) {
  return hasSearch(filter) ? trigramRuns(jsTrim(*filter.search)) : std::vector<std::string>{};
}

}  // namespace

std::optional<SqlStatement> buildGridProbe(const GridFilter& filter) {
  const std::vector<std::string> runs = searchRuns(filter);
  if (runs.empty()) return std::nullopt;
  SqlStatement probe;
  probe.query = "SELECT count(*) AS candidates FROM (" + textCandidates(filter, probe.values, runs) + " LIMIT " +
                std::to_string(GRID_CANDIDATE_LIMIT + 1) + ")";
  return probe;
}

GridSource chooseGridSource(const Json& probeRow) {
  const Json* count = probeRow.contains("candidates") ? &probeRow["candidates"] : nullptr;
  return count && count->is_number() && count->get<double>() <= GRID_CANDIDATE_LIMIT ? GridSource::text
                                                                                    : GridSource::scan;
}

SqlStatement buildGridQuery(const GridFilter& filter, GridSource source) {
  SqlStatement statement;
  const std::string limit = " LIMIT " + std::to_string(GRID_LIMIT);

  if (isUnfilteredGrid(filter)) {
    statement.query = std::string("SELECT DISTINCT ") + GRID_PRODUCT_COLUMNS + ", top.sold AS sold FROM (" +
                      topSellers() + ") AS top JOIN products p ON p.id = top.id ORDER BY sold DESC, p.name" + limit;
    return statement;
  }

  const bool byCategory = hasCategory(filter);
  const std::optional<std::string> pattern = searchPattern(filter);
  const std::vector<std::string> runs = searchRuns(filter);
  if (source == GridSource::text && runs.empty()) source = GridSource::scan;

  // Every condition is tested on each row whatever the rows are read from, so
  // the candidates only narrow the search and never change what it finds.
  std::string conditions = kGridTypes;
  Json conditionValues = Json::array();
  const std::string categoryJoin = byCategory ? ", json_each(p.category_ids) je" : "";
  if (byCategory) {
    conditions += " AND je.value = ?";
    conditionValues.push_back(*filter.categoryId);
  }
  if (pattern) {
    if (filter.matchSku) {
      conditions += " AND (p.name LIKE ? OR p.sku LIKE ?)";
      conditionValues.push_back(*pattern);
      conditionValues.push_back(*pattern);
    } else {
      conditions += " AND p.name LIKE ?";
      conditionValues.push_back(*pattern);
    }
  }
  if (filter.onSale) conditions += " AND p.on_sale = 1";
  if (filter.featured) conditions += " AND p.featured = 1";

  if (source == GridSource::scan) {
    statement.values = std::move(conditionValues);
    statement.query = std::string("SELECT DISTINCT ") + GRID_PRODUCT_COLUMNS + " FROM products p" + categoryJoin +
                      " WHERE " + conditions + " ORDER BY p.name, p.id" + limit;
    return statement;
  }
  // From candidates: the first rows by name are picked with their names alone,
  // and only those rows are read whole.
  const std::string hits = textCandidates(filter, statement.values, runs);
  for (Json& value : conditionValues) statement.values.push_back(std::move(value));
  statement.query = std::string("SELECT ") + GRID_PRODUCT_COLUMNS + " FROM (SELECT DISTINCT p.id AS id FROM (" + hits +
                    ") AS hit CROSS JOIN products p ON p.id = hit.id" + categoryJoin + " WHERE " + conditions + " ORDER BY p.name, p.id" +
                    limit + ") AS top CROSS JOIN products p ON p.id = top.id ORDER BY p.name, p.id";
  return statement;
}

Task<std::vector<GridProduct>> listGridProducts(const Sql& db, GridFilter filter) {
  GridSource source = GridSource::scan;
  if (std::optional<SqlStatement> probe = buildGridProbe(filter)) {
    Json rows = co_await db.select(std::move(probe->query), std::move(probe->values));
    if (!rows.empty()) source = chooseGridSource(rows[0]);
  }
  SqlStatement statement = buildGridQuery(filter, source);
  Json rows = co_await db.select(std::move(statement.query), std::move(statement.values));
  co_return gridProductsFromRows(rows);
}

Task<std::vector<GridProduct>> listVariations(const Sql& db, std::int64_t parentId) {
  std::string query = std::string("SELECT ") + GRID_PRODUCT_COLUMNS +
                      " FROM products p WHERE p.parent_id = ? AND p.type = 'variation' ORDER BY p.name";
  Json values = Json::array();
  values.push_back(parentId);
  Json rows = co_await db.select(std::move(query), std::move(values));
  co_return gridProductsFromRows(rows);
}

Task<std::optional<GridProduct>> findProductByCode(const Sql& db, std::string code) {
  // The unary + leaves the indexes on sku and barcode to the planner: on `type`
  // a missing code would be looked for across the whole catalogue.
  std::string query = std::string("SELECT ") + GRID_PRODUCT_COLUMNS +
                      " FROM products p WHERE +p.type IN ('simple','variation') AND (p.sku = ? OR p.barcode = ?)"
                      " LIMIT 1";
  Json values = Json::array();
  values.push_back(code);
  values.push_back(std::move(code));
  Json rows = co_await db.select(std::move(query), std::move(values));
  if (rows.empty()) co_return std::nullopt;
  co_return gridProductFromRow(rows[0]);
}

Task<std::vector<CategoryOption>> listCategoryOptions(const Sql& db) {
  std::string query = "SELECT id, name FROM categories ORDER BY name";
  Json values = Json::array();
  Json rows = co_await db.select(std::move(query), std::move(values));
  std::vector<CategoryOption> options;
  options.reserve(rows.size());
  for (const Json& row : rows) options.push_back({integerOf(columnOf(row, "id")), textOf(columnOf(row, "name"))});
  co_return options;
}

SqlStatement buildProductPageQuery(std::string_view search, double page) {
  const std::int64_t offset = pageIndex(page) * PRODUCT_PAGE_SIZE;
  SqlStatement statement;
  // The unary + keeps the planner off the index on `type`, which would sort
  // every sellable row for each page, and on idx_products_page (runtime_indexes.h),
  // whose condition carries the same +: it walks the rows in name order and
  // holds every column read, so a page far down skips index entries only. A
  // blank search matches every row ("%%" matches any name, and names are never
  // NULL), so it tests nothing per row.
  std::string condition;
  if (!jsTrim(search).empty()) {
    condition = " AND (name LIKE ? OR IFNULL(sku, '') LIKE ?)";
    const std::string pattern = likePattern(search);
    statement.values.push_back(pattern);
    statement.values.push_back(pattern);
  }
  statement.query = std::string("SELECT ") + PRODUCT_PAGE_COLUMNS +
                    " FROM products WHERE +type IN ('simple','variation')" + condition +
                    " ORDER BY name LIMIT " + std::to_string(PRODUCT_PAGE_SIZE + 1) + " OFFSET " +
                    std::to_string(offset);
  return statement;
}

SqlStatement buildProductPageQuery(std::string_view search, std::string_view pageText) {
  return buildProductPageQuery(search, jsToNumber(pageText));
}

}  // namespace tolvan::ui
