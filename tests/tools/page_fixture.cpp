// page_fixture: a small test component served through tolvan-serve's loopback
// server, for the page script's browser tests and its benchmark.
//
//   page_fixture --app-data DIR [--port N]
//
// Prints "url=<address>" and "ready" once listening; SIGINT or SIGTERM end it.
//
// The component logs every event it receives into <ol id="log"> as
// "type|handler|value|checked|key", so a test reads what reached C++ from the DOM.
// Its fields render deliberately stale values: the page must keep what the user
// typed in the focused field.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/app/asset_table.h"
#include "host/serve/loopback_server.h"
#include "ui/core/ui_loop.h"
#include "ui/core/view/page.h"
#include "ui/core/view/view.h"
#include "ui/sync/image_cache.h"

namespace {

using tolvan::ui::assetAddress;
using tolvan::ui::view::El;
using tolvan::ui::view::Event;
using tolvan::ui::view::View;

// Holds the component's state and draws it. Handlers change fields and mark the page dirty, and
// render() builds the view anew from the fields; without markDirty() a change would stay unseen
// until something else caused a render. The page's callbacks refer to the fixture, so it has to
// outlive the page.
struct Fixture {
  std::string appData;
  // Set by main() once the page exists, because the page's render callback needs the fixture
  // first. Handlers use it unchecked, so it must be set before events arrive.
  tolvan::ui::view::PageSession* page = nullptr;

  std::vector<std::string> log;
  int bumps = 0;
  int closes = 0;
  bool sheetOpen = false;
  bool sheetDismissible = true;
  bool dropdownOpen = false;
  bool clearScan = false;
  int gridTiles = 0;
  int gridRound = 0;

  // An event of type "keyup" with value "12", not checked, and key "Enter", recorded for "scan",
  // becomes "keyup|scan|12|0|Enter".
  void record(const Event& e, const std::string& handler) {
    log.push_back(e.type + "|" + handler + "|" + e.value + "|" + (e.checked ? "1" : "0") + "|" + e.key);
    page->markDirty();
  }
  auto logger(const std::string& handler) {
    return [this, handler](const Event& e) { record(e, handler); };
  }

