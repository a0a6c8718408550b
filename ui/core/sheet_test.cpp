#include "ui/core/sheet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ui/core/ui_loop.h"
#include "ui/core/view/page.h"

namespace tolvan::ui {
namespace {

using view::Element;
using view::Event;
using view::View;

// Renders `sheet` with a title inside, as an owner does, and gives its dialog.
const Element& renderSheet(View& v, const Sheet& sheet, std::string_view title = "About") {
  sheet.render(v, [&] { v.el("h2", "sheet-title").text(title); });
  return *v.root().children.back();
}

TEST(SheetTest, AlwaysRendersOneNativeDialogHoldingTheContent) {
  struct Case {
    bool open;
    bool dismissible;
    const char* dataOpen;
    const char* dataDismissible;
  };
  for (const Case& c : {Case{true, true, "1", "1"}, Case{false, true, "0", "1"},
                        Case{true, false, "1", "0"}, Case{false, false, "0", "0"}}) {
    SCOPED_TRACE(testing::Message() << "open " << c.open << ", dismissible " << c.dismissible);
    View v;
    const Element& dialog = renderSheet(v, Sheet{.name = "about", .open = c.open, .dismissible = c.dismissible});
    ASSERT_EQ(v.root().children.size(), 1u);
    EXPECT_EQ(dialog.tag, "dialog");
    EXPECT_TRUE(dialog.hasClass("sheet"));
    EXPECT_EQ(dialog.attribute("id"), "sheet-about");
    EXPECT_EQ(dialog.attribute("data-open"), c.dataOpen);
    EXPECT_EQ(dialog.attribute("data-dismissible"), c.dataDismissible);
    // Never the open attribute: that shows a dialog without the modal top layer.
    // Only the page opens it, with showModal().
    EXPECT_FALSE(dialog.attribute("open").has_value());
    // The content is part of the page whether the sheet is open or not.
    ASSERT_NE(view::findByClass(dialog, "sheet-title"), nullptr);
    EXPECT_EQ(dialog.textContent(), "About");
  }

  View v;
  renderSheet(v, Sheet{.name = "about", .open = true});
  EXPECT_EQ(view::serialize(v.root()),
            "<dialog class=\"sheet\" id=\"sheet-about\" data-open=\"1\" data-dismissible=\"1\" "
            "data-on-close=\"sheet:about\"><h2 class=\"sheet-title\">About</h2></dialog>");
}

TEST(SheetTest, AReportedCloseCallsOnCloseUnlessTheSheetMustStayOpen) {
  struct Case {
    bool open;
    bool dismissible;
    int calls;
  };
  for (const Case& c : {Case{true, true, 1},     // Escape on a dismissible sheet
                        Case{false, true, 1},    // closed by the owner meanwhile
                        Case{false, false, 1},   // closed by the owner meanwhile
                        Case{true, false, 0}}) { // must stay: the page opens it again
    SCOPED_TRACE(testing::Message() << "open " << c.open << ", dismissible " << c.dismissible);
    int calls = 0;
    View v;
    const Element& dialog = renderSheet(
        v, Sheet{.name = "about", .open = c.open, .dismissible = c.dismissible, .onClose = [&] { ++calls; }});
    EXPECT_TRUE(view::fire(v, dialog, Event{.type = "close"}));
    EXPECT_EQ(calls, c.calls);
  }

  // No onClose (the language sheet): a close is harmless.
  View v;
  const Element& dialog = renderSheet(v, Sheet{.name = "language", .open = true});
  EXPECT_TRUE(view::fire(v, dialog, Event{.type = "close"}));
}

// The page reports a close under the handler id of the render it shows; the
// interface answers it with the handlers of its last render.
TEST(SheetTest, ALateCloseIsJudgedByTheLastRender) {
  int calls = 0;
  auto updateSheet = [&](View& v, bool installing) -> const Element& {
    return renderSheet(
        v, Sheet{.name = "update", .open = true, .dismissible = !installing, .onClose = [&] { ++calls; }},
        "Update");
  };

  View shown;  // what the page shows when Escape is pressed
  const Element& shownDialog = updateSheet(shown, /*installing=*/false);
  const std::string id = shownDialog.handlers.at(0).second;
  EXPECT_EQ(id, Sheet::handlerId("update"));

  View installing;  // the install started before the close arrived
  updateSheet(installing, /*installing=*/true);
  const view::Handler* handler = installing.handler(id);
  ASSERT_NE(handler, nullptr);
  (*handler)(Event{.type = "close"});
  EXPECT_EQ(calls, 0);

  View done;  // the install failed; Escape closes the sheet again
  updateSheet(done, /*installing=*/false);
  handler = done.handler(id);
  ASSERT_NE(handler, nullptr);
  (*handler)(Event{.type = "close"});
  EXPECT_EQ(calls, 1);
}

TEST(SheetTest, SheetsOnOnePageKeepTheirOwnIdsAndHandlers) {
  int aboutCalls = 0;
  int deleteCalls = 0;
  View v;
  Sheet{.name = "about", .open = true, .onClose = [&] { ++aboutCalls; }}.render(v, [] {});
  Sheet{.name = "category-delete", .open = true, .onClose = [&] { ++deleteCalls; }}.render(v, [] {});
  const Element* about = view::findById(v.root(), "sheet-about");
  const Element* remove = view::findById(v.root(), "sheet-category-delete");
  ASSERT_NE(about, nullptr);
  ASSERT_NE(remove, nullptr);

  EXPECT_TRUE(view::fire(v, *remove, Event{.type = "close"}));
  EXPECT_EQ(aboutCalls, 0);
  EXPECT_EQ(deleteCalls, 1);
}

// Escape on the About sheet, through the page session as the page reports it:
// onClose runs once, and the owner's next render shows the sheet closed.
TEST(SheetTest, EscapeOnADismissibleSheetClosesItThroughThePageSession) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> sent;
  // The i-th message sent to the page, waiting for it; "" when it never comes.
  auto message = [&](std::size_t i) -> std::string {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() > i; })) return "";
    return sent[i];
  };

  UiLoop loop;
  bool aboutOpen = true;
  int closes = 0;
  view::PageSession* session = nullptr;
  view::PageSession page(
      loop,
      [&](View& v) {
        Sheet{.name = "about", .open = aboutOpen, .onClose = [&] {
                ++closes;
                aboutOpen = false;
                session->markDirty();
              }}.render(v, [&] { v.el("h2", "sheet-title").text("Tolvan"); });
      },
      [&](std::string text) {
        std::lock_guard lock(mutex);
        sent.push_back(std::move(text));
        changed.notify_all();
      });
  session = &page;

  page.receive(R"({"t":"ready","online":true})");
  const std::string first = message(0);
  EXPECT_NE(first.find(R"(data-open=\"1\")"), std::string::npos) << first;

  page.receive(R"({"t":"event","h":"sheet:about","type":"close","value":"","checked":false,"key":""})");
  const std::string second = message(1);
  EXPECT_NE(second.find(R"(data-open=\"0\")"), std::string::npos) << second;
  loop.stop();
  EXPECT_EQ(closes, 1);
}

