// The catalogue and customer pull: the store's products, variations,
// categories and customers into the local tables, and the products' images
// into the image cache.
//
// Rows are keyed by the store's ids and written with an insert-or-update; the
// pull never deletes, so a row removed from the store stays as last written.
// A pull is full (everything the store lists) when `last_sync_at` is empty or
// the store's tax signature changed, else incremental: only the products and
// customers the store changed after `last_sync_at`.
//
// The rows of one page the store answered (its products, a page of categories
// or of customers) are written by one upsert statement, in one transaction
// should a page be too large for one statement; the variations of several
// parents are gathered into such a write, a parent's whole set always in the
// same one. So a page, or a parent's variations, is never half written, and
// what was written before a failure stays.
// Every value from the store is untrusted. A product or variation without a
// positive whole-number `id`, or with a field the pull reads holding a value
// of the wrong type (a name that is a list, a price that is an object), is
// left out with a line of the result saying which and why, and the row the
// till holds for it keeps its values. In the other records a field of the
// wrong JSON type reads as missing, and an entry without a valid `id` is
// passed over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/core/db.h"
#include "ui/core/host.h"
#include "ui/core/woo_client.h"
#include "ui/sync/sync_types.h"

namespace tolvan::ui {

struct PullResult {
  std::int64_t products = 0;    // products read from the store
  std::int64_t variations = 0;  // variations written
  std::int64_t categories = 0;  // categories read, or the local count when none were asked for
  std::int64_t customers = 0;   // customers read
  // One line per product or variation left out for not having the documented
  // shape (which, and the field that is wrong).
  std::vector<std::string> errors;

  friend bool operator==(const PullResult&, const PullResult&) = default;
};

// Product meta keys searched for a barcode, in this order.
inline constexpr std::array<const char*, 5> BARCODE_META_KEYS = {"barcode", "_barcode", "_alg_ean", "_wpm_gtin_code",
                                                                  "_global_unique_id"};

// Ids per IN list of a product query.
inline constexpr std::size_t ID_BATCH_SIZE = 500;

// One pull, in this order, every request and statement one after another:
//  1. settings read afresh, then resolveStoreTaxes;
//  2. full or incremental (incremental sends `modified_after` = the stored
//     `last_sync_at` exactly as stored and `dates_are_gmt` "true" with the
//     products and customers reads);
//  3. "products", page by page, each page written before the next is asked for;
//  4. the variations of the variable parents (full: every local variable row;
//     incremental: those among the products just read), named
//     "Parent — option / option", with the parent's image as fallback and the
//     parent's rate for tax class "parent";
//  5. the images not yet cached (full: every row with an image; incremental:
//     the products just read), looked for a few files at a time and
//     downloaded one after another; a failed image is dropped;
//  6. "products/categories" when the pull is full or read a product;
//  7. "customers" with role "all".
// Throws the client's error when a read of products, variations, categories or
// customers fails, or when a statement fails; what earlier pages wrote stays.
Task<PullResult> pullCatalogue(Host& host, const WooClient& client);

// Writes one `products` row (all 20 columns; ON CONFLICT(id) DO UPDATE of the
// other 19) from a store product or variation. `type` is the type to store;
// `parentId` is set for a variation. The rate comes from productTaxRate; when
// the run's tax switch could not be read (`tax.readFailed`) an existing row
// keeps the rate it has. Throws std::invalid_argument when the record has no
// positive whole-number `id`.
Task<void> upsertProduct(const Sql& sql, const Json& product, std::string type, std::optional<std::int64_t> parentId,
                         const TaxConfig& tax, std::optional<std::string> fallbackImage = std::nullopt,
                         std::optional<double> parentRate = std::nullopt);

// Reading a store record as the pull reads it. A member as text: a text as it
// is, a number in its shortest form, anything else (missing, null, a flag, a
// list, a record) as "".
std::string storeText(const Json& record, const char* key);
// `price` read as a number (a text or a number); 0 when missing, empty or no number.
double storePrice(const Json& record);
// `short_description` when it is not empty, else `description`, else "" (as texts).
std::string storeShortDescription(const Json& product);

// The first meta entry, by BARCODE_META_KEYS order, whose `value` is a
// non-empty text or a non-zero number, as text (false, 0, null, "", lists and
// records are passed over); else the `sku` when not empty; else none.
std::optional<std::string> productBarcode(const Json& product);

// The `products` rows of `columns` under `condition`. Both are fragments this
// program writes itself, never store or user text. With an id list: one query
// per batch of at most ID_BATCH_SIZE ids ("AND id IN (?, ...)"), rows
// concatenated in batch order; an empty list queries nothing.
Task<Json> selectProducts(const Sql& sql, std::string columns, std::string condition,
                          std::optional<std::vector<std::int64_t>> ids = std::nullopt);

}  // namespace tolvan::ui
