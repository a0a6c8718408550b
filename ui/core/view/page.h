// One page and its session: renders the root once per loop turn after a change,
// sends the result to the page, and hands the page's events to their handlers.
//
// Messages, the same JSON over both transports (the window's script message
// handler and tolvan-serve's WebSocket):
//
//   page -> interface
//     {"t":"ready","online":true,"page":"<id>"}  the page script has started
//     {"t":"event","n":12,"h":"<handler id>","type":"click","value":"...","checked":false,"key":"Enter"}
//     {"t":"online","online":false}          navigator.onLine changed
//     {"t":"confirm","id":3,"ok":true}       the answer to a confirm instruction
//     {"t":"resync"}                         a render could not be applied; send all
//
//   interface -> page
//     {"t":"render","html":"...","focus":{"id":"scan","select":false,"replaceValue":true},"print":false,
//      "seen":12,"page":"<id>"}
//       A keyed element the page already holds exactly as rendered comes as an
//       empty stand-in marked data-keep (see serialize in view.h).
//     {"t":"confirm","id":3,"text":"..."}
//
// Events and renders acknowledge each other. The page numbers its events (`n`,
// rising from 1 for each page it loads; a change to a field that sends nothing
// takes a number too) and names itself in "ready". Each render says the number
// of the last event of that page the interface had taken in before making it
// (`seen`, 0 before any). The page leaves a field as the user left it while a
// render has not seen the user's latest change to it, focused or not, and
// carries out a render's focus request only when the render has seen all the
// user did.
//
// Dialogs are declarative: <dialog data-open="1" data-dismissible="0"> is opened
// with showModal() after the patch and closed when data-open is "0"; a refused
// Escape never reaches the interface; a close reaches the dialog's "close" handler.
// As the platform fires "close" whenever a dialog closes, the session runs that
// handler itself, right after the render, when a render turns data-open to "0" on
// a dialog the page holds open (the page closes it without a report). A dialog
// counts as held open from a render that opens it until such a render, until the
// page reports its close (unless the last render holds it open and not
// dismissible: the page opens it again), until a render leaves it out, or until
// the page is new.
// An element with a handler for "outside" hears of pointer presses outside it.
// A failed image is hidden by the page itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/core/ui_loop.h"
#include "ui/core/view/view.h"

namespace tolvan::ui::view {

class PageSession {
 public:
  using Send = std::function<void(std::string message)>;  // called on the interface loop
  using Render = std::function<void(View&)>;

  PageSession(UiLoop& loop, Render render, Send send);
  ~PageSession();
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  // A message from the page; any thread (posted to the loop).
  void receive(std::string message);
  // Asks for a render at the end of this loop turn; many calls give one render.
  void markDirty();
  // The last render's view (tests query it), or null before the first render.
  const View* lastView() const { return last_.get(); }

  // What the page reports of navigator.onLine; true until it says otherwise.
  bool online() const { return online_; }
  void onOnlineChange(std::function<void(bool)> listener) { onlineListener_ = std::move(listener); }
  // Told once when the page reports it is ready (and again after a reload).
  void onReady(std::function<void()> listener) { readyListener_ = std::move(listener); }
  // Asks the page a yes/no question; `answer` runs on the loop.
  void confirm(std::string text, std::function<void(bool)> answer);

 private:
  void renderNow();
  // Follows the dialogs of a new render; gives the close handlers to run for the
  // dialogs it closes.
  std::vector<Handler> followDialogs(const View& view);

  UiLoop& loop_;
  Render render_;
  Send send_;
  std::unique_ptr<View> last_;
  SentKeyed sent_;  // the keyed elements the page holds, as last sent
  bool dirty_ = false;
  bool online_ = true;
  // A focus asked for by a render sent before the page was ready (the interface
  // may render its first screen before the page's script has started): it is
  // given again with the first render after "ready", unless that one asks for
  // its own.
  bool ready_ = false;
  std::string pageId_;    // the page's name for itself, from "ready"
  std::int64_t seen_ = 0;  // the number of its last event taken in
  std::optional<FocusRequest> unseenFocus_;
  std::function<void(bool)> onlineListener_;
  std::function<void()> readyListener_;
  std::int64_t nextConfirm_ = 1;
  std::map<std::int64_t, std::function<void(bool)>> confirms_;
  std::set<std::string> openDialogs_;  // close handler ids of the dialogs the page holds open
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvan::ui::view
