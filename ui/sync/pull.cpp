#include "ui/sync/pull.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ui/core/clock.h"
#include "ui/core/http_client.h"
#include "ui/core/json_text.h"
#include "ui/core/numbers.h"
#include "ui/core/settings.h"
#include "ui/sync/image_cache.h"
#include "ui/sync/tax_resolution.h"

namespace tolvan::ui {
namespace {

// The interface loop is shared with every other flow (a scan at the till must
// not wait for the pull). So the store's pages are turned into rows off the
// loop, and the pull reads large local answers in short slices, letting
// whatever else waits on the loop run between two slices.

// Pages of up to this many store records are turned into rows on the loop
// (some 20 us a record), where handing them over would cost more.
constexpr std::size_t kRecordsOnLoop = 10;
// Local rows read per slice (a few plain columns each).
constexpr std::size_t kLocalRowsPerSlice = 250;

Task<void> letOthersRun() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// Cuts a loop's items into slices of `size`.
class Slices {
 public:
  explicit Slices(std::size_t size) : size_(size) {}
  // Awaited before each item: between two slices, the other flows run.
  Task<void> next() {
    if (done_ == size_) {
      done_ = 0;
      co_await letOthersRun();
    }
    ++done_;
  }

 private:
  std::size_t size_;
  std::size_t done_ = 0;
};

// Reading store records defensively: a field of the wrong type reads as missing.

const Json* fieldOf(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// Texts as they are, numbers in their shortest form, anything else as "".
std::string textValue(const Json* value) {
  if (value == nullptr) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return jsNumberToString(value->get<double>());
  return {};
}

std::string fieldText(const Json& record, const char* key) { return textValue(fieldOf(record, key)); }

bool fieldIsTrue(const Json& record, const char* key) {
  const Json* v = fieldOf(record, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

Json textOrNull(std::string text) { return text.empty() ? Json(nullptr) : Json(std::move(text)); }

// A store id: a positive whole number that a double holds exactly.
std::optional<std::int64_t> idOf(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n == 0 || n > (1ull << 53)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n <= 0 || n > (1ll << 53)) return std::nullopt;
    return n;
  }
  const double d = value->get<double>();
  if (!std::isfinite(d) || d < 1 || d > 9007199254740992.0 || std::floor(d) != d) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> storeId(const Json& record) { return idOf(fieldOf(record, "id")); }

// A product's price: its text (or number) read as a number; 0 when empty, missing or no number.
double priceOf(const Json& record) {
  const Json* v = fieldOf(record, "price");
  double price = 0;
  if (v != nullptr && v->is_number()) price = v->get<double>();
  if (v != nullptr && v->is_string()) price = jsToNumber(v->get<std::string>());
  return std::isfinite(price) ? price : 0;
}

Json stockQuantityOf(const Json& record) {
  const Json* v = fieldOf(record, "stock_quantity");
  if (v == nullptr || !v->is_number()) return nullptr;
  const double q = v->get<double>();
  return std::isfinite(q) ? Json(q) : Json(nullptr);
}

int manageStockOf(const Json& record) {
  const Json* v = fieldOf(record, "manage_stock");
  if (v == nullptr) return 0;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) return v->get<std::string>().empty() ? 0 : 1;
  return 0;
}

// `image.src`, else the first entry of `images`, else the fallback, else none.
Json imageUrlOf(const Json& record, const std::optional<std::string>& fallback) {
  if (const Json* image = fieldOf(record, "image")) {
    std::string src = fieldText(*image, "src");
    if (!src.empty()) return src;
  }
  if (const Json* images = fieldOf(record, "images"); images != nullptr && images->is_array() && !images->empty()) {
    std::string src = fieldText(images->front(), "src");
    if (!src.empty()) return src;
  }
  if (fallback && !fallback->empty()) return *fallback;
  return nullptr;
}

// The compact JSON array of the `id`s of `categories` in the order received.
std::string categoryIdsOf(const Json& record) {
  Json ids = Json::array();
  if (const Json* categories = fieldOf(record, "categories"); categories != nullptr && categories->is_array()) {
    for (const Json& c : *categories) {
      const Json* id = fieldOf(c, "id");
      ids.push_back(id != nullptr && id->is_number() ? *id : Json(nullptr));
    }
  }
  return toJsonText(ids);
}

std::string textOrNow(const Json& record, const char* key) {
  std::string text = fieldText(record, key);
  return text.empty() ? nowIsoUtc() : text;
}

// Whether a meta value counts as a barcode, and as which text.
std::optional<std::string> barcodeText(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string() && !value->get<std::string>().empty()) return value->get<std::string>();
  if (value->is_number()) {
    const double d = value->get<double>();
    if (d != 0 && !std::isnan(d)) return jsNumberToString(d);
  }
  return std::nullopt;
}

// Upserts of many rows in one statement: "INSERT INTO t (...) VALUES (?, ...), (?, ...)"
// followed by the conflict clause, whose own values are bound after the rows'.
struct Upsert {
  const char* head;
  std::size_t columns;
  const char* conflict;
};

constexpr Upsert kProductUpsert = {
    "INSERT INTO products (id, parent_id, type, sku, barcode, name, price, stock_quantity, manage_stock, "
    "stock_status, image_url, category_ids, status, on_sale, featured, tax_rate, regular_price, sale_price, "
    "short_description, updated_at) VALUES ",
    20,
    " ON CONFLICT(id) DO UPDATE SET parent_id = excluded.parent_id, type = excluded.type, sku = excluded.sku, "
    "barcode = excluded.barcode, name = excluded.name, price = excluded.price, "
    "stock_quantity = excluded.stock_quantity, manage_stock = excluded.manage_stock, "
    "stock_status = excluded.stock_status, image_url = excluded.image_url, category_ids = excluded.category_ids, "
    "status = excluded.status, on_sale = excluded.on_sale, featured = excluded.featured, "
    "tax_rate = CASE WHEN ? THEN products.tax_rate ELSE excluded.tax_rate END, "
    "regular_price = excluded.regular_price, sale_price = excluded.sale_price, "
    "short_description = excluded.short_description, updated_at = excluded.updated_at"};

constexpr Upsert kCategoryUpsert = {
    "INSERT INTO categories (id, name, parent_id, slug, description) VALUES ", 5,
    " ON CONFLICT(id) DO UPDATE SET name = excluded.name, parent_id = excluded.parent_id, slug = excluded.slug, "
    "description = excluded.description"};

constexpr Upsert kCustomerUpsert = {
    "INSERT INTO customers (id, first_name, last_name, email, phone, billing_json, updated_at) VALUES ", 7,
    " ON CONFLICT(id) DO UPDATE SET first_name = excluded.first_name, last_name = excluded.last_name, "
    "email = excluded.email, phone = excluded.phone, billing_json = excluded.billing_json, "
    "updated_at = excluded.updated_at"};

// Rows per statement: a page of the largest size the client asks for fits in one.
constexpr std::size_t kRowsPerStatement = 100;

// The rows in statements of at most kRowsPerStatement rows each. The rows'
// values are moved into the statements.
Task<void> upsertRows(const Sql& sql, const Upsert& upsert, std::vector<Json>& rows, const Json& conflictValues) {
  std::string tuple = "(";
  for (std::size_t c = 0; c < upsert.columns; ++c) tuple += c == 0 ? "?" : ", ?";
  tuple += ")";
  for (std::size_t start = 0; start < rows.size(); start += kRowsPerStatement) {
    const std::size_t end = std::min(rows.size(), start + kRowsPerStatement);
    std::string query = upsert.head;
    Json values = Json::array();
    for (std::size_t r = start; r < end; ++r) {
      if (r != start) query += ", ";
      query += tuple;
      for (Json& v : rows[r]) values.push_back(std::move(v));
    }
    query += upsert.conflict;
    for (const Json& v : conflictValues) values.push_back(v);
    co_await sql.execute(std::move(query), std::move(values));
  }
}

// One page's rows, all or none: one statement is that by itself; a page too
// large for one statement is written in a transaction. The rows are used up.
Task<void> writePage(const DatabaseHandle& db, const Upsert& upsert, std::vector<Json>& rows,
                     const Json& conflictValues) {
  if (rows.empty()) co_return;
  if (rows.size() <= kRowsPerStatement) {
    co_await upsertRows(db, upsert, rows, conflictValues);
    co_return;
  }
  co_await db.transaction([&](Transaction& tx) { return upsertRows(tx, upsert, rows, conflictValues); });
}

Json productConflictValues(const TaxConfig& tax) {
  Json values = Json::array();
  values.push_back(tax.readFailed ? 1 : 0);
  return values;
}

// What a JSON value is, in the words of the run's lines.
const char* kindOf(const Json& v) {
  if (v.is_string()) return "un texto";
  if (v.is_number()) return "un número";
  if (v.is_boolean()) return "un sí/no";
  if (v.is_array()) return "una lista";
  if (v.is_object()) return "un objeto";
  return "nulo";
}

enum class Shape { Text, Price, Number, Flag, StockFlag, List, Record };

bool fits(const Json& v, Shape shape) {
  if (v.is_null()) return true;  // the store sends null for what it does not have
  switch (shape) {
    case Shape::Text: return v.is_string();
    case Shape::Price: return v.is_string() || v.is_number();
    case Shape::Number: return v.is_number();
    case Shape::Flag: return v.is_boolean();
    case Shape::StockFlag: return v.is_boolean() || v.is_string();  // a variation may say "parent"
    case Shape::List: return v.is_array();
    case Shape::Record: return v.is_object();
  }
  return false;
}

const char* expected(Shape shape) {
  switch (shape) {
    case Shape::Text: return "un texto";
    case Shape::Price: return "un texto con un importe";
    case Shape::Number: return "un número";
    case Shape::Flag:
    case Shape::StockFlag: return "un sí/no";
    case Shape::List: return "una lista";
    case Shape::Record: return "un objeto";
  }
  return "";
}

// The fields the pull reads from a product or variation, with their documented shapes.
constexpr std::pair<const char*, Shape> kProductFields[] = {
    {"name", Shape::Text},           {"type", Shape::Text},         {"status", Shape::Text},
    {"sku", Shape::Text},            {"price", Shape::Price},       {"regular_price", Shape::Price},
    {"sale_price", Shape::Price},    {"stock_quantity", Shape::Number}, {"manage_stock", Shape::StockFlag},
    {"stock_status", Shape::Text},   {"on_sale", Shape::Flag},      {"featured", Shape::Flag},
    {"tax_status", Shape::Text},     {"tax_class", Shape::Text},    {"description", Shape::Text},
    {"short_description", Shape::Text}, {"date_modified", Shape::Text}, {"image", Shape::Record},
    {"images", Shape::List},         {"categories", Shape::List},   {"attributes", Shape::List},
    {"meta_data", Shape::List},
};

// Why a store product or variation is left out, or none when it has the
// documented shape: a positive whole-number id, and each field the pull reads
// missing, null or of its type. A row left out keeps what the till holds.
std::optional<std::string> productShapeFault(const Json& record, std::optional<std::int64_t> parentId) {
  const auto id = storeId(record);
  const std::string what = parentId ? "Variación" : "Producto";
  const std::string left = parentId ? "omitida" : "omitido";
  const std::string of = parentId ? " de " + std::to_string(*parentId) : std::string();
  if (!record.is_object()) return what + of + " " + left + ": no es un objeto.";
  if (!id) return what + of + " " + left + ": no tiene un id válido.";
  for (const auto& [field, shape] : kProductFields) {
    const Json* v = fieldOf(record, field);
    if (v == nullptr || fits(*v, shape)) continue;
    return what + " " + std::to_string(*id) + of + " " + left + ": el campo " + field + " es " + kindOf(*v) +
           " y debería ser " + expected(shape) + ".";
  }
  return std::nullopt;
}

// The lines of the rows left out in one pull; past kMaxShapeLines, only counted.
constexpr std::size_t kMaxShapeLines = 20;
struct LeftOut {
  std::vector<std::string> lines;
  std::size_t more = 0;

