// The one modal dialog of the interface: a small centred card over a dimmed
// backdrop, built on the page's native <dialog>, so the top layer, the inert page
// behind it, the focus and the Escape key come from the web view. `Sheet` only ties
// the dialog to its owner's state.
//
// It always renders one <dialog class="sheet"> holding the owner's content, open or
// not (a closed dialog shows nothing):
//   id="sheet-<name>"           keeps the dialog in place through every patch
//   data-open="1" | "0"         the page opens it with showModal() after a patch
//                               and closes it when this turns "0"
//   data-dismissible="1" | "0"  the page refuses Escape when "0"
//   data-on-close="sheet:<name>"
//
// Closing, and when `onClose` runs:
// - Escape on a dismissible sheet: the page closes the dialog and reports it;
//   `onClose` runs, and the owner clears its flag.
// - Escape on a sheet that is not dismissible: the page refuses it and reports
//   nothing. Should the web view close the dialog anyway (a repeated Escape it
//   will not let the page refuse), the page opens it again itself.
// - A reported close of a sheet that the last render shows open and not
//   dismissible is ignored: `onClose` does not run. That close was aimed at an
//   older render (the sheet became non-dismissible while the Escape was on its
//   way, as when an update starts installing); the newer render is already on its
//   way to the page and opens the dialog again. Calling `onClose` would let the
//   owner drop a sheet that must stay, such as the one of a running install.
// - The owner sets `open` to false on a sheet the page holds open: the page closes
//   the dialog without reporting it, and the page session runs the close handler
//   right after that render (view/page.h), so `onClose` runs for this close too,
//   once, whether the sheet is dismissible or not. Owners' handlers must bear it:
//   they only clear their own flag, which is clear already.
// - A sheet the owner stops rendering is gone, not closed: `onClose` does not run.
// - A click on the backdrop does nothing.
//
// The owner's own buttons close the sheet by changing `open`. A dismissible sheet
// needs an `onClose` that clears the owner's flag, or the next render shows it
// again after an Escape.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "ui/core/view/view.h"

namespace tolvan::ui {

struct Sheet {
  // Unique among the sheets of the page; gives the element id and the handler id,
  // which stay the same from render to render.
  std::string name;
  bool open = false;
  bool dismissible = true;          // whether Escape may close it
  std::function<void()> onClose;    // optional

  // Renders the dialog into the element being built, with `content` building what
  // goes inside it. Gives the dialog element.
  template <class F>
  view::El render(view::View& v, F&& content) const {
    view::El dialog = renderDialog(v);
    dialog.children(std::forward<F>(content));
    return dialog;
  }

  static std::string elementId(std::string_view name) { return "sheet-" + std::string(name); }
  static std::string handlerId(std::string_view name) { return "sheet:" + std::string(name); }

 private:
  view::El renderDialog(view::View& v) const;
};

}  // namespace tolvan::ui
