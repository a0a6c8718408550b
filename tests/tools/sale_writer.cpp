// Records sales in a loop on the database in the folder given as the only
// argument, printing each ticket number as soon as its sale is recorded. The
// crash test kills it at random moments.
#include <cstdio>
#include <exception>

#include "host/host_runtime.h"
#include "tests/support/sale_fixture.h"
#include "ui/core/dispatcher_host.h"
#include "ui/sale/orders.h"

using namespace tolvan;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sale_writer <data folder>\n");
    return 2;
  }
  host::HostRuntime runtime(host::HostOptions{argv[1], 4});
  ui::UiLoop loop;
  ui::DispatcherHost uiHost(runtime.dispatcher());
  try {
    ui::runOn(loop, testing::seedSaleFixture(uiHost));
    ui::runOn(loop, testing::execSql(uiHost, "INSERT OR IGNORE INTO settings (key, value) VALUES "
                                             "('loyalty_source', 'local'), ('loyalty_earn_ratio', '1')"));
    const char* payments[] = {"card", "cash", "split"};
    for (int i = 0;; ++i) {
      std::optional<std::int64_t> customer;
      if (i % 2 == 0) customer = 7;
      ui::SaleRecord r =
          ui::runOn(loop, ui::createOrder(uiHost, testing::fixtureSale(1 + i % 5, payments[i % 3], customer)));
      std::printf("%.0f\n", r.ticketNumber);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sale_writer: %s\n", e.what());
    return 1;
  }
}
