// Test fixture for the pull's tests: the real host on a temp folder, trusting
// the test CA, linked to a fake store served over TLS on loopback.
#pragma once

#include <string>

#include "tests/support/fake_store.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_host.h"
#include "tests/support/tls_test_server.h"
#include "ui/core/db.h"
#include "ui/core/settings.h"
#include "ui/core/woo_client.h"
#include "ui/sync/pull.h"

namespace tolvan::ui::pulltest {

// The SQL is taken by value so that it lives in the coroutine's frame: it is used only after the
// wait for the database, when a caller's temporary could be gone.
inline Task<void> execFlow(Host& host, std::string sql) {
  DatabaseHandle db = co_await getDb(host);
  co_await db.execute(std::move(sql));
}

inline Task<Json> selectFlow(Host& host, std::string sql) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await db.select(std::move(sql));
}

// The settings are read again for each pull, so a value changed with StoreLink::set between two
// pulls counts in the next one.
inline Task<PullResult> pullFlow(Host& host) {
  Settings settings = co_await loadSettings(host);
  WooClient client(host, settings);
  co_return co_await pullCatalogue(host, client);
}

inline Task<void> saveFlow(Host& host, SettingsPatch patch) { co_await saveSettings(host, patch); }

class StoreLink {
 public:
  // The members are built before this body runs, so the server already has its base URL. The same
  // key and secret go to the store and to the host's settings and must stay equal in both places.
  explicit StoreLink(int pageSize = 10) {
    store.setCredentials("ck_till", "cs_till");
    store.setSiteUrl(server.baseUrl());
    SettingsPatch patch;
    patch.emplace_back("woo_url", server.baseUrl());
    patch.emplace_back("consumer_key", std::string("ck_till"));
    patch.emplace_back("consumer_secret", std::string("cs_till"));
    patch.emplace_back("sync_page_size", std::to_string(pageSize));
    save(std::move(patch));
  }

  Host& host() { return t.host(); }
  PullResult pull() { return t.run(pullFlow(t.host())); }
  Json rows(std::string sql) { return t.run(selectFlow(t.host(), std::move(sql))); }
  void exec(std::string sql) { t.run(execFlow(t.host(), std::move(sql))); }
  Settings settings() { return t.run(loadSettings(t.host())); }
  void save(SettingsPatch patch) { t.run(saveFlow(t.host(), std::move(patch))); }
  void set(std::string key, std::string value) {
    SettingsPatch patch;
    patch.emplace_back(std::move(key), std::move(value));
    save(std::move(patch));
  }
  // The cached image file of a product.
  std::filesystem::path imageFile(std::int64_t id) const {
    return t.appData() / "product-images" / (std::to_string(id) + ".jpg");
  }

  // The declaration order matters: the server's handler calls into `store` through `this`, so the
  // store is built before the server and destroyed after it. The host comes last and so goes
  // first, while the server it talks to is still there.
  testing::FakeStore store;
  testing::TlsTestServer server{[this](const testing::TestRequest& r) { return store.handle(r); }};
  testing::TestHost t{{}, [](host::HostOptions& o) { o.extraCaFile = testing::testCa().caCertFile; }};
};

}  // namespace tolvan::ui::pulltest
