#include "ui/core/view/page.h"

#include <exception>
#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

namespace tolvan::ui::view {
namespace {

using Json = nlohmann::ordered_json;

// Store texts can hold bytes that are not UTF-8; they go out replaced, never as a
// failure that would leave the page stale.
std::string dumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void dropMessage(std::string_view why, std::string_view message) {
  constexpr std::size_t kShown = 200;
  std::cerr << "page: dropped a message (" << why << "): "
            << message.substr(0, kShown) << (message.size() > kShown ? "..." : "") << "\n";
}

std::string textMember(const Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The id of the element's handler for `type`, or "".
std::string handlerFor(const Element& e, std::string_view type) {
  for (const auto& [event, id] : e.handlers)
    if (event == type) return id;
  return {};
}

// Every <dialog> that the render opens or closes (it has data-open) and that has
// a close handler.
void collectDialogs(const Element& e, std::vector<const Element*>& out) {
  if (e.tag == "dialog" && e.attribute("data-open") && !handlerFor(e, "close").empty()) out.push_back(&e);
  for (const auto& child : e.children)
    if (!child->isText()) collectDialogs(*child, out);
}

}  // namespace

PageSession::PageSession(UiLoop& loop, Render render, Send send)
    : loop_(loop), render_(std::move(render)), send_(std::move(send)) {}

PageSession::~PageSession() { *alive_ = false; }

void PageSession::receive(std::string message) {
  std::weak_ptr<bool> alive = alive_;
  loop_.post([this, alive, message = std::move(message)] {
    auto guard = alive.lock();
    if (!guard || !*guard) return;

    Json j = Json::parse(message, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object() || !j.contains("t") || !j["t"].is_string()) {
      dropMessage("not a message", message);
      return;
    }
    const std::string t = j["t"].get<std::string>();
    try {
      if (t == "event") {
        auto h = j.find("h");
        if (h == j.end() || !h->is_string()) {
          dropMessage("no handler id", message);
          return;
        }
        // Counted as seen whatever becomes of it: the renders from here on are made
        // after it.
        auto n = j.find("n");
        if (n != j.end() && n->is_number_integer() && n->get<std::int64_t>() > seen_) seen_ = n->get<std::int64_t>();
        Event event;
        event.type = textMember(j, "type");
        event.value = textMember(j, "value");
        auto checked = j.find("checked");
        event.checked = checked != j.end() && checked->is_boolean() && checked->get<bool>();
        event.key = textMember(j, "key");
        // The handler table of the last render: an id from an older render that the
        // last one still holds reaches its handler; one it no longer holds is gone.
        if (!last_) return;
        const Handler* handler = last_->handler(h->get<std::string>());
        if (handler == nullptr || !*handler) return;
        if (event.type == "close") {
          // The page's dialog has closed, unless the last render holds it open and
          // not dismissible: the page then opens it again.
          std::vector<const Element*> dialogs;
          collectDialogs(last_->root(), dialogs);
          bool stays = false;
          for (const Element* d : dialogs) {
            if (handlerFor(*d, "close") == h->get_ref<const std::string&>())
              stays = d->attribute("data-open") == "1" && d->attribute("data-dismissible") == "0";
          }
          if (!stays) openDialogs_.erase(h->get<std::string>());
        }
        // A handler asks for a render through markDirty, which comes later on the
        // loop, so the table stays while the handler runs.
        (*handler)(event);
      } else if (t == "ready") {
        auto online = j.find("online");
        if (online != j.end() && online->is_boolean()) online_ = online->get<bool>();
        ready_ = true;
        pageId_ = textMember(j, "page");
        seen_ = 0;
        sent_.clear();  // a new page holds nothing yet
        openDialogs_.clear();
        // A new page (or a reload) has no open question any more: each one is
        // answered "no".
        auto open = std::move(confirms_);
        confirms_.clear();
        for (auto& [id, answer] : open)
          if (answer) answer(false);
        markDirty();
        if (readyListener_) readyListener_();
      } else if (t == "resync") {
        // The page could not apply a render as sent: the next one is whole.
        sent_.clear();
        markDirty();
      } else if (t == "online") {
        auto online = j.find("online");
        if (online == j.end() || !online->is_boolean()) {
          dropMessage("no online flag", message);
          return;
        }
        const bool now = online->get<bool>();
        const bool changed = now != online_;
        online_ = now;
        if (changed && onlineListener_) onlineListener_(now);
      } else if (t == "confirm") {
        auto id = j.find("id");
        auto ok = j.find("ok");
        if (id == j.end() || !id->is_number_integer() || ok == j.end() || !ok->is_boolean()) {
          dropMessage("malformed answer", message);
          return;
        }
        auto it = confirms_.find(id->get<std::int64_t>());
        if (it == confirms_.end()) return;  // answered already
        auto answer = std::move(it->second);
        confirms_.erase(it);
        if (answer) answer(ok->get<bool>());
      } else {
        dropMessage("unknown kind", message);
      }
    } catch (const std::exception& e) {
      std::cerr << "page: a handler failed: " << e.what() << "\n";
    }
  });
}

void PageSession::markDirty() {
  if (dirty_) return;
  dirty_ = true;
  std::weak_ptr<bool> alive = alive_;
  // Posted behind everything already queued, so that the changes of this turn
  // give one render.
  loop_.post([this, alive] {
    auto guard = alive.lock();
    if (!guard || !*guard) return;
    renderNow();
  });
}

void PageSession::confirm(std::string text, std::function<void(bool)> answer) {
  const std::int64_t id = nextConfirm_++;
  confirms_.emplace(id, std::move(answer));
  Json message = Json::object();
  message["t"] = "confirm";
  message["id"] = id;
  message["text"] = std::move(text);
  if (send_) send_(dumpJson(message));
}

void PageSession::renderNow() {
  dirty_ = false;
  auto view = std::make_unique<View>();
  try {
    render_(*view);
  } catch (const std::exception& e) {
    // The page keeps what it shows, and the handlers of that render stay.
    std::cerr << "page: a render failed: " << e.what() << "\n";
    return;
  }
  std::vector<Handler> closes = followDialogs(*view);
  Json message = Json::object();
  message["t"] = "render";
  // Until the page has said it is ready it may not hold what was sent before.
  SentKeyed now;
  message["html"] = ready_ ? serialize(view->root(), sent_, now) : serialize(view->root());
  sent_ = std::move(now);
  std::optional<FocusRequest> focus = view->focusRequest();
  if (!ready_) {
    if (focus) unseenFocus_ = focus;
  } else if (unseenFocus_) {
    if (!focus) focus = std::move(unseenFocus_);
    unseenFocus_.reset();
  }
  if (focus) {
    Json f = Json::object();
    f["id"] = focus->elementId;
    f["select"] = focus->select;
    f["replaceValue"] = focus->replaceValue;
    message["focus"] = std::move(f);
  } else {
    message["focus"] = nullptr;
  }
  message["print"] = view->printRequested();
  message["seen"] = seen_;
  message["page"] = pageId_;
  // The previous tree goes only after the page has its render: taking a whole
  // screen apart is no reason to keep the page waiting.
  std::unique_ptr<View> previous = std::exchange(last_, std::move(view));
  if (send_) send_(dumpJson(message));
  // The closes this render made, told as the page would tell a close: as events
  // after the render, not in the middle of it.
  std::weak_ptr<bool> alive = alive_;
  for (Handler& close : closes) {
    loop_.post([alive, close = std::move(close)] {
      auto guard = alive.lock();
      if (!guard || !*guard) return;
      try {
        close(Event{.type = "close"});
      } catch (const std::exception& e) {
        std::cerr << "page: a handler failed: " << e.what() << "\n";
      }
    });
  }
}

std::vector<Handler> PageSession::followDialogs(const View& view) {
  std::vector<const Element*> dialogs;
  collectDialogs(view.root(), dialogs);
  std::vector<Handler> closes;
  std::set<std::string> shown;
  for (const Element* d : dialogs) {
    std::string id = handlerFor(*d, "close");
    shown.insert(id);
    if (d->attribute("data-open") == "1") {
      openDialogs_.insert(std::move(id));
    } else if (openDialogs_.erase(id) > 0) {
      if (const Handler* close = view.handler(id); close != nullptr && *close) closes.push_back(*close);
    }
  }
  // A dialog the render leaves out is gone from the page, closed without a close event.
  std::erase_if(openDialogs_, [&](const std::string& id) { return !shown.contains(id); });
  return closes;
}

}  // namespace tolvan::ui::view
