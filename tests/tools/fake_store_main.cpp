// fake_store: serves a generated store over HTTPS on loopback until it is stopped
// (SIGINT or SIGTERM), for the browser tests.
//
//   fake_store [--seed N] [--simple N] [--variable N] [--variations N]
//              [--categories N] [--customers N] [--orders N] [--loyalty]
//              [--key K] [--secret S] [--site-path /shop] [--slow-orders MS,MS,...]
//              [--refuse METHOD:ROUTE:STATUS]...
//
// --slow-orders delays the answers to the first GET requests of "orders", the
// n-th by the n-th number of milliseconds; later ones are answered at once.
// --refuse makes the store refuse every request of METHOD to the REST route
// ROUTE ("POST:orders:400") with STATUS and its error object.
//
// Once serving, it prints one line per value and then "ready":
//   url=https://127.0.0.1:<port>[/site-path]
//   ca=<the CA certificate file to trust>
//   key=<consumer key>
//   secret=<consumer secret>
//   ready
// The server always takes a free port; read it from the url line.
#include <pthread.h>

#include <csignal>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_store.h"

namespace {

int usage(const char* why) {
  std::cerr << "fake_store: " << why << "\n"
            << "usage: fake_store [--seed N] [--simple N] [--variable N] [--variations N]\n"
               "                  [--categories N] [--customers N] [--orders N] [--loyalty]\n"
               "                  [--key K] [--secret S] [--site-path PATH] [--slow-orders MS,MS,...]\n"
               "                  [--refuse METHOD:ROUTE:STATUS]...\n";
  return 2;
}

int wholeNumber(std::string_view text) {
  std::size_t used = 0;
  const int n = std::stoi(std::string(text), &used);
  if (used != text.size() || n < 0) throw std::invalid_argument("not a whole number");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  using tolvan::testing::FakeStoreServer;
  using tolvan::testing::StoreCatalogueShape;

  StoreCatalogueShape shape;
  std::string key, secret, sitePath;
  std::vector<int> slowOrders;
  std::vector<std::string> refusals;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--loyalty") {
        shape.loyalty = true;
        continue;
      }
      if (i + 1 >= argc) return usage("a value is missing");
      const std::string_view value = argv[++i];
      if (arg == "--seed") shape.seed = static_cast<unsigned>(wholeNumber(value));
      else if (arg == "--simple") shape.simpleProducts = wholeNumber(value);
      else if (arg == "--variable") shape.variableProducts = wholeNumber(value);
      else if (arg == "--variations") shape.variationsPerProduct = wholeNumber(value);
      else if (arg == "--categories") shape.categories = wholeNumber(value);
      else if (arg == "--customers") shape.customers = wholeNumber(value);
      else if (arg == "--orders") shape.webOrders = wholeNumber(value);
      else if (arg == "--key") key = value;
      else if (arg == "--secret") secret = value;
      else if (arg == "--site-path") sitePath = value;
      else if (arg == "--slow-orders") {
        for (std::size_t start = 0; start <= value.size();) {
          const std::size_t end = std::min(value.find(',', start), value.size());
          slowOrders.push_back(wholeNumber(value.substr(start, end - start)));
          start = end + 1;
        }
      }
      else if (arg == "--refuse") refusals.emplace_back(value);
      else return usage("unknown option");
    }
  } catch (const std::exception&) {
    return usage("a number is not a whole number");
  }

  // The server's threads must not take the stop signals: they are awaited below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    FakeStoreServer server(sitePath);
    FakeStoreServer::caFile();  // made before the address is announced
    if (!key.empty() || !secret.empty())
      server.store().setCredentials(key.empty() ? server.store().consumerKey() : key,
                                    secret.empty() ? server.store().consumerSecret() : secret);
    server.store().generateCatalogue(shape);
    for (int ms : slowOrders) {
      tolvan::testing::StoreFault slow =
          tolvan::testing::StoreFault::slow("GET", server.store().wcPath("orders"), std::chrono::milliseconds(ms));
      slow.times = 1;
      server.store().addFault(slow);
    }
    for (const std::string& refusal : refusals) {
      const std::size_t first = refusal.find(':');
      const std::size_t last = refusal.rfind(':');
      if (first == std::string::npos || first == last) return usage("--refuse takes METHOD:ROUTE:STATUS");
      const std::string route = refusal.substr(first + 1, last - first - 1);
      server.store().addFault(tolvan::testing::StoreFault::refuse(
          refusal.substr(0, first), server.store().wcPath(route), wholeNumber(refusal.substr(last + 1)),
          "rest_refused_by_test", "Refused by the test store"));
    }
    std::cout << "url=" << server.url() << "\n"
              << "ca=" << FakeStoreServer::caFile().string() << "\n"
              << "key=" << server.store().consumerKey() << "\n"
              << "secret=" << server.store().consumerSecret() << "\n"
              << "ready" << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::cerr << "fake_store: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