  void add(std::string line) {
    if (lines.size() < kMaxShapeLines) {
      lines.push_back(std::move(line));
    } else {
      ++more;
    }
  }
  std::vector<std::string> take() {
    std::vector<std::string> out = std::move(lines);
    if (more > 0) out.push_back("… y " + std::to_string(more) + " productos más omitidos por la misma causa.");
    return out;
  }
};

// The 20 values of a product row, in the column order of kProductUpsert. `name`
// stands in for the record's own name when given.
Json productRow(const Json& product, std::string type, std::optional<std::int64_t> parentId, const TaxConfig& tax,
                const std::optional<std::string>& fallbackImage, std::optional<double> parentRate,
                std::optional<std::string> name = std::nullopt) {
  const auto id = storeId(product);
  if (!id) throw std::invalid_argument("a store product without a valid id");
  const bool variation = parentId.has_value();
  const std::optional<std::string> barcode = productBarcode(product);
  const std::optional<double> rate = productTaxRate(product, tax, parentRate);
  std::string stockStatus = fieldText(product, "stock_status");
  std::string shortDescription = storeShortDescription(product);

  Json values = Json::array();
  values.push_back(*id);
  values.push_back(parentId ? Json(*parentId) : Json(nullptr));
  values.push_back(std::move(type));
  values.push_back(textOrNull(fieldText(product, "sku")));
  values.push_back(barcode ? Json(*barcode) : Json(nullptr));
  values.push_back(name ? std::move(*name) : fieldText(product, "name"));
  values.push_back(priceOf(product));
  values.push_back(stockQuantityOf(product));
  values.push_back(manageStockOf(product));
  values.push_back(stockStatus.empty() ? std::string("instock") : std::move(stockStatus));
  values.push_back(imageUrlOf(product, fallbackImage));
  values.push_back(variation ? Json(nullptr) : Json(categoryIdsOf(product)));
  values.push_back(textOrNull(fieldText(product, "status")));
  values.push_back(fieldIsTrue(product, "on_sale") ? 1 : 0);
  values.push_back(fieldIsTrue(product, "featured") ? 1 : 0);
  values.push_back(rate ? Json(*rate) : Json(nullptr));
  values.push_back(fieldText(product, "regular_price"));
  values.push_back(fieldText(product, "sale_price"));
  values.push_back(std::move(shortDescription));
  values.push_back(textOrNow(product, "date_modified"));
  return values;
}

Json categoryRow(std::int64_t id, const Json& category) {
  Json values = Json::array();
  values.push_back(id);
  values.push_back(fieldText(category, "name"));
  const Json* parent = fieldOf(category, "parent");
  const bool topLevel = parent == nullptr || !parent->is_number() || parent->get<double>() == 0;
  values.push_back(topLevel ? Json(nullptr) : *parent);
  values.push_back(fieldText(category, "slug"));
  values.push_back(fieldText(category, "description"));
  return values;
}

Json customerRow(std::int64_t id, const Json& customer) {
  const Json* billingField = fieldOf(customer, "billing");
  const Json billing = billingField != nullptr && billingField->is_object() ? *billingField : Json::object();
  auto orBilling = [&](const char* key) {
    std::string own = fieldText(customer, key);
    return own.empty() ? fieldText(billing, key) : own;
  };
  Json values = Json::array();
  values.push_back(id);
  values.push_back(orBilling("first_name"));
  values.push_back(orBilling("last_name"));
  values.push_back(fieldText(customer, "email"));
  values.push_back(fieldText(billing, "phone"));
  values.push_back(toJsonText(billing));
  values.push_back(textOrNow(customer, "date_modified"));
  return values;
}

struct Parent {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> image;
  std::optional<double> taxRate;
};

// "Shirt — M / Red": the parent's name and the non-empty options in order; the
// parent's name alone when no option is left.
std::string variationName(const std::string& parentName, const Json& variation) {
  std::string options;
  if (const Json* attributes = fieldOf(variation, "attributes"); attributes != nullptr && attributes->is_array()) {
    for (const Json& attribute : *attributes) {
      std::string option = fieldText(attribute, "option");
      if (option.empty()) continue;
      if (!options.empty()) options += " / ";
      options += option;
    }
  }
  return options.empty() ? parentName : parentName + " \u2014 " + options;
}

// The pages of one pull; entries without a valid id are passed over.

// A store record's row, or none for an entry without a valid id.
using RowOf = std::function<std::optional<Json>(const Json& record)>;

// A page's rows, in page order; off the loop unless the page is small. The page
// and what `rowOf` reads stay untouched until the rows are back.
Task<std::vector<Json>> rowsOf(const Json& page, RowOf rowOf) {
  const Json* records = &page;
  auto build = [records, rowOf] {
    std::vector<Json> rows;
    for (const Json& record : *records) {
      if (std::optional<Json> row = rowOf(record)) rows.push_back(std::move(*row));
    }
    return rows;
  };
  if (page.size() <= kRecordsOnLoop) co_return build();
  std::vector<Json> rows = co_await offLoop(std::move(build));
  co_return rows;
}

Task<void> productsPage(const DatabaseHandle& db, const Json& page, const TaxConfig& tax,
                        std::vector<std::int64_t>& idsRead, LeftOut& leftOut) {
  const TaxConfig* config = &tax;
  LeftOut* out = &leftOut;
  RowOf rowOf = [config, out](const Json& product) -> std::optional<Json> {
    if (auto fault = productShapeFault(product, std::nullopt)) {
      out->add(std::move(*fault));
      return std::nullopt;
    }
    std::string type = fieldText(product, "type") == "variable" ? "variable" : "simple";
    return productRow(product, std::move(type), std::nullopt, *config, std::nullopt, std::nullopt);
  };
  std::vector<Json> rows = co_await rowsOf(page, std::move(rowOf));
  std::vector<std::int64_t> ids;
  for (const Json& row : rows) ids.push_back(row[0].get<std::int64_t>());
  const Json conflictValues = productConflictValues(tax);
  co_await writePage(db, kProductUpsert, rows, conflictValues);
  idsRead.insert(idsRead.end(), ids.begin(), ids.end());
}

// A parent's variations, page by page, into `rows`.
Task<void> gatherVariations(const Json& page, const Parent& parent, const TaxConfig& tax, std::vector<Json>& rows,
                            LeftOut& leftOut) {
  const Parent* of = &parent;
  const TaxConfig* config = &tax;
  LeftOut* out = &leftOut;
  RowOf rowOf = [of, config, out](const Json& variation) -> std::optional<Json> {
    if (auto fault = productShapeFault(variation, of->id)) {
      out->add(std::move(*fault));
      return std::nullopt;
    }
    const std::optional<double> parentRate =
        fieldText(variation, "tax_class") == "parent" ? of->taxRate : std::nullopt;
    return productRow(variation, "variation", of->id, *config, of->image, parentRate,
                      variationName(of->name, variation));
  };
  std::vector<Json> pageRows = co_await rowsOf(page, std::move(rowOf));
  for (Json& row : pageRows) rows.push_back(std::move(row));
}

// Variations of several parents are written together, as one statement where
// they fit, and a parent's variations always in the same write: a parent's
// set is never half written.
Task<void> writeVariations(const DatabaseHandle& db, std::vector<Json>& rows, const TaxConfig& tax,
                           std::int64_t& written) {
  const Json conflictValues = productConflictValues(tax);
  const auto count = static_cast<std::int64_t>(rows.size());
  co_await writePage(db, kProductUpsert, rows, conflictValues);
  written += count;
  rows.clear();
}

Task<void> categoriesPage(const DatabaseHandle& db, const Json& page, std::int64_t& read) {
  RowOf rowOf = [](const Json& category) -> std::optional<Json> {
    const auto id = storeId(category);
    if (!id) return std::nullopt;
    return categoryRow(*id, category);
  };
  std::vector<Json> rows = co_await rowsOf(page, std::move(rowOf));
  const Json none = Json::array();
  const auto count = static_cast<std::int64_t>(rows.size());
  co_await writePage(db, kCategoryUpsert, rows, none);
  read += count;
}

Task<void> customersPage(const DatabaseHandle& db, const Json& page, std::int64_t& read) {
  RowOf rowOf = [](const Json& customer) -> std::optional<Json> {
    const auto id = storeId(customer);
    if (!id) return std::nullopt;
    return customerRow(*id, customer);
  };
  std::vector<Json> rows = co_await rowsOf(page, std::move(rowOf));
  const Json none = Json::array();
  const auto count = static_cast<std::int64_t>(rows.size());
  co_await writePage(db, kCustomerUpsert, rows, none);
  read += count;
}

// The parents among `rows` (id, name, image_url, tax_rate); each row is
// released once read, so that a large answer is never freed in one go.
Task<std::vector<Parent>> parentsOf(Json rows) {
  std::vector<Parent> parents;
  Slices slices(kLocalRowsPerSlice);
  for (Json& item : rows) {
    co_await slices.next();
    const Json row = std::move(item);
    item = nullptr;
    const auto id = idOf(fieldOf(row, "id"));
    if (!id) continue;
    Parent p;
    p.id = *id;
    p.name = textOf(row.value("name", Json()));
    std::string image = textOf(row.value("image_url", Json()));
    if (!image.empty()) p.image = std::move(image);
    p.taxRate = numberOf(row.value("tax_rate", Json()));
    parents.push_back(std::move(p));
  }
  co_return parents;
}

// How many image files are looked for at once. Only the checks overlap: the
// downloads are made one after another, in the order of the rows.
constexpr std::size_t kImageChecksAtOnce = 16;

Task<void> checkImageFile(Host& host, const std::string& dir, std::int64_t id, char* missing) {
  try {
    std::string path = co_await productImagePath(host, dir, id);
    Json args = Json::object();
    args["path"] = std::move(path);
    Json exists = co_await host.call("plugin:fs|exists", std::move(args));
    *missing = exists.is_boolean() && exists.get<bool>() ? 0 : 1;
  } catch (const std::exception&) {
    *missing = 1;  // cacheProductImage meets the failure again and it is dropped there
  }
}

// Which of the ids have no image file yet.
Task<std::vector<char>> missingImageFiles(Host& host, const std::string& dir, std::vector<std::int64_t> ids) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<char> missing(ids.size(), 0);
  std::size_t pending = ids.size();
  boost::asio::steady_timer allChecked(executor, boost::asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    boost::asio::co_spawn(executor, checkImageFile(host, dir, ids[i], &missing[i]),
                          [&pending, &allChecked](std::exception_ptr) {
                            if (--pending == 0) allChecked.cancel();
                          });
  }
  if (pending > 0) co_await allChecked.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return missing;
}

struct ImageToCache {
  std::int64_t id;
  std::string address;
};

// Every image not cached yet among `rows` (id, image_url); a failed one is
// dropped. Each row is released once read.
Task<void> cacheImages(Host& host, Json rows) {
  std::vector<ImageToCache> images;
  Slices slices(kLocalRowsPerSlice);
  for (Json& item : rows) {
    co_await slices.next();
    const Json row = std::move(item);
    item = nullptr;
    const auto id = idOf(fieldOf(row, "id"));
    std::string address = textOf(row.value("image_url", Json()));
    if (id && !address.empty()) images.push_back(ImageToCache{*id, std::move(address)});
  }
  rows = nullptr;
  if (images.empty()) co_return;
  std::string dir;
  try {
    dir = co_await productImageDir(host);
  } catch (const std::exception&) {
    co_return;
  }
  for (std::size_t start = 0; start < images.size(); start += kImageChecksAtOnce) {
    const std::size_t end = std::min(images.size(), start + kImageChecksAtOnce);
    std::vector<std::int64_t> ids;
    for (std::size_t i = start; i < end; ++i) ids.push_back(images[i].id);
    const std::vector<char> missing = co_await missingImageFiles(host, dir, std::move(ids));
    for (std::size_t i = start; i < end; ++i) {
      if (!missing[i - start]) continue;
      try {
        co_await cacheProductImage(host, dir, images[i].id, std::move(images[i].address));
      } catch (const std::exception&) {
        // Dropped: the next pull that selects this product tries again.
      }
    }
  }
}

}  // namespace

