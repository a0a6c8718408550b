/*
 * Builds one product's button from borrowed data: the row and the image address are read during
 * render() alone, while the tap callback is moved into the click handler and lives on with it.
 */
#include "ui/screens/sale/product_tile.h"

#include "ui/core/numbers.h"

namespace tolvan::ui::screens {

using namespace std::string_view_literals;

void ProductTile::render(view::View& v, const T& t, std::string_view currency, std::string_view family,
                         std::function<void()> onTap) const {
  const std::string id = std::to_string(row.id);
  v.el("button", "tile")
      .key(std::string(family) + "-" + id)
      .attr("type", "button"sv)
      .on("click", std::string(family) + ":" + id, [onTap = std::move(onTap)](const view::Event&) { onTap(); })
      .children([&] {
        // The page hides an image whose file is not cached yet.
        if (row.image_url && imageSrc != nullptr) {
          // An empty alt keeps screen readers from announcing the image, since the name follows as
          // text.
          v.el("img", "tile-img").attr("src", *imageSrc).attr("alt", ""sv).attr("loading", "lazy"sv);
        }
        v.el("span", "tile-name").text(row.name);
        v.el("span", "tile-meta", [&] {
          v.text(row.type == "variable" ? t("sale.variants") : formatMoney(row.price, currency));
          // Presence is tested, not the amount, so a tracked stock of 0 still prints.
          if (row.stock_quantity) {
            v.text(" ");
            v.el("span", "muted").text(t("common.stock") + ": " + jsNumberToString(*row.stock_quantity));
          }
        });
      });
}

}  // namespace tolvan::ui::screens
