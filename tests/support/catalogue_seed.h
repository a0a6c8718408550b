// A realistic local catalogue written straight into a migrated tolvan.db with
// raw SQLite, in one transaction, for benchmarks and tests that need size.
//
// What it writes, all from a seeded generator (the same shape gives the same
// file contents):
// - `categories` categories: a first tenth at the top level, the rest under
//   one of them; the last two have negative ids (made at the till);
// - `products` simple and variable products (the grid's rows), about one in
//   five variable with 2 to 6 variations each on top (type "variation",
//   parent_id set, category_ids NULL, a SKU of their own and mostly a
//   barcode); names built from a fixed vocabulary; prices, stock, tax rates,
//   the sale and featured flags, JSON arrays of 1 to 3 category ids (now and
//   then one id twice, or an empty array); some simple products have no SKU;
//   variable parents have a SKU but never a barcode;
// - an order history of `orderLines` lines spread over orders of 1 to 5 lines,
//   most on a few popular products, some custom lines (negative product ids)
//   and some lines of products no longer stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvan::testing {

struct CatalogueShape {
  int products = 1000;  // simple and variable products; variations come on top
  int categories = 50;
  int orderLines = 500;
  unsigned seed = 1;
};

// What was written, with samples a benchmark or test can query for.
struct SeededCatalogue {
  int simpleProducts = 0;
  int variableProducts = 0;
  int variations = 0;
  int orders = 0;
  // Up to 1,000 each, picked across the whole catalogue.
  std::vector<std::string> skus;          // of simple products and variations
  std::vector<std::string> barcodes;      // of simple products and variations
  std::vector<std::string> variableSkus;  // of variable parents (a code lookup finds none)
  // Lower-case ASCII words that occur in product names, as a cashier types them.
  std::vector<std::string> searchWords;
  std::vector<std::int64_t> categoryIds;
};

// Writes the catalogue into `dbFile`, which must exist and be migrated (its
// catalogue and order tables are expected empty). Throws std::runtime_error
// when the file cannot be opened or a statement fails; nothing is kept then.
SeededCatalogue seedCatalogue(const std::filesystem::path& dbFile, const CatalogueShape& shape);

}  // namespace tolvan::testing
