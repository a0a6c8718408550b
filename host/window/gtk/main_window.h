// The program's one window: a GTK 3 window holding a WebKitGTK web view on the
// compiled-in page, and the main loop that runs it.
//
// The window is made as configured (title, size, minimum size, icon) and carries the
// identifier as its application id (Wayland app id, X11 WM_CLASS). The web view:
// - loads only its own page ("tolvan://localhost/...", page_routes.h) and the product
//   images ("asset://localhost/..."), in an ephemeral context that keeps nothing on
//   disk; every navigation elsewhere, in any frame, is refused, and so is every new
//   window and every permission request;
// - accepts messages on "window.webkit.messageHandlers.tolvan" only while its own
//   page is shown, and hands them to `receive`;
// - delivers messages for the page by calling window.__tolvanReceive(text);
// - runs the link script (link_opener.js) in a script world of its own, whose
//   requests go to `openLink`;
// - has no developer tools, context menu or navigation gestures.
// GTK and WebKit are called on the main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "host/config/app_config.h"

namespace tolvan::host::window {

// What the window drives. Every hook is called on the main thread.
struct WindowHooks {
  // Once the window and its web view exist and the page has begun to load; no
  // message of the page is handled before it returns. `sendToPage` may be called
  // from any thread until `stop` has returned; what reaches it before the page is
  // ready, or after the window has closed, is dropped.
  std::function<void(std::function<void(std::string)> sendToPage)> start;
  // A message the page posted.
  std::function<void(std::string)> receive;
  // An address the link script asks to open.
  std::function<void(std::string)> openLink;
  // After the window has closed; the main loop has ended.
  std::function<void()> stop;
};

// Opens the window labelled "main" of `context` on its page and runs the main loop
// on the calling thread until the window is closed. `appData` holds the image cache
// that the asset scheme serves. Throws std::runtime_error
// ("running the application failed: <details>") when there is no display or the
// window cannot be made; `start` has not been called then.
void runApplication(const config::ApplicationContext& context, const std::filesystem::path& appData,
                    const WindowHooks& hooks);

}  // namespace tolvan::host::window
