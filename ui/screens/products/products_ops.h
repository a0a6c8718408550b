// What the products screen reads and writes: pages of the local catalogue, one
// product's editor values, and a save straight to the store followed by the
// local row. Nothing here is queued for the sync run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ui/core/db.h"
#include "ui/core/host.h"
#include "ui/screens/products/product_rules.h"

namespace tolvan::ui::screens {

struct ProductPage {
  std::vector<ProductListItem> items;  // at most PRODUCT_PAGE_SIZE
  bool hasMore = false;                // another page follows
};

// A page of simple products and variations whose name or SKU matches the
// trimmed search, by name: PRODUCT_PAGE_SIZE + 1 rows are read from row
// page x PRODUCT_PAGE_SIZE, and the extra row only tells that another page follows.
Task<ProductPage> listProductsPage(const Sql& db, std::string search = "", double page = 0);

// The editor's values from the product's local row. Throws std::runtime_error
// "El artículo <id> no está en la base local." when the row is gone.
Task<ProductForm> loadProductForm(const Sql& db, ProductListItem item);

// PUTs productUpdateBody on productRestPath with a client built from the
// settings read afresh, then writes the store's answer into the local row
// (name, price, on_sale, manage_stock, stock_quantity, stock_status,
// regular_price, sale_price, short_description; nothing else). Gives the item
// with the saved name, price and stock. Throws the client's StoreError when
// the store refuses (the row is then untouched), or the database's error when
// the local write fails after the store took the change.
Task<ProductListItem> saveProduct(Host& host, ProductListItem item, ProductForm form);

}  // namespace tolvan::ui::screens