// The owner closes a sheet by setting `open` to false: the dialog closes, and
// onClose runs once for it, after the render, also on a sheet that is not
// dismissible. A close the page already reported is not told twice, and a sheet
// the owner stops rendering is gone without a close.
TEST(SheetTest, TheOwnerClosingASheetCallsOnCloseOnce) {
  UiLoop loop;
  struct Owner {
    bool shown = true;  // rendered at all
    bool open = false;
    bool dismissible = true;
    int closes = 0;
  } owner;
  view::PageSession* session = nullptr;
  view::PageSession page(
      loop,
      [&](View& v) {
        if (!owner.shown) return;
        Sheet{.name = "about", .open = owner.open, .dismissible = owner.dismissible, .onClose = [&] {
                ++owner.closes;
                owner.open = false;  // as owners do: clear their own flag
                session->markDirty();
              }}.render(v, [&] { v.el("h2", "sheet-title").text("Tolvan"); });
      },
      [](std::string) {});
  session = &page;
  // Runs `change` on the loop, then waits for its render and whatever that render posted.
  auto step = [&](std::function<void()> change) {
    std::promise<void> done;
    loop.post([&] {
      change();
      page.markDirty();
      loop.post([&] { loop.post([&] { done.set_value(); }); });
    });
    done.get_future().wait();
  };
  auto escape = [&] {
    page.receive(R"({"t":"event","h":"sheet:about","type":"close","value":"","checked":false,"key":""})");
  };
  page.receive(R"({"t":"ready","online":true})");

  struct Case {
    const char* what;
    std::function<void()> act;
    int closes;  // onClose calls so far
  };
  const Case cases[] = {
      {"created closed: nothing to close", [] {}, 0},
      {"opened", [&] { owner.open = true; }, 0},
      {"the owner closes it", [&] { owner.open = false; }, 1},
      {"closed again: it is closed already", [&] { owner.open = false; }, 1},
      {"opened, not dismissible", [&] { owner.open = true; owner.dismissible = false; }, 1},
      {"an Escape forced through is refused", escape, 1},
      {"the owner closes it, not dismissible", [&] { owner.open = false; }, 2},
      {"opened, dismissible", [&] { owner.open = true; owner.dismissible = true; }, 2},
      {"Escape closes it", escape, 3},
      {"and the owner's close that follows is not told again", [&] { owner.open = false; }, 3},
      {"opened once more", [&] { owner.open = true; }, 3},
      {"the owner stops rendering it", [&] { owner.shown = false; }, 3},
      {"and renders it again, closed", [&] { owner.shown = true; owner.open = false; }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    step(c.act);
    step([] {});  // the owner's own re-render after its onClose
    EXPECT_EQ(owner.closes, c.closes);
  }
  loop.stop();
}

}  // namespace
}  // namespace tolvan::ui
