// The update flow in the shell: the real host's updater against an update server
// over TLS on loopback, packages signed by Debian's minisign.
#include "ui/shell/updater.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <fstream>
#include <iterator>

#include "tests/support/temp_dir.h"
#include "tests/support/update_channel.h"
#include "ui/core/i18n.h"
#include "ui/shell/shell_test_harness.h"

namespace tolvan::ui::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ShellHarness;
using tolvan::testing::ByteString;
using tolvan::testing::manifestFor;
using tolvan::testing::MinisignKey;
using tolvan::testing::UpdateServer;
using tolvan::testing::versionComment;

using namespace std::chrono_literals;

ByteString fileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return ByteString((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An update server, a key, a program installed in a temp folder, and the shell on
// a host whose updater uses them; the store connection is set up, so the top bar
// shows. Restarts end nothing here: they are counted.
class UpdateFlowTest : public ::testing::Test {
 protected:
  UpdateFlowTest() {
    std::filesystem::create_directories(installed().parent_path());
    std::ofstream(installed()) << "the running version";
    ::chmod(installed().c_str(), 0755);
  }

  std::filesystem::path installed() const { return temp.path() / "opt" / "tolvan"; }

  ShellHarness& shell() {
    if (!h_) {
      h_ = std::make_unique<ShellHarness>([this](host::HostOptions& o) {
        tolvan::testing::pointUpdaterAt(server, key, installed())(o);
        o.updater.endProgram = [this] { ++restarts; };
      });
      h_->exec("INSERT INTO settings (key, value) VALUES ('woo_url', 'https://127.0.0.1:1'), "
               "('consumer_key', 'ck'), ('consumer_secret', 'cs'), ('locale', 'en')");
      h_->start();
      EXPECT_TRUE(h_->waitForId("tab-sale"));
    }
    return *h_;
  }

  // Offers 0.8.1 of `package` with `signature`.
  void offer(const ByteString& package, const std::string& signature, std::string notes = "",
             std::chrono::milliseconds packageDelay = 0ms) {
    server.setPackage("tolvan", package, packageDelay);
    server.setManifest(200, manifestFor("0.8.1", server.packageUrl("tolvan"), signature, notes));
  }

  bool sheetOpen() { return shell().attr("sheet-update", "data-open") == "1"; }

  tolvan::testing::TempDir temp;
  MinisignKey key;
  UpdateServer server;
  std::atomic<int> restarts{0};
  const ByteString program = tolvan::testing::sampleProgram();

 private:
  std::unique_ptr<ShellHarness> h_;
};

TEST_F(UpdateFlowTest, TheTopBarOffersWhatTheLatestCheckFound) {
  server.setManifest(204, "");
  ShellHarness& h = shell();
  ASSERT_TRUE(h.waitUntil([&] { return server.requests("/tolvan/update.json") == 1; }, "the check at start"));
  ASSERT_TRUE(h.waitForText("about-check", "Check for updates"));
  EXPECT_FALSE(h.has("tab-update"));
  EXPECT_FALSE(h.has("sheet-update")) << "no offer, no sheet";

  // The About sheet's check: busy while it runs, and what it finds shows in the top bar.
  offer(program, "c2ln");
  server.setManifest(200, manifestFor("0.8.1", server.packageUrl("tolvan"), "c2ln"), 400ms);
  h.click("tab-about");
  h.click("about-check");
  ASSERT_TRUE(h.waitForText("about-check", "Checking…"));
  EXPECT_EQ(h.attr("about-check", "disabled"), "");
  ASSERT_TRUE(h.waitForText("tab-update", "Update 0.8.1"));
  EXPECT_THAT(h.attr("tab-update", "class").value_or(""), HasSubstr("update-tab"));
  EXPECT_EQ(h.text("about-check"), "Check for updates");

  // A later check that finds nothing takes the offer away.
  server.setManifest(204, "");
  h.click("about-check");
  ASSERT_TRUE(h.waitFor([](const view::View& v) { return view::findById(v.root(), "tab-update") == nullptr; },
                        "the update button to go"));
}

TEST_F(UpdateFlowTest, InstallingShowsProgressHoldsTheSheetAndRestartsIntoTheNewVersion) {
  const std::string notes = "Faster tills\n<b>Receipts</b> & more";
  offer(program, key.sign(program, versionComment("0.8.1")), notes, 700ms);
  ShellHarness& h = shell();
  ASSERT_TRUE(h.waitForText("tab-update", "Update 0.8.1"));

  h.click("tab-update");
  h.renderAgain();
  EXPECT_TRUE(sheetOpen());
  EXPECT_EQ(h.attr("sheet-update", "data-dismissible"), "1");
  EXPECT_EQ(h.text("update-title"), "Tolvan 0.8.1 available");
  EXPECT_EQ(h.text("update-notes"), notes);
  EXPECT_THAT(h.html(), HasSubstr("&lt;b&gt;Receipts&lt;/b&gt;")) << "notes are text, never markup";
  EXPECT_FALSE(h.has("update-progress"));
  // Escape closes it while nothing installs, and the top bar opens it again.
  h.fire("sheet-update", view::Event{.type = "close"});
  h.renderAgain();
  EXPECT_FALSE(sheetOpen());
  h.click("tab-update");
  h.renderAgain();
  EXPECT_TRUE(sheetOpen());
  // So does "Not now".
  h.click("update-later");
  h.renderAgain();
  EXPECT_FALSE(sheetOpen());
  h.click("tab-update");
  h.renderAgain();
  EXPECT_TRUE(sheetOpen());

  h.click("update-install");
  // From the press on, before the server has sent a byte: 0 %.
  ASSERT_TRUE(h.waitForText("update-progress", "Downloading… 0%"));
  EXPECT_EQ(h.attr("sheet-update", "data-dismissible"), "0");
  EXPECT_EQ(h.text("update-install"), "Installing…");
  EXPECT_EQ(h.attr("update-install", "disabled"), "");
  EXPECT_EQ(h.attr("update-later", "disabled"), "");
  h.fire("sheet-update", view::Event{.type = "close"});  // Escape forced through by the web view
  h.renderAgain();
  EXPECT_TRUE(sheetOpen()) << "the sheet stays while installing";

  ASSERT_TRUE(h.waitUntil([&] { return restarts > 0; }, "the restart"));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(fileBytes(installed()), program);
  EXPECT_EQ(h.text("update-progress"), "Downloading… 100%");
}

// Each way an install can fail before anything is installed: the console gets the
// host's text, the cashier the sheet's fixed text for what failed, and the same
// sheet tries again, clearing the error first, until the update installs.
TEST_F(UpdateFlowTest, AFailedInstallShowsWhatFailedAndCanBeTriedAgainFromTheSameSheet) {
  const ByteString running(std::string_view("the running version").begin(), std::string_view("the running version").end());
  // The installed program's folder, reached through a link that can be pointed at
  // a folder nobody may write into, not even root.
  const std::filesystem::path realFolder = temp.path() / "opt-real";
  std::filesystem::rename(installed().parent_path(), realFolder);
  std::filesystem::create_directory_symlink(realFolder, installed().parent_path());
  auto pointFolderAt = [&](const std::filesystem::path& target) {
    std::filesystem::remove(installed().parent_path());
    std::filesystem::create_directory_symlink(target, installed().parent_path());
  };

  server.setManifest(200, manifestFor("0.8.1", server.packageUrl("tolvan"), key.sign(program, versionComment("0.8.1"))));
  ShellHarness& h = shell();
  ASSERT_TRUE(h.waitForText("tab-update", "Update 0.8.1"));
  h.click("tab-update");
  h.renderAgain();

  ByteString tampered = program;
  tampered.back() ^= 1;
  struct Attempt {
    const char* what;
    std::function<void()> arrange;
    const char* errorKey;
    const char* console;  // in the console line, never on the page
  };
  const Attempt attempts[] = {
      {"no package at its address", [] {}, "update.err.download", "the server answered 404"},
      {"a package that is not the one signed", [&] { server.setPackage("tolvan", tampered, 300ms); },
       "update.err.not_installed", "the package is not the one signed"},
      {"a folder that cannot be written",
       [&] {
         server.setPackage("tolvan", program, 300ms);
         pointFolderAt("/sys");
       },
       "update.err.not_installed", "is not writable"},
  };
  int tries = 0;
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    a.arrange();
    ::testing::internal::CaptureStderr();
    h.click("update-install");
    bool failed = true;
    if (tries++ > 0) {
      // The package comes late: the attempt shows, and the last one's error is gone.
      failed = h.waitForId("update-progress");
      EXPECT_FALSE(h.has("update-error"));
    }
    failed = failed && h.waitForId("update-error");
    const std::string console = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(failed);
    EXPECT_EQ(h.text("update-error"), translate("en", a.errorKey));
    EXPECT_THAT(console, HasSubstr("[updater] downloadAndInstall failed: "));
    EXPECT_THAT(console, HasSubstr(a.console));
    EXPECT_THAT(console, Not(HasSubstr("no update found by a check"))) << "the host still holds the update";
    EXPECT_THAT(h.html(), Not(HasSubstr(a.console)));
    EXPECT_TRUE(sheetOpen());
    EXPECT_FALSE(h.attr("update-install", "disabled").has_value());
    EXPECT_FALSE(h.attr("update-later", "disabled").has_value());
    EXPECT_EQ(h.attr("sheet-update", "data-dismissible"), "1");
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(fileBytes(realFolder / "tolvan"), running);
  }
  EXPECT_EQ(server.requests("/packages/tolvan"), tries);

  // The folder can be written again: the same sheet installs, clearing the error
  // as the new attempt starts, and restarts into the new version.
  pointFolderAt(realFolder);
  server.setPackage("tolvan", program, 700ms);
  h.click("update-install");
  ASSERT_TRUE(h.waitForId("update-progress"));
  EXPECT_FALSE(h.has("update-error"));
  ASSERT_TRUE(h.waitUntil([&] { return restarts > 0; }, "the restart"));
  EXPECT_EQ(fileBytes(realFolder / "tolvan"), program);
}

// A host whose restart fails: the one fault the real host cannot be made to show
// once the new program is in place.
class RestartRefused : public Host {
 public:
  explicit RestartRefused(Host& real) : real_(real) {}
  Task<Json> call(std::string key, Json args) override {
    if (key == "plugin:process|restart") throw HostError("no restart here");
    return real_.call(std::move(key), std::move(args));
  }
  Task<Bytes> callForBytes(std::string key, Json args) override { return real_.callForBytes(std::move(key), std::move(args)); }
  Task<Json> callWithBytes(std::string key, Bytes body, Headers headers) override {
    return real_.callWithBytes(std::move(key), std::move(body), std::move(headers));
  }
  Task<Json> callWithChannel(std::string key, Json args, std::string field,
                             std::function<void(const Json&)> onMessage) override {
    return real_.callWithChannel(std::move(key), std::move(args), std::move(field), std::move(onMessage));
  }

 private:
  Host& real_;
};

TEST_F(UpdateFlowTest, TheStoreKeepsThePendingUpdateAfterAnInstallThatCouldNotRestart) {
  offer(program, key.sign(program, versionComment("0.8.1")));
  tolvan::testing::TestHost t({}, tolvan::testing::pointUpdaterAt(server, key, installed()));
  RestartRefused host(t.host());
  UpdaterStore store(host);
  std::vector<std::optional<int>> seen;
  Subscription sub = store.subscribe([&](const UpdaterState& s) {
    if (s.installing) seen.push_back(s.progress);
  });
  bool saved = false;
  store.setBeforeRestart([&saved]() -> Task<void> {
    saved = true;
    co_return;
  });

  t.run(store.check());
  ASSERT_TRUE(hasPendingUpdate(store.state()));
  t.run(store.install());
  const UpdaterState& s = store.state();
  EXPECT_EQ(s.error, UpdateError::install);
  EXPECT_FALSE(s.installing);
  EXPECT_FALSE(s.progress.has_value());
  ASSERT_TRUE(s.pending.has_value()) << "a failed install can be tried again";
  EXPECT_EQ(s.pending->version, "0.8.1");
  EXPECT_TRUE(saved) << "the open tickets are saved before the restart is asked for";
  EXPECT_EQ(fileBytes(installed()), program);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  store.dismissError();
  EXPECT_FALSE(store.state().error.has_value());

  // Trying again goes through the host once more: it still holds the update.
  ::testing::internal::CaptureStderr();
  t.run(store.install());
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(console, Not(HasSubstr("downloadAndInstall failed")));
  EXPECT_THAT(console, HasSubstr("[updater] restart failed"));
  EXPECT_EQ(store.state().error, UpdateError::install);
  EXPECT_EQ(server.requests("/packages/tolvan"), 2);
  sub.reset();
}

TEST_F(UpdateFlowTest, OnlyTheCheckStartedLastDecides) {
  tolvan::testing::TestHost t({}, tolvan::testing::pointUpdaterAt(server, key, installed()));
  UpdaterStore store(t.host());
  server.setManifest(200, manifestFor("0.8.1", server.packageUrl("tolvan"), "c2ln"), 600ms);
  t.loop().spawn(store.check());
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (server.requests("/tolvan/update.json") == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  server.setManifest(204, "");
  t.run(store.check());  // started last, ends first, finding nothing
  const auto now = [&] {
    return t.run([](UpdaterStore* st) -> Task<UpdaterState> { co_return st->state(); }(&store));
  };
  EXPECT_FALSE(now().checking);
  EXPECT_TRUE(now().checked);
  std::this_thread::sleep_for(900ms);  // the older check has ended too
  EXPECT_FALSE(now().pending.has_value()) << "the older check's answer came last and was dropped";
  EXPECT_FALSE(now().checking);
}

TEST(DownloadProgressTest, PercentFollowsTheChannel) {
  const auto message = [](const char* event, const char* field = nullptr, Json value = nullptr) {
    Json m = {{"event", event}};
    if (field != nullptr) m["data"] = {{field, value}};
    return m;
  };
  using Reports = std::vector<std::optional<std::optional<int>>>;
  const auto run = [](const std::vector<Json>& messages) {
    DownloadProgress p;
    Reports out;
    for (const Json& m : messages) out.push_back(p.onMessage(m));
    return out;
  };
  const std::optional<int> none;
  // Known size: 0, then the rounded share (half up), never above 100, then 100.
  EXPECT_EQ(run({message("Started", "contentLength", 8), message("Progress", "chunkLength", 1),
                 message("Progress", "chunkLength", 3), message("Progress", "chunkLength", 8), message("Finished")}),
            (Reports{std::optional<int>(0), std::optional<int>(13), std::optional<int>(50), std::optional<int>(100),
                     std::optional<int>(100)}));
  // Unknown size: none at the start, nothing per piece, 100 at the end.
  EXPECT_EQ(run({{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}, message("Progress", "chunkLength", 5),
                 message("Finished")}),
            (Reports{std::optional<std::optional<int>>(none), std::nullopt, std::optional<int>(100)}));
  EXPECT_EQ(run({message("Started")}), (Reports{std::optional<std::optional<int>>(none)}));
}

}  // namespace
}  // namespace tolvan::ui::shell
