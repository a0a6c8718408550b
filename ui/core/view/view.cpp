#include "ui/core/view/view.h"

#include <algorithm>

namespace tolvan::ui::view {
namespace {

// Elements that have no end tag.
bool isVoid(std::string_view tag) {
  // For a tag in this list serializeInto stops after the start tag, so children added to such an
  // element are not written.
  return tag == "input" || tag == "img" || tag == "br" || tag == "meta" || tag == "link" || tag == "hr" ||
         tag == "area" || tag == "base" || tag == "col" || tag == "embed" || tag == "source" || tag == "track" ||
         tag == "wbr";
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.';
}

// Tag and attribute names come from code, but a name that could break out of the
// markup is never written: it would be the one hole in the escaping.
bool isSafeName(std::string_view name) {
  // The empty check must come first because name[0] is read next. The first character has to be a
  // letter: "data-ok" passes, "1a" and "-x" fail.
  if (name.empty()) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  return std::all_of(name.begin(), name.end(), isNameChar);
}

// Inline event-handler attributes ("onclick") would be script in the markup; the
// page's policy refuses them anyway, and the handler table is the only road.
bool isInlineHandler(std::string_view name) {
  // This is a prefix test in either case, so a longer name that merely starts with "on" is left
  // out as well.
  return name.size() > 2 && (name[0] == 'o' || name[0] == 'O') && (name[1] == 'n' || name[1] == 'N');
}

// Works byte by byte. The bytes of a multi-byte UTF-8 character never equal one of these five, so
// "é" passes through unchanged. An existing "&lt;" becomes "&amp;lt;", so callers must pass raw
// text.
void escapeInto(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// Replaces in place, so an attribute keeps the position of its first setting. Order matters
// because keyed elements are compared as whole HTML strings.
void setAttribute(Element& e, std::string_view name, std::string_view value) {
  for (auto& [n, v] : e.attributes) {
    if (n == name) {
      v = value;
      return;
    }
  }
  e.attributes.emplace_back(name, value);
}

void removeAttribute(Element& e, std::string_view name) {
  std::erase_if(e.attributes, [&](const auto& a) { return a.first == name; });
}

// Only the value is escaped here. The name must be a fixed one or have passed isSafeName.
void attributeInto(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  escapeInto(out, value);
  out += '"';
}

// What serializing against the page's keyed elements needs; null for plain HTML.
struct Keyed {
  const SentKeyed& sent;
  SentKeyed& now;
};

// Marks an id seen twice in one render: never equal to any element's HTML.
constexpr std::string_view kTwice = "\x01";

// The id of a keyed element ("k-..."), else null.
const std::string* keyedId(const Element& e) {
  // The first id attribute decides. An empty key gives just "k-", which is too short to count, so
  // that element is serialized as an unkeyed one.
  for (const auto& [name, value] : e.attributes)
    if (name == "id") return value.size() > 2 && value.compare(0, 2, "k-") == 0 ? &value : nullptr;
  return nullptr;
}

void serializeInto(std::string& out, const Element& e, Keyed* keyed = nullptr);

// A keyed element: whole, or as a stand-in when the page holds it unchanged.
void keyedInto(std::string& out, const Element& e, const std::string& id, Keyed& keyed) {
  // The element is written in full first, because its HTML is both the text to compare and the
  // text to remember. No Keyed is passed down, so keyed elements nested inside are written plainly
  // and get no entry of their own.
  const std::size_t start = out.size();
  serializeInto(out, e);
  const std::string_view html = std::string_view(out).substr(start);
  auto [mine, fresh] = keyed.now.try_emplace(id, html);
  if (!fresh) {
    // The marker replaces the recorded HTML, so the next render finds no match for this id and
    // writes the element whole.
    mine->second = kTwice;
    return;
  }
  const auto was = keyed.sent.find(id);
  if (was == keyed.sent.end() || was->second != html) return;
  out.resize(start);
  out += '<';
  out += e.tag;
  attributeInto(out, "id", id);
  out += " data-keep=\"\">";
  if (!isVoid(e.tag)) {
    out += "</";
    out += e.tag;
    out += '>';
  }
}

void serializeInto(std::string& out, const Element& e, Keyed* keyed) {
  if (e.isText()) {
    escapeInto(out, e.text);
    return;
  }
  // The whole subtree goes with the tag, including any text inside it.
  if (!isSafeName(e.tag)) return;  // not markup we can write; nothing of it is shown
  if (const std::string* id = keyed != nullptr ? keyedId(e) : nullptr) {
    keyedInto(out, e, *id, *keyed);
    return;
  }
  out += '<';
  out += e.tag;
  for (const auto& [name, value] : e.attributes) {
    if (!isSafeName(name) || isInlineHandler(name)) continue;
    // The policy refuses inline style attributes; the page applies data-style
    // through the CSS object model, which it allows.
    attributeInto(out, name == "style" ? std::string_view("data-style") : std::string_view(name), value);
  }
  for (const auto& [event, id] : e.handlers) {
    if (!isSafeName(event)) continue;
    attributeInto(out, "data-on-" + event, id);
  }
  out += '>';
  if (isVoid(e.tag)) return;
  // Passing keyed on lets an unkeyed wrapper, such as a grid, hold children that are each compared
  // on their own.
  for (const auto& child : e.children) serializeInto(out, *child, keyed);
  out += "</";
  out += e.tag;
  out += '>';
}

// Visits parents before children, starting with e itself, so results are in document order. The
// pointers belong to the tree and die with it.
template <class Pred>
void collect(const Element& e, Pred&& pred, std::vector<const Element*>& out) {
  if (!e.isText() && pred(e)) out.push_back(&e);
  for (const auto& child : e.children) collect(*child, pred, out);
}

template <class Pred>
const Element* findFirst(const Element& e, Pred&& pred) {
  if (!e.isText() && pred(e)) return &e;
  for (const auto& child : e.children)
    if (const Element* found = findFirst(*child, pred)) return found;
  return nullptr;
}

void textInto(const Element& e, std::string& out) {
  if (e.isText()) {
    out += e.text;
    return;
  }
  for (const auto& child : e.children) textInto(*child, out);
}

// Takes direct text children only, unlike textInto, which descends. For a row around a "Pay"
// button this gives "" while textContent gives "Pay".
std::string ownText(const Element& e) {
  std::string out;
  for (const auto& child : e.children)
    if (child->isText()) out += child->text;
  return out;
}

}  // namespace

std::optional<std::string> Element::attribute(std::string_view name) const {
  for (const auto& [n, v] : attributes)
    if (n == name) return v;
  return std::nullopt;
}

bool Element::hasClass(std::string_view cls) const {
  std::optional<std::string> classes = attribute("class");
  if (!classes || cls.empty()) return false;
  std::string_view rest = *classes;
  // Compares whole words between spaces: in "muted error", "error" matches and "err" does not.
  // Each round skips leading spaces, tests one word and cuts it off.
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::size_t end = rest.find(' ');
    if (rest.substr(0, end) == cls) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return false;
}

std::string Element::textContent() const {
  std::string out;
  textInto(*this, out);
  return out;
}

// Appends to an existing class attribute after a space, where attr("class", ...) would replace it.
// Repeated names are not merged.
El& El::cls(std::string_view classes) {
  if (classes.empty()) return *this;
  for (auto& [n, v] : element_->attributes) {
    if (n == "class") {
      if (!v.empty()) v += ' ';
      v += classes;
      return *this;
    }
  }
  element_->attributes.emplace_back("class", classes);
  return *this;
}

El& El::cls(std::string_view classes, bool when) { return when ? cls(classes) : *this; }

El& El::attr(std::string_view name, std::string_view value) {
  setAttribute(*element_, name, value);
  return *this;
}

El& El::attr(std::string_view name, bool present) {
  if (present) setAttribute(*element_, name, "");
  else removeAttribute(*element_, name);
  return *this;
}

El& El::id(std::string_view id) { return attr("id", id); }

El& El::key(std::string_view key) { return attr("id", "k-" + std::string(key)); }

// Writes the value twice: as markup, and as data-prop-value for the live property. Clearing a text
// area's children first makes a second call replace the text instead of adding to it.
El& El::value(std::string_view value) {
  if (element_->tag == "textarea") {
    // A text area's markup value is its text.
    element_->children.clear();
    text(value);
  } else {
    setAttribute(*element_, "value", value);
  }
  setAttribute(*element_, "data-prop-value", value);
  return *this;
}

// False removes the attribute but still writes data-prop-checked="0", so the page is told to clear
// the property; disabled works the same way.
El& El::checked(bool checked) {
  attr("checked", checked);
  setAttribute(*element_, "data-prop-checked", checked ? "1" : "0");
  return *this;
}

El& El::disabled(bool disabled) {
  attr("disabled", disabled);
  setAttribute(*element_, "data-prop-disabled", disabled ? "1" : "0");
  return *this;
}

El& El::text(std::string_view text) {
  auto child = std::make_unique<Element>();
  child->text = text;
  element_->children.push_back(std::move(child));
  return *this;
}

// An element keeps one handler id per event type, so a second call replaces the id. The table only
// grows; View::handler searches it from the end to let the newest entry win.
El& El::on(std::string_view event, std::string handlerId, Handler handler) {
  for (auto& [e, id] : element_->handlers) {
    if (e == event) {
      id = handlerId;
      view_->handlers_.emplace_back(std::move(handlerId), std::move(handler));
      return *this;
    }
  }
  element_->handlers.emplace_back(event, handlerId);
  view_->handlers_.emplace_back(std::move(handlerId), std::move(handler));
  return *this;
}

View::View() : current_(&root_) {
  root_.tag = "div";
  root_.attributes.emplace_back("id", "root");
}

// current_ stays where it is, so successive calls make siblings; only El::children nests. Elements
// are held by pointer, so the returned El stays good when the parent's child list grows.
El View::el(std::string_view tag, std::string_view classes) {
  auto child = std::make_unique<Element>();
  child->tag = tag;
  Element& added = *child;
  current_->children.push_back(std::move(child));
  El e(*this, added);
  e.cls(classes);
  return e;
}

void View::text(std::string_view text) { El(*this, *current_).text(text); }

// The pointer leads into handlers_, so a later El::on may invalidate it.
const Handler* View::handler(std::string_view handlerId) const {
  // A handler id names one handler per render. Should a render register one twice,
  // the latest registration holds, as it does for the element's attribute.
  for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it)
    if (it->first == handlerId) return &it->second;
  return nullptr;
}

std::string serialize(const Element& root) {
  std::string out;
  out.reserve(4096);
  for (const auto& child : root.children) serializeInto(out, *child);
  return out;
}

// Pass an empty now, separate from sent: an entry already in it would make the first sight of that
// id count as a repeat.
std::string serialize(const Element& root, const SentKeyed& sent, SentKeyed& now) {
  std::string out;
  out.reserve(4096);
  Keyed keyed{sent, now};
  for (const auto& child : root.children) serializeInto(out, *child, &keyed);
  return out;
}

// The search includes the root itself. An element without an id matches nothing, not even an empty
// id.
const Element* findById(const Element& root, std::string_view id) {
  return findFirst(root, [&](const Element& e) { return e.attribute("id") == id; });
}

std::vector<const Element*> findAllByClass(const Element& root, std::string_view cls) {
  std::vector<const Element*> out;
  collect(root, [&](const Element& e) { return e.hasClass(cls); }, out);
  return out;
}

const Element* findByClass(const Element& root, std::string_view cls) {
  return findFirst(root, [&](const Element& e) { return e.hasClass(cls); });
}

std::vector<const Element*> findAllByTag(const Element& root, std::string_view tag) {
  std::vector<const Element*> out;
  collect(root, [&](const Element& e) { return e.tag == tag; }, out);
  return out;
}

const Element* findByText(const Element& root, std::string_view text) {
  return findFirst(root, [&](const Element& e) { return ownText(e) == text; });
}

bool fire(const View& view, const Element& element, Event event) {
  for (const auto& [type, id] : element.handlers) {
    if (type != event.type) continue;
    const Handler* handler = view.handler(id);
    // An empty std::function would throw when called, so it counts as having no handler.
    if (handler == nullptr || !*handler) return false;
    (*handler)(event);
    return true;
  }
  return false;
}

}  // namespace tolvan::ui::view