std::string storeText(const Json& record, const char* key) { return fieldText(record, key); }

double storePrice(const Json& record) { return priceOf(record); }

std::string storeShortDescription(const Json& product) {
  std::string text = fieldText(product, "short_description");
  if (text.empty()) text = fieldText(product, "description");
  return text;
}

std::optional<std::string> productBarcode(const Json& product) {
  const Json* meta = fieldOf(product, "meta_data");
  if (meta != nullptr && meta->is_array()) {
    for (const char* key : BARCODE_META_KEYS) {
      for (const Json& entry : *meta) {
        const Json* entryKey = fieldOf(entry, "key");
        if (entryKey == nullptr || !entryKey->is_string() || entryKey->get<std::string>() != key) continue;
        if (auto code = barcodeText(fieldOf(entry, "value"))) return code;
      }
    }
  }
  std::string sku = fieldText(product, "sku");
  if (!sku.empty()) return sku;
  return std::nullopt;
}

Task<void> upsertProduct(const Sql& sql, const Json& product, std::string type, std::optional<std::int64_t> parentId,
                         const TaxConfig& tax, std::optional<std::string> fallbackImage,
                         std::optional<double> parentRate) {
  std::vector<Json> rows;
  rows.push_back(productRow(product, std::move(type), parentId, tax, fallbackImage, parentRate));
  const Json conflictValues = productConflictValues(tax);
  co_await upsertRows(sql, kProductUpsert, rows, conflictValues);
}

