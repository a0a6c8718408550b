/*
 * Drives a page session on a live loop from the test's thread and checks the JSON it hands to its
 * send callback. A test sets what is rendered, asks for renders on the loop or passes in page
 * messages, then waits for the queued work and reads the results. Counters and answers are written
 * on the loop thread without a lock, so that wait must come before they are read.
 */
#include "ui/core/view/page.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvan::ui::view {
namespace {

using Json = nlohmann::json;

// A page session on a real loop, with what it sends collected.
class PageSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session gets a wrapper that reads render_ at each render, so a test can set render_
    // after the session exists.
    page_ = std::make_unique<PageSession>(
        loop_, [this](View& v) { render_(v); },
        [this](std::string m) {
          std::lock_guard lock(mutex_);
          sent_.push_back(std::move(m));
        });
  }
  void TearDown() override {
    // The loop's thread is joined first, so no queued work runs while the session is destroyed on
    // this thread.
    loop_.stop();
    page_.reset();
  }

  // Lets everything queued on the loop, and what that queues in turn, run.
  void settle() {
    // One round waits for what was queued before it. Four cover a chain such as a page event, the
    // render it asks for, the dialog close that render posts, and the render that close asks for
    // in turn.
    for (int i = 0; i < 4; ++i) onLoop([] {});
  }
  template <class F>
  void onLoop(F&& f) {
    // The coroutine reads its captures from this temporary lambda, which lives until runOn
    // returns; runOn blocks until the flow has ended, so the references hold.
    runOn(loop_, [&]() -> Task<void> {
      f();
      co_return;
    }());
  }
  std::vector<Json> sent() {
    // The send callback appends on the loop thread, so the messages are read under the same lock.
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& m : sent_) out.push_back(Json::parse(m));
    return out;
  }
  std::vector<Json> renders() {
    std::vector<Json> out;
    for (auto& m : sent())
      if (m["t"] == "render") out.push_back(m);
    return out;
  }

  UiLoop loop_;
  std::function<void(View&)> render_ = [](View&) {};
  std::unique_ptr<PageSession> page_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

TEST_F(PageSessionTest, ChangesInOneLoopTurnGiveOneRender) {
  int built = 0;
  render_ = [&](View& v) {
    ++built;
    v.el("p").text("n");
  };
  onLoop([&] {
    // The first call sets the dirty flag and posts the render; the next two find the flag set and
    // return. The render clears it, so the call in a later turn posts again.
    page_->markDirty();
    page_->markDirty();
    page_->markDirty();
  });
  settle();
  EXPECT_EQ(built, 1);
  ASSERT_EQ(renders().size(), 1u);

  onLoop([&] { page_->markDirty(); });
  settle();
  EXPECT_EQ(built, 2);
}

TEST_F(PageSessionTest, RenderMessageCarriesHtmlFocusAndPrint) {
  bool withFocus = false;
  render_ = [&](View& v) {
    v.el("input").id("scan").value("a&b");
    if (withFocus) {
      v.focus({.elementId = "scan", .select = true, .replaceValue = true});
      v.print();
    }
  };
  onLoop([&] { page_->markDirty(); });
  settle();
  withFocus = true;
  onLoop([&] { page_->markDirty(); });
  settle();

  auto r = renders();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["html"], "<input id=\"scan\" value=\"a&amp;b\" data-prop-value=\"a&amp;b\">");
  EXPECT_TRUE(r[0]["focus"].is_null());
  EXPECT_EQ(r[0]["print"], false);
  // No "ready" has arrived, yet the focus still goes out with the render that asked for it.
  EXPECT_EQ(r[1]["focus"], Json({{"id", "scan"}, {"select", true}, {"replaceValue", true}}));
  EXPECT_EQ(r[1]["print"], true);
  ASSERT_NE(page_->lastView(), nullptr);
  EXPECT_NE(findById(page_->lastView()->root(), "scan"), nullptr);
}

TEST_F(PageSessionTest, AFocusAskedForBeforeThePageIsReadyComesAgainWithTheFirstRenderAfter) {
  bool ask = true;
  render_ = [&](View& v) {
    v.el("input").id("scan");
    if (ask) v.focus({.elementId = "scan"});
  };
  onLoop([&] { page_->markDirty(); });  // no page yet: this render reaches nobody
  settle();
  ask = false;
  // The session has kept the focus of the first render. "ready" brings a render that asks for
  // none, so the kept one fills in and is cleared.
  page_->receive(R"({"t":"ready","online":true})");
  settle();
  onLoop([&] { page_->markDirty(); });
  settle();

  auto r = renders();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1]["focus"]["id"], "scan");
  EXPECT_TRUE(r[2]["focus"].is_null());  // given once
}

