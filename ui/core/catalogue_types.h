// Rows of the local catalogue as the queries give them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvan::ui {

// A row of the sale grid, of a variations list and of the code lookup.
struct GridProduct {
  std::int64_t id = 0;
  std::string type;  // "simple", "variable" or "variation"
  std::string name;
  std::optional<std::string> sku;
  std::optional<std::string> barcode;
  double price = 0;
  std::optional<double> stock_quantity;
  std::optional<std::string> image_url;
  std::optional<double> tax_rate;
  std::optional<double> sold;  // only on rows of the unfiltered grid

  friend bool operator==(const GridProduct&, const GridProduct&) = default;
};

struct CategoryOption {
  std::int64_t id = 0;  // negative for a category made at the till
  std::string name;

  friend bool operator==(const CategoryOption&, const CategoryOption&) = default;
};

}  // namespace tolvan::ui