Task<Json> selectProducts(const Sql& sql, std::string columns, std::string condition,
                          std::optional<std::vector<std::int64_t>> ids) {
  const std::string head = "SELECT " + columns + " FROM products WHERE " + condition;
  if (!ids) co_return co_await sql.select(head);
  Json rows = Json::array();
  for (std::size_t start = 0; start < ids->size(); start += ID_BATCH_SIZE) {
    const std::size_t end = std::min(ids->size(), start + ID_BATCH_SIZE);
    std::string query = head + " AND id IN (";
    Json values = Json::array();
    for (std::size_t i = start; i < end; ++i) {
      query += i == start ? "?" : ", ?";
      values.push_back((*ids)[i]);
    }
    query += ")";
    Json batch = co_await sql.select(std::move(query), std::move(values));
    for (Json& row : batch) rows.push_back(std::move(row));
  }
  co_return rows;
}

Task<PullResult> pullCatalogue(Host& host, const WooClient& client) {
  // 1. and 2. The settings as the previous run left them, then this run's taxes.
  const Settings settings = co_await loadSettings(host);
  const TaxConfig tax = co_await resolveStoreTaxes(host, client);
  const std::string watermark = settings.get("last_sync_at");
  const bool full = watermark.empty() || tax.signature != settings.get("tax_signature");
  Query since;
  if (!full) {
    since.emplace_back("modified_after", watermark);
    since.emplace_back("dates_are_gmt", std::string("true"));
  }

  DatabaseHandle db = co_await getDb(host);
  PullResult result;

  // 3. Products, each page written before the next is asked for.
  std::vector<std::int64_t> idsRead;
  LeftOut leftOut;
  co_await client.forEachPage("products", since,
                              [&](const Json& page) { return productsPage(db, page, tax, idsRead, leftOut); });
  result.products = static_cast<std::int64_t>(idsRead.size());

  // 4. and 5. The variations of the variable parents.
  std::optional<std::vector<std::int64_t>> scope;
  if (!full) scope = idsRead;
  Json parentRows = Json::array();
  if (full || !idsRead.empty()) {
    parentRows = co_await selectProducts(db, "id, name, image_url, tax_rate", "type = 'variable'", scope);
  }
  const std::vector<Parent> parents = co_await parentsOf(std::move(parentRows));
  std::vector<Json> gathered;  // whole parents' variations, not written yet
  for (const Parent& parent : parents) {
    const std::string path = "products/" + std::to_string(parent.id) + "/variations";
    std::vector<Json> own;
    co_await client.forEachPage(path, Query{},
                                [&](const Json& page) { return gatherVariations(page, parent, tax, own, leftOut); });
    if (!gathered.empty() && gathered.size() + own.size() > kRowsPerStatement) {
      co_await writeVariations(db, gathered, tax, result.variations);
    }
    for (Json& row : own) gathered.push_back(std::move(row));
    if (gathered.size() >= kRowsPerStatement) co_await writeVariations(db, gathered, tax, result.variations);
  }
  co_await writeVariations(db, gathered, tax, result.variations);

  // 6. Images not cached yet.
  if (full || !idsRead.empty()) {
    Json imageRows = co_await selectProducts(db, "id, image_url", "image_url IS NOT NULL AND image_url <> ''", scope);
    co_await cacheImages(host, std::move(imageRows));
  }

  // 7. Categories, when anything may have changed them.
  if (full || !idsRead.empty()) {
    co_await client.forEachPage("products/categories", Query{},
                                [&](const Json& page) { return categoriesPage(db, page, result.categories); });
  } else {
    Json count = co_await db.select("SELECT COUNT(*) AS n FROM categories");
    result.categories = static_cast<std::int64_t>(numberOf(count.at(0).value("n", Json())).value_or(0));
  }

  // 8. Customers.
  Query customersQuery;
  customersQuery.emplace_back("role", std::string("all"));
  for (const auto& param : since) customersQuery.push_back(param);
  co_await client.forEachPage("customers", customersQuery,
                              [&](const Json& page) { return customersPage(db, page, result.customers); });

  result.errors = leftOut.take();
  co_return result;
}

}  // namespace tolvan::ui
