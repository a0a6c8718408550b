#include "ui/core/runtime_indexes.h"

namespace tolvan::ui {

const std::vector<std::string>& runtimeIndexes() {
  static const std::vector<std::string> statements = {
      // The sale grid's rows (simple and variable products) in name order,
      // with what its filters read: a search walks it and stops after 300
      // matches, the best-sellers ranking reads it without touching the table.
      // Its condition carries the same unary + as the grid's queries, which is
      // what lets SQLite match the two.
      "CREATE INDEX IF NOT EXISTS idx_products_grid ON products (name, sku, category_ids, type) "
      "WHERE +type IN ('simple','variable')",
      // Units sold per product read from the index alone.
      "CREATE INDEX IF NOT EXISTS idx_order_items_product_qty ON order_items (product_id, qty)",
  };
  return statements;
}

}  // namespace tolvan::ui
