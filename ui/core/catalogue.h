// Read-only queries of the local catalogue: the sale grid with its filters and
// best-sellers order, the variations of a variable product, the lookup of a
// scanned code, the category options of the filter, and the pages of the
// products screen.
//
// Every query is one select; every value that comes from outside (search text,
// code, ids) is bound, never written into the statement. The only numbers in a
// statement's text are limits and offsets that this file works out itself.
//
// Speed rests on what runtime_indexes.h makes at open: the grid's rows in name
// order, and the units sold per grid row kept as sales are recorded, so the
// best-sellers order never sums the whole order history.
//
// Search patterns are "%" + trimmed text + "%" and are not escaped: a typed "%"
// or "_" keeps its LIKE meaning. LIKE ignores the case of A to Z only, and
// "ORDER BY name" sorts by bytes (upper case before lower case).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/core/catalogue_types.h"
#include "ui/core/db.h"

namespace tolvan::ui {

// The sale grid's filters; the default record is the empty filter.
struct GridFilter {
  std::optional<std::int64_t> categoryId;  // 0 counts as no category
  std::optional<std::string> search;
  bool matchSku = false;  // the search also looks at the SKU
  bool onSale = false;
  bool featured = false;
};

// A statement with its positional values, ready for Sql::select.
struct SqlStatement {
  std::string query;
  Json values = Json::array();
};

// The nine GridProduct columns, from `products` under the alias `p`.
inline constexpr const char* GRID_PRODUCT_COLUMNS =
    "p.id, p.type, p.name, p.sku, p.barcode, p.price, p.stock_quantity, p.image_url, p.tax_rate";

// The units sold per grid row (a variation's sales count for its variable
// parent; custom lines and lines of products no longer stored count for
// nothing), left-joined to `p` as `sales` with the columns `grid_row_id` and
// `sold`. The rows come from the table grid_units_sold, which holds what
// GRID_UNITS_SOLD_QUERY gives (runtime_indexes.h).
extern const char* const TOP_SELLERS_JOIN;

inline constexpr int GRID_LIMIT = 300;

// Products-screen page rows, in this order.
inline constexpr const char* PRODUCT_PAGE_COLUMNS =
    "id, parent_id, type, name, sku, price, manage_stock, stock_quantity, stock_status";
inline constexpr int PRODUCT_PAGE_SIZE = 50;
// The highest page the products screen can ask for; a larger number reads as it.
inline constexpr std::int64_t MAX_PRODUCT_PAGE = 1'000'000'000;

// True when no category (none or 0), no search (absent or blank after
// trimming), and neither onSale nor featured is set. matchSku plays no part.
bool isUnfilteredGrid(const GridFilter& filter);

// Where a filtered grid reads its rows from: the grid's index in name order,
// which stops after GRID_LIMIT matches (quick when matches are many and come
// early in the order), or the rows whose name (or SKU) holds every run of three
// characters of the search text, from the trigram index (runtime_indexes.h),
// quick when they are few. The rows found are the same whichever is used.
enum class GridSource { scan, text };

// Text candidates above this many make the scan the quicker way.
inline constexpr int GRID_CANDIDATE_LIMIT = 2500;

// For a search text with a run of three characters that are not wildcards:
// one row whose column `candidates` counts the trigram index's rows for it, up
// to GRID_CANDIDATE_LIMIT + 1. None otherwise.
std::optional<SqlStatement> buildGridProbe(const GridFilter& filter);
// The source the probe's row points to: the candidates when few, else the scan.
GridSource chooseGridSource(const Json& probeRow);

// The grid's statement: simple and variable products (never variations),
// distinct, at most GRID_LIMIT rows. Unfiltered it adds the `sold` column and
// orders by units sold, then name; filtered it orders by name, ties by id.
SqlStatement buildGridQuery(const GridFilter& filter = {}, GridSource source = GridSource::scan);

// The rows of the grid: the probe, when there is one, then buildGridQuery's
// statement from the source it chose; `sold` is set on unfiltered rows only.
Task<std::vector<GridProduct>> listGridProducts(const Sql& db, GridFilter filter = {});

// The variations of a variable product, by name.
Task<std::vector<GridProduct>> listVariations(const Sql& db, std::int64_t parentId);

// The first simple product or variation whose SKU or barcode equals the code
// exactly (letter case and blanks count); none when nothing matches. A variable
// product is never given.
Task<std::optional<GridProduct>> findProductByCode(const Sql& db, std::string code);

// Every category, made at the till or not, by name.
Task<std::vector<CategoryOption>> listCategoryOptions(const Sql& db);

// A products-screen page: simple products and variations whose name or SKU
// matches the trimmed search, by name, PRODUCT_PAGE_SIZE + 1 rows from row
// page x PRODUCT_PAGE_SIZE (the extra row tells that another page exists).
// The page is read as its whole part; not a finite number or below 0 reads as
// 0, above MAX_PRODUCT_PAGE as MAX_PRODUCT_PAGE.
SqlStatement buildProductPageQuery(std::string_view search = "", double page = 0);
// The same with the page number as typed text, read as a number.
SqlStatement buildProductPageQuery(std::string_view search, std::string_view pageText);

}  // namespace tolvan::ui
