// The view layer: components build a tree of elements in C++, the tree is
// serialised to HTML (escaping is the serialiser's job, never the caller's), and
// the page script patches the DOM from it and sends the user's events back.
//
// Handlers carry stable ids chosen by the component from its own name and a key
// ("tile:42", "cart-tab-close:7"), so an event that lands while a newer render is
// on its way still reaches the handler it was aimed at. Keyed list items carry
// `key`, which becomes their element id, so the page patches them in place.
//
// A View lives for one render: build, serialise, keep its handler table until the
// next render replaces it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvan::ui::view {

// What the page reports with every event: the target's current value, checked
// state and, for keyboard events, the key (KeyboardEvent.key).
struct Event {
  std::string type;   // "click", "input", "change", "keyup", "keydown", "submit", "close", "outside", ...
  std::string value;  // the target's value as typed ("2,50" stays "2,50")
  bool checked = false;
  std::string key;
};

using Handler = std::function<void(const Event&)>;

// One element of the tree. Text children are elements with an empty tag.
struct Element {
  std::string tag;                                           // "" for a text node
  std::string text;                                          // the text of a text node
  std::vector<std::pair<std::string, std::string>> attributes;  // in order; "class" included
  std::vector<std::unique_ptr<Element>> children;
  std::vector<std::pair<std::string, std::string>> handlers;    // event type -> handler id

  bool isText() const { return tag.empty(); }
  std::optional<std::string> attribute(std::string_view name) const;
  bool hasClass(std::string_view cls) const;
  // All the text inside, concatenated in document order.
  std::string textContent() const;
};

class View;

// A handle on the element being built. Valid for the whole render.
class El {
 public:
  El(View& view, Element& element) : view_(&view), element_(&element) {}

  El& cls(std::string_view classes);             // adds one or more space-separated classes
  El& cls(std::string_view classes, bool when);  // adds them only when `when`
  El& attr(std::string_view name, std::string_view value);
  El& attr(std::string_view name, bool present);  // boolean attribute, left out when false
  // A string literal is a text value, not a boolean (without this overload the
  // pointer-to-bool conversion would win over string_view).
  El& attr(std::string_view name, const char* value) { return attr(name, std::string_view(value)); }
  El& id(std::string_view id);
  // Keyed list item: becomes the element's id ("k-" + key), so the page keeps it.
  El& key(std::string_view key);
  // Properties the page sets on the live element after patching. `value` is not
  // written into the field that has the focus unless the render asks for it
  // (View::focus with replaceValue).
  El& value(std::string_view value);
  El& checked(bool checked);
  El& disabled(bool disabled);
  El& text(std::string_view text);  // appends a text child
  // Registers `handler` under `handlerId` for `event` on this element.
  El& on(std::string_view event, std::string handlerId, Handler handler);
  // Builds children inside this element.
  template <class F>
  El& children(F&& build);

  Element& element() { return *element_; }

 private:
  View* view_;
  Element* element_;
};

// Instructions for the page, carried out after the render's patch.
struct FocusRequest {
  std::string elementId;
  bool select = false;        // select the field's whole text
  bool replaceValue = false;  // overwrite the focused field's value with the render's value
};

class View {
 public:
  View();

  // Appends a child element to the element being built (at first the root, which
  // stands for the page's #root and is not itself serialised).
  El el(std::string_view tag, std::string_view classes = {});
  template <class F>
  El el(std::string_view tag, std::string_view classes, F&& build) {
    El e = el(tag, classes);
    e.children(std::forward<F>(build));
    return e;
  }
  // Appends a text child to the element being built.
  void text(std::string_view text);

  // Page instructions.
  void focus(FocusRequest request) { focus_ = std::move(request); }
  void print() { print_ = true; }

  const Element& root() const { return root_; }
  const std::optional<FocusRequest>& focusRequest() const { return focus_; }
  bool printRequested() const { return print_; }

  // The handler registered under `handlerId` in this render, or null.
  const Handler* handler(std::string_view handlerId) const;

 private:
  friend class El;
  Element root_;
  Element* current_;
  std::vector<std::pair<std::string, Handler>> handlers_;
  std::optional<FocusRequest> focus_;
  bool print_ = false;
};

template <class F>
El& El::children(F&& build) {
  Element* saved = view_->current_;
  view_->current_ = element_;
  build();
  view_->current_ = saved;
  return *this;
}

// The HTML of the root's children. Every text and attribute value is escaped.
// Handlers appear as data-on-<event>="<handler id>"; value/checked/disabled as
// both the attribute and a data-prop-* the page applies as a property.
std::string serialize(const Element& root);

// The HTML of each keyed element (id "k-...") as last sent to the page, by id.
using SentKeyed = std::unordered_map<std::string, std::string>;

// The same, for a page that already holds the keyed elements of `sent`: a keyed
// element whose HTML is exactly as sent goes out as an empty stand-in of the same
// tag and id marked data-keep, which the page leaves as it is, children and all
// (a grid of tiles then costs a few bytes per unchanged tile). Only the outermost
// keyed element of a subtree stands in. `now` receives every keyed element's
// HTML, to be `sent` for the next render. An id that appears twice is never
// stood in for, in this render or the next.
std::string serialize(const Element& root, const SentKeyed& sent, SentKeyed& now);

// Test queries over a tree.
const Element* findById(const Element& root, std::string_view id);
std::vector<const Element*> findAllByClass(const Element& root, std::string_view cls);
const Element* findByClass(const Element& root, std::string_view cls);  // first, or null
std::vector<const Element*> findAllByTag(const Element& root, std::string_view tag);
// The first element whose own text content equals `text` (buttons, labels).
const Element* findByText(const Element& root, std::string_view text);
// Fires `event` on `element` through the view's handler table; false when the
// element has no handler for it.
bool fire(const View& view, const Element& element, Event event);

}  // namespace tolvan::ui::view
