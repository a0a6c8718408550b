// Runs sync runs in a loop against a fake store it serves itself, on the
// database in the folder given as the first argument. Before each run it
// records, in one transaction, a customer made at the till with a ledger entry,
// two orders of that customer and one guest order, and then prints
//   seed <customer e-mail> <order id> <order id> <order id>
// The crash test kills it at random moments. The second argument, the round,
// keeps the store's new ids and the e-mails of different rounds apart.
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "host/host_runtime.h"
#include "tests/support/fake_store.h"
#include "ui/core/clock.h"
#include "ui/core/db.h"
#include "ui/core/dispatcher_host.h"
#include "ui/core/settings.h"
#include "ui/sync/sync_run.h"

using namespace tolvan;

namespace {

ui::Task<void> insertOrder(const ui::Sql& tx, const std::string& id, std::optional<std::int64_t> customer) {
  ui::Json values = ui::Json::array();
  values.push_back(id);
  values.push_back(customer ? ui::Json(*customer) : ui::Json());
  values.push_back(ui::nowIsoUtc());
  co_await tx.execute(
      "INSERT INTO orders (id, customer_id, subtotal, tax_total, total, payment_method, created_at) "
      "VALUES (?, ?, 5.5, 0.5, 6, 'card+cash', ?)",
      std::move(values));
  for (int line = 0; line < 2; ++line) {
    ui::Json v = ui::Json::array();
    v.push_back(id);
    v.push_back(line == 0 ? 1 : -1);
    v.push_back(line == 0 ? "Coffee" : "Bag");
    v.push_back(line + 1);
    v.push_back(2 * (line + 1));
    co_await tx.execute(
        "INSERT INTO order_items (order_id, product_id, name, qty, unit_price, list_price, line_total, tax_rate) "
        "VALUES (?, ?, ?, ?, 2, 2, ?, 10)",
        std::move(v));
  }
  for (int seq = 1; seq <= 2; ++seq) {
    ui::Json v = ui::Json::array();
    v.push_back(id);
    v.push_back(seq);
    v.push_back(seq == 1 ? "card" : "cash");
    co_await tx.execute("INSERT INTO order_payments (order_id, seq, method, amount) VALUES (?, ?, ?, 3)", std::move(v));
  }
}

struct Seed {
  std::int64_t customerId;
  std::string email;
  std::string orders[3];
};

ui::Task<void> insertSeed(const ui::Sql& tx, const Seed& seed) {
  ui::Json values = ui::Json::array();
  values.push_back(seed.customerId);
  values.push_back(seed.email);
  co_await tx.execute("INSERT INTO customers (id, first_name, email) VALUES (?, 'Crash', ?)", std::move(values));
  ui::Json ledgerValues = ui::Json::array();
  ledgerValues.push_back(seed.customerId);
  co_await tx.execute(
      "INSERT INTO loyalty_ledger (customer_id, points, points_remaining, type, created_at) "
      "VALUES (?, 7, 7, 'earned', '2025-03-01T09:00:00.000Z')",
      std::move(ledgerValues));
  co_await insertOrder(tx, seed.orders[0], seed.customerId);
  co_await insertOrder(tx, seed.orders[1], seed.customerId);
  co_await insertOrder(tx, seed.orders[2], std::nullopt);
}

ui::Task<void> recordSeed(ui::Host& host, Seed seed) {
  std::function<ui::Task<void>(ui::Transaction&)> body = [&seed](ui::Transaction& tx) -> ui::Task<void> {
    co_await insertSeed(tx, seed);
  };
  co_await ui::inTransaction(host, std::move(body));
}

ui::Task<void> configure(ui::Host& host, std::string url) {
  ui::SettingsPatch patch;
  patch.emplace_back("woo_url", url);
  patch.emplace_back("consumer_key", "ck_crash");
  patch.emplace_back("consumer_secret", "cs_crash");
  co_await ui::saveSettings(host, patch);
  ui::DatabaseHandle db = co_await ui::getDb(host);
  co_await db.execute("INSERT OR IGNORE INTO products (id, type, name, price) VALUES (1, 'simple', 'Coffee', 2)");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: sync_runner <data folder> <round>\n");
    return 2;
  }
  const int round = std::stoi(argv[2]);
  try {
    testing::FakeStoreServer server;
    testing::FakeStore& store = server.store();
    store.setCredentials("ck_crash", "cs_crash");
    testing::StoreProduct coffee;
    coffee.id = 1;
    coffee.name = "Coffee";
    coffee.regularPrice = "2";
    store.addProduct(coffee);
    // The store's new ids of this round start above every earlier round's.
    testing::StoreCustomer marker;
    marker.id = (round + 1) * 100000;
    marker.email = "marker" + std::to_string(round) + "@crash.test";
    store.addCustomer(marker);
    // Slow answers now and then widen the moments a kill can land in.
    testing::StoreFault slow = testing::StoreFault::slow("POST", store.wcPath("orders"), std::chrono::milliseconds(15));
    store.addFault(slow);

    host::HostOptions options{argv[1], 4};
    options.extraCaFile = testing::FakeStoreServer::caFile();
    host::HostRuntime runtime(options);
    ui::UiLoop loop;
    ui::DispatcherHost uiHost(runtime.dispatcher());
    ui::runOn(loop, configure(uiHost, server.url()));

    for (int i = 0;; ++i) {
      Seed seed;
      seed.customerId = -(static_cast<std::int64_t>(round) * 100000 + i + 1);
      seed.email = "r" + std::to_string(round) + "c" + std::to_string(i) + "@crash.test";
      for (std::string& id : seed.orders) id = ui::randomUuid();
      ui::runOn(loop, recordSeed(uiHost, seed));
      std::printf("seed %s %s %s %s\n", seed.email.c_str(), seed.orders[0].c_str(), seed.orders[1].c_str(),
                  seed.orders[2].c_str());
      std::fflush(stdout);
      try {
        ui::runOn(loop, ui::runSync(uiHost, {}, std::chrono::milliseconds(5)));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "sync_runner: run failed: %s\n", e.what());
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_runner: %s\n", e.what());
    return 1;
  }
}
