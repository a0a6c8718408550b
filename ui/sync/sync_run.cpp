/*
 * Carries out one sync run: uploads, then the catalogue pull, then the loyalty step, with the
 * watermark saved last. The public functions copy the hooks into coroutines that own them; these
 * claim the program-wide flag and pass on to the steps. Failures of single records gather as lines
 * in the result, while an exception outside the loyalty step leaves the run before the watermark
 * is saved.
 */
#include "ui/sync/sync_run.h"

#include <atomic>
#include <exception>

#include "ui/core/clock.h"
#include "ui/core/settings.h"
#include "ui/core/woo_client.h"
#include "ui/customers/ledger.h"
#include "ui/customers/loyalty_link.h"
#include "ui/sync/pull.h"

namespace tolvan::ui {
namespace {

// Set while a run goes; tested and set before the run's first wait.
std::atomic<bool> syncRunning{false};

// Clears the flag however the run ends.
struct RunningFlag {
  ~RunningFlag() { syncRunning = false; }
};

// Gives the text of a caught failure; something thrown that is no std::exception has no message to
// read and becomes "Error".
std::string messageOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Error";
  }
}

void append(std::vector<std::string>& to, std::vector<std::string>& lines) {
  for (std::string& line : lines) to.push_back(std::move(line));
}

// Settles who keeps the points and expires due points; a failure becomes the
// result's loyalty line.
Task<void> loyaltyStep(Host& host, SyncResult& result) {
  std::exception_ptr failure;
  try {
    Settings settings = co_await loadSettings(host);
    co_await resolveLoyaltySource(host, std::move(settings));
    co_await expirePoints(host);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) result.errors.push_back(LOYALTY_LINE_PREFIX + messageOf(failure));
}

Task<SyncResult> runSteps(Host& host, const SyncHooks& hooks, std::chrono::milliseconds uploadPause) {
  SyncResult result;
  const Settings settings = co_await loadSettings(host);
  const WooClient client(host, settings);
  // Taken before the uploads and the pull, so a store change made while the run goes is later than
  // this watermark and not passed over by the next run.
  const std::string watermark = nowIsoUtc();

  // The order and customer steps must get the same object, since each learns from it what the
  // other has already sent.
  UploadRun uploads;  // a till customer is sent at most once per run
  PushOrdersResult orders = co_await pushOrders(host, client, hooks, uploadPause, &uploads);
  result.ordersPushed = orders.ordersPushed;
  append(result.errors, orders.errors);

  PushCustomersResult customers = co_await pushCustomers(host, client, hooks, uploadPause, &uploads);
  result.customersPushed = customers.customersPushed;
  append(result.errors, customers.errors);

  PushCategoriesResult categories = co_await pushCategories(host, client, uploadPause);
  result.categoriesPushed = categories.categoriesPushed;
  append(result.errors, categories.errors);

  PullResult pulled = co_await pullCatalogue(host, client);
  result.products = pulled.products;
  result.variations = pulled.variations;
  result.categories = pulled.categories;
  result.customers = pulled.customers;
  append(result.errors, pulled.errors);

  co_await loyaltyStep(host, result);

  SettingsPatch patch;
  patch.emplace_back("last_sync_at", watermark);
  co_await saveSettings(host, patch);
  co_return result;
}

}  // namespace

bool isSyncRunning() { return syncRunning; }

namespace {

// The runs own their hooks: the caller's record need not outlive the call.
Task<SyncResult> ownedRun(Host& host, SyncHooks hooks, std::chrono::milliseconds uploadPause) {
  // The exchange tests and sets in one step, so two calls cannot both get through. The guard is
  // built only after it: a call turned away as busy throws before the guard exists and so does not
  // clear the flag of the run that is going.
  if (syncRunning.exchange(true)) throw SyncBusyError();
  RunningFlag clearOnExit;
  co_return co_await runSteps(host, hooks, uploadPause);
}

Task<SyncResult> ownedFullRun(Host& host, SyncHooks hooks, std::chrono::milliseconds uploadPause) {
  SettingsPatch patch;
  patch.emplace_back("last_sync_at", std::string());
  co_await saveSettings(host, patch);
  co_return co_await ownedRun(host, std::move(hooks), uploadPause);
}

}  // namespace

// A plain function, not a coroutine: the hooks are copied during the call itself, so even the
// temporary of the default argument may go before the task is awaited.
Task<SyncResult> runSync(Host& host, const SyncHooks& hooks, std::chrono::milliseconds uploadPause) {
  return ownedRun(host, hooks, uploadPause);
}

Task<SyncResult> runFullSync(Host& host, const SyncHooks& hooks, std::chrono::milliseconds uploadPause) {
  return ownedFullRun(host, hooks, uploadPause);
}

}  // namespace tolvan::ui
