// An overlay of the sale screen (the variation chooser, the customer picker): a
// panel on a backdrop that covers the whole window. It is no <dialog>, so Escape
// does not close it.
//
// A click on the backdrop outside the panel closes it, but only when the press
// that began the click also landed outside the panel: a text selection dragged
// from the panel out onto the backdrop ends in a click on the backdrop too, and
// must not close it. The panel reports presses outside itself ("outside") and
// swallows the clicks inside it, so they never reach the backdrop's handler.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "ui/core/view/view.h"

namespace tolvan::ui::screens {

// Kept by the overlay's owner from render to render.
struct OverlayPress {
  bool outside = false;  // the last press landed outside the panel
};

struct Overlay {
  std::string name;  // the backdrop's id; the panel is "<name>-panel"
  bool wide = false;
  OverlayPress* press = nullptr;
  std::function<void()> onBackdrop;

  template <class F>
  void render(view::View& v, F&& content) const {
    OverlayPress* p = press;
    std::function<void()> close = onBackdrop;
    v.el("div", "modal-backdrop")
        .id(name)
        .on("click", name + ":backdrop",
            [p, close](const view::Event&) {
              const bool outside = p != nullptr && p->outside;
              if (p != nullptr) p->outside = false;
              if (outside && close) close();
            })
        .children([&] {
          v.el("div", wide ? "panel modal wide" : "panel modal")
              .id(name + "-panel")
              .attr("role", "dialog")
              .attr("aria-modal", "true")
              .on("outside", name + ":outside",
                  [p](const view::Event&) {
                    if (p != nullptr) p->outside = true;
                  })
              .on("click", name + ":inside",
                  [p](const view::Event&) {
                    if (p != nullptr) p->outside = false;
                  })
              .children(std::forward<F>(content));
        });
  }
};

}  // namespace tolvan::ui::screens