// A keyed element the page holds exactly as rendered goes out as an empty
// stand-in; one that changed, a new one, and all of them after the page says it
// is new or asks to resync go out whole. Only the outermost keyed element stands in.
TEST_F(PageSessionTest, KeyedElementsThePageHoldsUnchangedGoOutAsStandIns) {
  std::string second = "two";
  render_ = [&](View& v) {
    v.el("ul").id("list").children([&] {
      v.el("li").key("1").children([&] { v.el("span").key("inner").text("one"); });
      v.el("li").key("2").text(second);
      v.el("img").key("pic").attr("src", "a.png");
    });
  };
  // A key becomes an id with "k-" in front. The list has an id but no key, so it is written out
  // each time and only its children can stand in.
  const std::string whole =
      "<ul id=\"list\"><li id=\"k-1\"><span id=\"k-inner\">one</span></li><li id=\"k-2\">two</li>"
      "<img id=\"k-pic\" src=\"a.png\"></ul>";
  auto renderOnce = [&] {
    onLoop([&] { page_->markDirty(); });
    settle();
    return renders().back()["html"].get<std::string>();
  };
  EXPECT_EQ(renderOnce(), whole);  // no page yet
  page_->receive(R"({"t":"ready","online":true})");
  settle();
  EXPECT_EQ(renders().back()["html"], whole);  // a new page holds nothing
  EXPECT_EQ(renderOnce(),
            "<ul id=\"list\"><li id=\"k-1\" data-keep=\"\"></li><li id=\"k-2\" data-keep=\"\"></li>"
            "<img id=\"k-pic\" data-keep=\"\"></ul>");
  second = "2 & 3";
  EXPECT_EQ(renderOnce(),
            "<ul id=\"list\"><li id=\"k-1\" data-keep=\"\"></li><li id=\"k-2\">2 &amp; 3</li>"
            "<img id=\"k-pic\" data-keep=\"\"></ul>");
  page_->receive(R"({"t":"resync"})");
  settle();
  EXPECT_EQ(renders().back()["html"],
            "<ul id=\"list\"><li id=\"k-1\"><span id=\"k-inner\">one</span></li><li id=\"k-2\">2 &amp; 3</li>"
            "<img id=\"k-pic\" src=\"a.png\"></ul>");
}

// An id given to two elements is never stood in for: the page could not tell
// which one a stand-in means.
TEST_F(PageSessionTest, AKeyUsedTwiceIsAlwaysSentWhole) {
  render_ = [](View& v) {
    v.el("p").key("same").text("a");
    v.el("p").key("same").text("b");
  };
  page_->receive(R"({"t":"ready","online":true})");
  settle();
  onLoop([&] { page_->markDirty(); });
  settle();
  EXPECT_EQ(renders().back()["html"], "<p id=\"k-same\">a</p><p id=\"k-same\">b</p>");
}

TEST_F(PageSessionTest, TextThatIsNotUtf8StillRenders) {
  // \xE9 starts a sequence that the space cuts short, and \xFF never occurs in UTF-8. Dumping the
  // message with the default error handling would throw, and no render would go out.
  render_ = [](View& v) { v.el("span").text(std::string("Caf\xE9 \xFF")); };
  onLoop([&] { page_->markDirty(); });
  settle();
  ASSERT_EQ(renders().size(), 1u);
}

TEST_F(PageSessionTest, EventsReachTheLastRendersHandlerWithTheirValues) {
  int round = 0;
  std::vector<std::string> got;
  render_ = [&](View& v) {
    // Captured by value, the round number marks which render's handler ran; the expected "2:" is
    // the second.
    const int r = ++round;
    v.el("input").id("qty").on("keyup", "qty", [&got, r](const Event& e) {
      got.push_back(std::to_string(r) + ":" + e.type + ":" + e.value + ":" + (e.checked ? "1" : "0") + ":" + e.key);
    });
  };
  onLoop([&] { page_->markDirty(); });
  settle();
  onLoop([&] { page_->markDirty(); });
  settle();

  page_->receive(R"({"t":"event","h":"qty","type":"keyup","value":"2,50","checked":true,"key":"Enter"})");
  page_->receive(R"({"t":"event","h":"gone","type":"click","value":""})");  // no such handler
  settle();
  EXPECT_EQ(got, std::vector<std::string>({"2:keyup:2,50:1:Enter"}));
}

