/*
 * Checks the view layer from the outside: small trees are built through View and El, then compared
 * as exact HTML or searched and fired without a page. The serialization tests go through render,
 * which discards the View, while the handler and query tests keep theirs because the callbacks
 * live in it. renderGrid supplies a keyed grid whose clicks are recorded in a vector owned by the
 * test.
 */
#include "ui/core/view/view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvan::ui::view {
namespace {

// Only the string leaves this function. The View and its handlers are gone on return, so tests
// that call handlers build their own View.
std::string render(const std::function<void(View&)>& build) {
  View v;
  build(v);
  return serialize(v.root());
}

TEST(ViewSerialize, EscapesEveryTextAndAttributeValue) {
  struct Case {
    std::string input;
    std::string escaped;
  };
  // The fourth case shows that text which already looks escaped is escaped again, and the last
  // that non-ASCII characters stay as they are. Each input is tried both as an attribute and as
  // text.
  const std::vector<Case> cases = {
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
      {"&lt; stays literal", "&amp;lt; stays literal"},
      {"Café 2,50 €", "Café 2,50 €"},
  };
  for (const Case& c : cases) {
    const std::string html = render([&](View& v) {
      v.el("span", "tile-name").attr("title", c.input).text(c.input);
    });
    EXPECT_EQ(html, "<span class=\"tile-name\" title=\"" + c.escaped + "\">" + c.escaped + "</span>") << c.input;
  }
}

TEST(ViewSerialize, AnAttributeValueCannotOpenAnotherAttribute) {
  const std::string html = render([](View& v) { v.el("img").attr("alt", "x\" onerror=\"alert(1)"); });
  EXPECT_EQ(html, "<img alt=\"x&quot; onerror=&quot;alert(1)\">");
}

TEST(ViewSerialize, LeavesOutNamesThatCouldBreakTheMarkupAndInlineHandlers) {
  const std::string html = render([](View& v) {
    // The first name is refused as an inline handler, the next two for a quote and a space. The
    // element itself stays, whereas a bad tag takes its text along.
    v.el("div").attr("onclick", "alert(1)").attr("a\"b", "1").attr("x y", "1").attr("data-ok", "1");
    v.el("bad tag").text("hidden");
  });
  EXPECT_EQ(html, "<div data-ok=\"1\"></div>");
}

TEST(ViewSerialize, WritesStyleForThePageToApplyAndVoidElementsWithoutEndTag) {
  const std::string html = render([](View& v) {
    v.el("div").attr("style", "width: 120px");
    v.el("input").attr("type", "text");
    v.el("img").attr("src", "asset://localhost/%2Fa.jpg");
    v.el("br");
    v.el("p");
  });
  EXPECT_EQ(html,
            "<div data-style=\"width: 120px\"></div><input type=\"text\"><img src=\"asset://localhost/%2Fa.jpg\">"
            "<br><p></p>");
}

TEST(ViewSerialize, PropertiesGoOutAsAttributeAndDataProp) {
  const std::string html = render([](View& v) {
    // Attributes are expected in the order of the calls. An unchecked box has no checked
    // attribute, only data-prop-checked="0", and the text area carries its value as a child text.
    v.el("input").value("2,50").disabled(true);
    v.el("input").attr("type", "checkbox").checked(false).disabled(false);
    v.el("input").attr("type", "checkbox").checked(true);
    v.el("textarea").value("a <b>");
  });
  EXPECT_EQ(html,
            "<input value=\"2,50\" data-prop-value=\"2,50\" disabled=\"\" data-prop-disabled=\"1\">"
            "<input type=\"checkbox\" data-prop-checked=\"0\" data-prop-disabled=\"0\">"
            "<input type=\"checkbox\" checked=\"\" data-prop-checked=\"1\">"
            "<textarea data-prop-value=\"a &lt;b&gt;\">a &lt;b&gt;</textarea>");
}

TEST(ViewSerialize, HandlersAndKeysBecomeDataAttributesAndIds) {
  const std::string html = render([](View& v) {
    // The handler attribute comes after class and id because handlers are kept in a list of their
    // own, written after the attributes.
    v.el("button", "tile").key("42").on("click", "tile:42", [](const Event&) {}).text("Tea");
  });
  EXPECT_EQ(html, "<button class=\"tile\" id=\"k-42\" data-on-click=\"tile:42\">Tea</button>");
}

// A grid of products whose click handlers are keyed by product id.
void renderGrid(View& v, const std::vector<int>& ids, std::vector<int>& clicked) {
  v.el("div", "grid", [&] {
    // id is captured by value because it ends with its loop round. clicked is captured by
    // reference, so the vector must outlive each View built here.
    for (int id : ids) {
      v.el("button", "tile")
          .key(std::to_string(id))
          .on("click", "tile:" + std::to_string(id), [&clicked, id](const Event&) { clicked.push_back(id); })
          .children([&] { v.el("span", "tile-name").text("Product " + std::to_string(id)); });
    }
  });
}

TEST(ViewHandlers, AStableIdReachesTheSameProductAfterTheGridChanged) {
  std::vector<int> clicked;
  View first;
  renderGrid(first, {1, 2, 3}, clicked);
  View second;
  renderGrid(second, {3, 1}, clicked);  // product 2 gone, the rest moved

  // A click aimed at product 1 in the first render lands after the second.
  const Handler* h = second.handler("tile:1");
  // The lookup uses the second View's table alone, so a hit proves that the id was registered
  // again. Product 2 was not, and its id gives null.
  ASSERT_NE(h, nullptr);
  (*h)(Event{.type = "click"});
  EXPECT_EQ(clicked, std::vector<int>({1}));
  EXPECT_EQ(second.handler("tile:2"), nullptr);
}

TEST(ViewQueries, FindByClassIdTextAndFire) {
  std::vector<int> clicked;
  View v;
  renderGrid(v, {7, 8}, clicked);
  v.el("p", "muted error").text("Saved");
  v.el("div", "row", [&] { v.el("button", "btn primary").text("Pay"); });

  // The spans have the class "tile-name", which must not count as "tile", so two buttons are
  // found.
  EXPECT_EQ(findAllByClass(v.root(), "tile").size(), 2u);
  EXPECT_NE(findByClass(v.root(), "primary"), nullptr);
  EXPECT_NE(findByClass(v.root(), "error"), nullptr);
  EXPECT_EQ(findByClass(v.root(), "err"), nullptr);
  EXPECT_EQ(findAllByTag(v.root(), "span").size(), 2u);

  // Key 8 is stored as the id "k-8", and the query needs the prefix.
  const Element* tile = findById(v.root(), "k-8");
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(tile->textContent(), "Product 8");
  EXPECT_TRUE(fire(v, *tile, Event{.type = "click"}));
  EXPECT_FALSE(fire(v, *tile, Event{.type = "keyup"}));
  // A single 8 shows that the click ran once and that the unmatched keyup ran nothing.
  EXPECT_EQ(clicked, std::vector<int>({8}));

  // Own text: the button, not the row around it.
  const Element* pay = findByText(v.root(), "Pay");
  ASSERT_NE(pay, nullptr);
  EXPECT_EQ(pay->tag, "button");
  // Own text has to match in full; the spans hold "Product 7" and "Product 8".
  EXPECT_EQ(findByText(v.root(), "Product"), nullptr);
}

TEST(ViewInstructions, FocusAndPrintAreKeptForThePage) {
  View v;
  EXPECT_FALSE(v.focusRequest().has_value());
  EXPECT_FALSE(v.printRequested());
  // A View starts with no focus request, so the page can tell "none" from a request with default
  // flags.
  v.focus({.elementId = "scan", .replaceValue = true});
  v.print();
  ASSERT_TRUE(v.focusRequest().has_value());
  EXPECT_EQ(v.focusRequest()->elementId, "scan");
  EXPECT_TRUE(v.focusRequest()->replaceValue);
  EXPECT_TRUE(v.printRequested());
}

}  // namespace
}  // namespace tolvan::ui::view
