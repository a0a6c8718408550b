#include "ui/core/sheet.h"

namespace tolvan::ui {

view::El Sheet::renderDialog(view::View& v) const {
  view::El dialog = v.el("dialog", "sheet");
  dialog.id(elementId(name))
      .attr("data-open", open ? std::string_view("1") : std::string_view("0"))
      .attr("data-dismissible", dismissible ? std::string_view("1") : std::string_view("0"));
  // The handler keeps the state of this render: a close is judged by what the
  // last render showed, which is what the page is being brought to.
  dialog.on("close", handlerId(name),
            [open = open, dismissible = dismissible, onClose = onClose](const view::Event&) {
              if (open && !dismissible) return;  // a sheet that must stay; the page reopens it
              if (onClose) onClose();
            });
  return dialog;
}

}  // namespace tolvan::ui