// Each render names the last event of the page it had taken in when it was made:
// events dropped for want of a handler count too, and a new page starts again.
TEST_F(PageSessionTest, EachRenderSaysTheLastEventOfItsPageItHasSeen) {
  render_ = [&](View& v) {
    v.el("input").id("name").on("input", "name", [this](const Event&) { page_->markDirty(); });
  };
  page_->receive(R"({"t":"ready","online":true,"page":"p1"})");
  settle();
  page_->receive(R"({"t":"event","n":1,"h":"name","type":"input","value":"a"})");
  page_->receive(R"({"t":"event","n":2,"h":"name","type":"input","value":"ab"})");
  settle();
  // Number 3 is left out, as for a field change the page does not send; seen takes the number as
  // it stands. With no handler "gone", the event asks for no render, so the test asks for one
  // itself.
  page_->receive(R"({"t":"event","n":4,"h":"gone","type":"click"})");
  onLoop([&] { page_->markDirty(); });
  settle();
  page_->receive(R"({"t":"ready","online":true,"page":"p2"})");
  settle();

  std::vector<std::pair<Json, Json>> seen;
  for (const Json& r : renders()) seen.emplace_back(r["page"], r["seen"]);
  EXPECT_EQ(seen, (std::vector<std::pair<Json, Json>>{{"p1", 0}, {"p1", 2}, {"p1", 4}, {"p2", 0}}));
}

TEST_F(PageSessionTest, MalformedMessagesAreDroppedAndTheSessionGoesOn) {
  int clicks = 0;
  render_ = [&](View& v) { v.el("button").on("click", "b", [&](const Event&) { ++clicks; }); };
  onLoop([&] { page_->markDirty(); });
  settle();

  // Covers text that does not parse, values that are not objects, a kind that is not a string,
  // missing or wrong-typed members and an unknown kind.
  for (const char* bad : {"not json", "[]", "42", R"({"t":5})", R"({"t":"event"})", R"({"t":"event","h":7})",
                          R"({"t":"confirm","id":"x","ok":true})", R"({"t":"online"})", R"({"t":"bogus"})",
                          R"({"t":"event","h":"b","type":"click","value":{"x":1},"checked":"yes"})"}) {
    page_->receive(bad);
  }
  page_->receive(R"({"t":"event","h":"b","type":"click"})");
  settle();
  // The last two reach the handler: wrong-typed members read as empty.
  EXPECT_EQ(clicks, 2);
}

TEST_F(PageSessionTest, AFailingHandlerOrRenderDoesNotEndTheSession) {
  bool failRender = false;
  int clicks = 0;
  render_ = [&](View& v) {
    if (failRender) throw std::runtime_error("render failed");
    v.el("button").on("click", "boom", [](const Event&) { throw std::runtime_error("handler failed"); });
    v.el("button").on("click", "ok", [&](const Event&) { ++clicks; });
  };
  onLoop([&] { page_->markDirty(); });
  settle();
  // An exception that got past the session would leave the loop's thread function and end the
  // process, so reaching the last checks shows it was caught.
  page_->receive(R"({"t":"event","h":"boom","type":"click"})");
  failRender = true;
  onLoop([&] { page_->markDirty(); });
  settle();
  // The failed render left the last good table in place.
  page_->receive(R"({"t":"event","h":"ok","type":"click"})");
  settle();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(renders().size(), 1u);
}

TEST_F(PageSessionTest, ReadyRendersReportsOnlineAndAnswersOpenQuestionsNo) {
  int readies = 0;
  std::vector<bool> answers;
  std::vector<bool> onlineChanges;
  onLoop([&] {
    page_->onReady([&] { ++readies; });
    page_->onOnlineChange([&](bool online) { onlineChanges.push_back(online); });
    page_->confirm("Delete?", [&](bool ok) { answers.push_back(ok); });
  });
  settle();
  auto first = sent();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["t"], "confirm");
  EXPECT_EQ(first[0]["text"], "Delete?");

  page_->receive(R"({"t":"ready","online":false})");
  settle();
  EXPECT_EQ(readies, 1);
  EXPECT_EQ(renders().size(), 1u);
  EXPECT_FALSE(page_->online());
  EXPECT_EQ(answers, std::vector<bool>({false}));

  // "ready" has already set online to false without calling the change listener, so only the step
  // to true is reported.
  page_->receive(R"({"t":"online","online":false})");  // no change
  page_->receive(R"({"t":"online","online":true})");
  settle();
  EXPECT_EQ(onlineChanges, std::vector<bool>({true}));
  EXPECT_TRUE(page_->online());
}

TEST_F(PageSessionTest, AConfirmationIsAnsweredOnce) {
  std::vector<bool> answers;
  onLoop([&] { page_->confirm("Sure?", [&](bool ok) { answers.push_back(ok); }); });
  settle();
  const auto id = sent().at(0)["id"].get<int>();
  const std::string answer = R"({"t":"confirm","id":)" + std::to_string(id) + R"(,"ok":true})";
  page_->receive(answer);
  // The first answer removes the question before its callback runs, so the repeat finds no entry;
  // 999 was never given out.
  page_->receive(answer);
  page_->receive(R"({"t":"confirm","id":999,"ok":true})");
  settle();
  EXPECT_EQ(answers, std::vector<bool>({true}));
}

}  // namespace
}  // namespace tolvan::ui::view
