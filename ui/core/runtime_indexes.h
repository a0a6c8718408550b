// What the interface's queries need beyond the schema migrations, made when the
// database is first opened in a run, so the migrations themselves stay exactly
// as released:
//
// - indexes, created with IF NOT EXISTS;
// - the units sold per grid row, `grid_units_sold`, that the sale grid's
//   best-sellers order reads instead of summing the whole order history on
//   every call (see TOP_SELLERS_JOIN in catalogue.h);
// - a trigram full-text index of every product's name and SKU, `grid_search`:
//   a sale-grid search that matches few rows finds its candidates there
//   instead of reading every row, and tests each with its own condition.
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
// Every object of a set is named with its prefix ("grid_units_sold",
// "grid_search"; the second is kept by triggers on `products` alone). When the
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
// The full-text index of names and SKUs (rowid = product id) and its triggers.
const std::vector<SchemaObject>& gridSearchObjects();

// Makes the runtime indexes, and checks each kept set: one that is not exactly
// as listed above is made again and filled from the rows. Gives true when it
// remade any.
Task<bool> prepareRuntimeSchema(const DatabaseHandle& db);

}  // namespace tolvan::ui