  void render(View& v) {
    v.el("div", "panel").children([&] {
      v.el("span").id("bumps").text(std::to_string(bumps));
      v.el("button", "btn").id("bump").text("Bump").on("click", "bump", [this](const Event& e) {
        ++bumps;
        record(e, "bump");
      });
      // Stale on purpose: the server never takes the typed text over.
      v.el("input", "touch-field").id("name").attr("type", "text").value("stale").on("input", "name",
                                                                                    logger("name"));
      v.el("input").id("money").attr("type", "text").attr("inputmode", "decimal").value("").on("input", "money",
                                                                                          logger("money"));
      v.el("input").id("flag").attr("type", "checkbox").checked(false).on("change", "flag", logger("flag"));
      // Stale too: always "a".
      v.el("select").id("pick").value("a").on("change", "pick", logger("pick")).children([&] {
        v.el("option").attr("value", "a").attr("selected", true).text("A");
        v.el("option").attr("value", "b").text("B");
      });
      v.el("input").id("scan").attr("type", "text").value(clearScan ? "" : "stale-scan").on(
          "keyup", "scan", [this](const Event& e) {
            record(e, "scan");
            // Enter empties the field for one render: clearScan turns the value from "stale-scan"
            // into "", and scanFocus requests the focus at the end of that render, where both
            // flags are reset. The render after that gives "stale-scan" again.
            if (e.key == "Enter") {
              clearScan = true;
              page->markDirty();
              scanFocus = true;
            }
          });
      // Markup, quotes, an ampersand and an accented letter that must appear as plain text; parsed
      // as markup, the image's error handler would set window.__owned, which a test can look for.
      v.el("p", "tile-name").id("product-name").text("<img src=x onerror=\"window.__owned=1\"> & 'Café'");
      v.el("div").id("styled").attr("style", "width: 123px");
      // A style that changes with every bump or ping.
      v.el("div").id("styled-bumps").attr("style", "width: " + std::to_string(100 + bumps) + "px");

      v.el("button", "btn").id("open-sheet").text("Open sheet").on("click", "open-sheet", [this](const Event&) {
        sheetOpen = true;
        sheetDismissible = true;
        page->markDirty();
      });
      v.el("button", "btn").id("open-locked").text("Open locked").on("click", "open-locked", [this](const Event&) {
        sheetOpen = true;
        sheetDismissible = false;
        page->markDirty();
      });
      // The dialog stays in the tree and carries its state in the two data attributes, whereas the
      // dropdown below is rendered only while open. A close event has to clear sheetOpen, or the
      // next render would still say "1". The Done button closes from this side and does not itself
      // raise the closes count.
      v.el("dialog", "sheet")
          .id("sheet")
          .attr("data-open", sheetOpen ? "1" : "0")
          .attr("data-dismissible", sheetDismissible ? "1" : "0")
          .on("close", "sheet-close",
              [this](const Event& e) {
                ++closes;
                sheetOpen = false;
                record(e, "sheet-close");
              })
          .children([&] {
            v.el("p", "sheet-title").text("Sheet");
            v.el("input").id("sheet-field").attr("type", "text").value("").on("input", "sheet-field",
                                                                              logger("sheet-field"));
            v.el("span").id("closes").text(std::to_string(closes));
            v.el("button", "btn").id("sheet-done").text("Done").on("click", "sheet-done", [this](const Event&) {
              sheetOpen = false;
              page->markDirty();
            });
          });

      v.el("button", "chip").id("open-dropdown").text("Dropdown").on("click", "open-dropdown", [this](const Event&) {
        dropdownOpen = true;
        page->markDirty();
      });
      if (dropdownOpen) {
        v.el("div", "dropdown-panel").id("dropdown").on("outside", "dropdown-outside", [this](const Event& e) {
          dropdownOpen = false;
          record(e, "dropdown-outside");
        });
      }
      v.el("button", "btn").id("ask").text("Ask").on("click", "ask", [this](const Event&) {
        // The answer comes through the callback, which bypasses record(): it logs two fields, such
        // as "confirm|yes", and has to mark the page dirty itself.
        page->confirm("Sure?", [this](bool ok) {
          log.push_back(std::string("confirm|") + (ok ? "yes" : "no"));
          page->markDirty();
        });
      });

      // The last two sources name the same file in two ways: product-images/../tolvan.db resolves
      // to tolvan.db directly under appData, outside the image folder.
      const std::string images = appData + "/product-images/";
      v.el("img", "tile-img").id("img-ok").attr("alt", "").attr("src", assetAddress(images + "ok.png"));
      v.el("img", "tile-img").id("img-missing").attr("alt", "").attr("src", assetAddress(images + "missing.png"));
      v.el("img", "tile-img").id("img-db").attr("alt", "").attr("src", assetAddress(appData + "/tolvan.db"));
      v.el("img", "tile-img").id("img-dotdot").attr("alt", "").attr("src",
                                                                   assetAddress(images + "../tolvan.db"));

      v.el("button", "btn").id("grid-on").text("Grid").on("click", "grid-on", [this](const Event& e) {
        // A click without a value asks for 300 tiles, and "50" for 50. Text that is no number
        // becomes 0, which takes the grid away.
        gridTiles = e.value.empty() ? 300 : std::atoi(e.value.c_str());
        page->markDirty();
      });
      v.el("button", "btn").id("grid-bump").text("Grid bump").on("click", "grid-bump", [this](const Event&) {
        ++gridRound;
        page->markDirty();
      });
      // Changes the same counter as Bump but logs nothing, so the log list does not grow however
      // often it is clicked.
      v.el("button", "btn").id("ping").text("Ping").on("click", "ping", [this](const Event&) {
        ++bumps;
        page->markDirty();
      });
      v.el("ol").id("log").children([&] {
        for (const std::string& line : log) v.el("li").text(line);
      });
    });
    if (gridTiles > 0) {
      v.el("div", "grid").id("grid").children([&] {
        for (int i = 0; i < gridTiles; ++i) {
          const std::string id = std::to_string(i);
          // The key depends on the index alone, so a tile keeps its key when a new round changes
          // its texts.
          v.el("button", "tile").key("tile-" + id).on("click", "tile:" + id, [](const Event&) {}).children([&] {
            v.el("img", "tile-img").attr("alt", "").attr("src", "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7");
            v.el("span", "tile-name").text("Product " + id + " round " + std::to_string(gridRound));
            v.el("span", "tile-meta").children([&] {
              // Both numbers move with the round: tile 5 in round 1 shows (35 + 1) % 100 = 36, so
              // "36,00 €", and stock (5 + 1) % 13 = 6.
              v.el("span").text(std::to_string((i * 7 + gridRound) % 100) + ",00 €");
              v.el("span", "muted").text("stock " + std::to_string((i + gridRound) % 13));
            });
          });
        }
      });
    }
    // Runs last because the scan field above has to read clearScan before it is reset. Clearing
    // scanFocus makes the request one-shot; otherwise every later render would ask for the focus
    // again.
    if (scanFocus) {
      v.focus({.elementId = "scan", .select = false, .replaceValue = true});
      scanFocus = false;
      clearScan = false;
    }
  }

