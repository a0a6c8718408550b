// What the interface's queries need beyond the schema migrations, made when the
// database is first opened in a run, so the migrations themselves stay exactly
// as released:
//
// - indexes, created with IF NOT EXISTS;
// - the units sold per grid row, `grid_units_sold`, that the sale grid's
//   best-sellers order reads instead of summing the whole order history on
//   every call (see TOP_SELLERS_JOIN in catalogue.h);
// - the customer search's full-text table, `customers_search`, and the sale
//   grid's, `grid_search` (see customerSearchObjects and gridSearchObjects
//   below);
// - the product counts of the categories list, `category_counts` (see
//   categoryCountsObjects below).
//
// `grid_units_sold` holds, for every grid row id, what the grouped query
// GRID_UNITS_SOLD_QUERY gives: the units of the order lines whose product is
// stored, a variation's units counted for its parent. Triggers on `order_items`
// and `products` keep it so inside the very statement that changes either
// table: a new line adds its units; a line removed, changed or replaced, and a
// product added, removed, replaced, renumbered or moved to another parent, has
// the grid rows it touches summed again from the lines. A sum kept by adding
// lines one by one may differ from GRID_UNITS_SOLD_QUERY's in the last binary
// digit when quantities are fractional (floating-point sums depend on the order
// of the terms, and SQLite's order is its query plan's); whole quantities sum
// exactly.
//
// Every object of it is named with the prefix "grid_units_sold". When the
// objects found at open are not exactly these (missing, so that writes may
// have gone uncounted, or made by another version), they are dropped, made
// again and the table is filled from the lines, in one transaction. The one
// write no trigger sees is an UPDATE OR REPLACE that moves a row onto the key
// of another, whose silent removal runs no trigger; the till writes neither
// table that way.
#pragma once

#include <string>
#include <vector>

#include "ui/core/db.h"

namespace tolvan::ui {

const std::vector<std::string>& runtimeIndexes();

// A schema object as sqlite_master holds it.
struct SchemaObject {
  std::string type;  // "table", "index" or "trigger"
  std::string name;
  std::string sql;   // the statement that makes it, exactly as stored

  friend bool operator==(const SchemaObject&, const SchemaObject&) = default;
};

// Units sold per grid row, from scratch: one row per grid_row_id with its `sold`.
extern const char* const GRID_UNITS_SOLD_QUERY;

// The table, its index and its triggers, in the order they are made.
const std::vector<SchemaObject>& gridUnitsSoldObjects();

// The customer search's full-text table, `customers_search`: a trigram index
// of each customer's first name, last name, e-mail and phone under the
// customer's id, so a search for a text of three characters or more reads the
// few customers that can hold it instead of every one. Triggers on `customers`
// keep it in the statement that changes a row. An entry it holds for a row that
// is gone (a row removed by a REPLACE, which runs no trigger) only offers a
// customer the search then checks and drops: a search always checks each
// candidate's columns itself.
const std::vector<SchemaObject>& customerSearchObjects();

// The sale grid's full-text table, `grid_search`: a trigram index of every
// product's name and SKU under the product's id, kept the same way, so a grid
// search whose text few products hold reads only those (catalogue.h).
const std::vector<SchemaObject>& gridSearchObjects();

// The categories list's product counts, `category_counts`: for every value
// that some counted product's `category_ids` array holds, the number of times
// the counted products hold it, so the list reads a few hundred rows instead of
// every product's id list. A counted product is a simple or variable product
// (variations never count) whose `category_ids` is valid JSON. A value is kept
// exactly as json_each gives it (12 and "12" are separate rows, and each
// equals the category 12 as `c.id = value` compares), so that
//   SELECT c.id, SUM(k.n) FROM category_counts k, categories c
//   WHERE c.id = k.value GROUP BY c.id
// gives, per category, what counting the pairs of a counted product and an
// element of its `category_ids` equal to c.id over the whole `products` table
// gives. (A malformed id list would make that count fail; here it counts for
// nothing, so that no write of a product can fail on it.)
//
// Beside it, `category_counts_members` holds the id list each counted product
// was counted with, under the product's id. Every trigger takes a product's
// counts out by what that table says it added and puts them back from the row
// now stored, so the counts follow every insert, update, delete, renumbering
// and replacement (a REPLACE that removes a row runs no delete trigger, but the
// row that takes its id finds its counts and takes them out).
const std::vector<SchemaObject>& categoryCountsObjects();

// Makes the runtime indexes, and checks the units-sold objects, the two
// searches' and the category counts': a set that is not exactly as given above
// is made again and filled. Gives true when the units-sold objects were.
Task<bool> prepareRuntimeSchema(const DatabaseHandle& db);

}  // namespace tolvan::ui
