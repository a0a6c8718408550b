// A product as a tile, in the sale grid and in the variation chooser: its image
// once cached, its name, and a meta line with the price (or "several options"
// for a variable product) and the stock when the product tracks it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ui/core/catalogue_types.h"
#include "ui/core/i18n.h"
#include "ui/core/view/view.h"

namespace tolvan::ui::screens {

struct ProductTile {
  const GridProduct& row;
  // The page address of the product's cached image, once resolved; null before.
  const std::string* imageSrc = nullptr;

  // A button of class `tile`, keyed "<family>-<id>", whose tap reaches `onTap`
  // under the handler id "<family>:<id>".
  void render(view::View& v, const T& t, std::string_view currency, std::string_view family,
              std::function<void()> onTap) const;
};

}  // namespace tolvan::ui::screens