  bool scanFocus = false;
};

int usage(const char* why) {
  std::cerr << "page_fixture: " << why << "\nusage: page_fixture --app-data DIR [--port N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace serve = tolvan::host::serve;
  std::string appData;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--app-data") appData = argv[i + 1];
    else if (arg == "--port") port = std::atoi(argv[i + 1]);
    else return usage("unknown option");
  }
  if (appData.empty()) return usage("--app-data is required");

  // Blocked before the loop and the server exist, so threads they start inherit the mask. A thread
  // with these signals unblocked could take one, and its default action would end the process
  // before sigwait() saw it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tolvan::ui::UiLoop loop;
  Fixture fixture;
  fixture.appData = appData;
  std::shared_ptr<serve::SendToPage> current = std::make_shared<serve::SendToPage>();
  std::mutex currentMutex;
  tolvan::ui::view::PageSession page(
      loop, [&](View& v) { fixture.render(v); },
      [&](std::string message) {
        // The sender is copied under the lock and called outside it: a new session can replace
        // current meanwhile, and the copy keeps the old sender alive until the call returns. Until
        // the first session, current holds an empty function and messages are dropped.
        std::shared_ptr<serve::SendToPage> to;
        {
          std::lock_guard lock(currentMutex);
          to = current;
        }
        if (to && *to) (*to)(std::move(message));
      });
  fixture.page = &page;
  page.onOnlineChange([&](bool online) {
    fixture.log.push_back(std::string("online|") + (online ? "1" : "0"));
    page.markDirty();
  });

  serve::ServerOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.assets = tolvan::host::assetTable();
  options.appData = appData;
  options.sessions = [&](serve::SendToPage send) {
    {
      // The newest session takes over the outgoing messages, while messages from every session go
      // to the same page object and so share one fixture.
      std::lock_guard lock(currentMutex);
      current = std::make_shared<serve::SendToPage>(std::move(send));
    }
    return serve::PageChannel{[&](std::string message) { page.receive(std::move(message)); }, {}};
  };
  serve::LoopbackServer server(std::move(options));
  // std::endl flushes, so a parent process reading through a pipe gets the address before this one
  // blocks in sigwait().
  std::cout << "url=" << server.url() << "\nready" << std::endl;

  int signal = 0;
  sigwait(&stop, &signal);
  // The server stops first, because its callbacks refer to the page, which in turn was built on
  // the loop.
  server.stop();
  loop.stop();
  return 0;
}
