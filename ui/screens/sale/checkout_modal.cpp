/*
 * Runs the checkout of one ticket, from choosing the payment to showing the receipt. Handlers
 * store what the cashier typed in the session and mark the page dirty; each render then works out
 * the figures from the session, the ticket and the settings. Confirming works them out once more,
 * sets the recording flag and spawns a task that creates the order, closes the ticket and saves
 * the open tickets before it turns the stage to the receipt. The state is shared with handlers and
 * tasks through weak pointers, so these may outlast the modal.
 */
#include "ui/screens/sale/checkout_modal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/core/db.h"
#include "ui/core/i18n.h"
#include "ui/core/numbers.h"
#include "ui/core/tax.h"
#include "ui/customers/ledger.h"
#include "ui/customers/points.h"
#include "ui/sale/orders.h"
#include "ui/sale/payment.h"
#include "ui/sale/ticket_totals.h"
#include "ui/screens/sale/receipt.h"

namespace tolvan::ui::screens {

using namespace std::string_view_literals;
using view::Event;
using view::View;

namespace {

// One part of a split as the cashier typed it.
struct SplitPart {
  std::string method;
  std::string amountText;
};

// What one opening of the checkout holds; back to these values at every open.
struct Session {
  std::string ticketId;  // the ticket being charged: the active one at opening
  CheckoutModal::Stage stage = CheckoutModal::Stage::Pay;
  // Stays 0 until the balance read answers, and a balance of 0 offers no redemption.
  double balance = 0;
  std::string method = "cash";
  // None means one method pays the whole total; a split holds at least one part and each method at
  // most once.
  std::optional<std::vector<SplitPart>> split;
  // Kept as typed, so the field shows the cashier's own text even when it is not a number.
  std::string tenderedText;
  std::optional<std::string> error;
  std::optional<SaleRecord> record;
  // The ticket as confirmed, shown while its recording runs: once the sale is
  // recorded the ticket is closed, and the checkout shows this copy until the
  // receipt takes its place.
  std::optional<Ticket> charging;
  // Set by the print button and used up by the next render, which has the view needed to print.
  bool printRequested = false;
  bool tenderedShown = false;   // the last render showed the tendered field
  bool pressedOutside = false;  // the last pointer press landed on the backdrop
};

bool isPaymentMethod(std::string_view method) {
  return std::find(PAYMENT_METHODS.begin(), PAYMENT_METHODS.end(), method) != PAYMENT_METHODS.end();
}

// A split amount: blank (NaN) when empty; otherwise the number, or none when the
// text is not a finite number (which blocks confirmation).
std::optional<double> splitAmount(std::string_view text) {
  // Blank and unreadable must stay apart: "" gives NaN, a present value that value_or(0) passes on
  // to the settlement, while "abc" gives none, blocks confirmation and counts as 0.
  if (jsTrim(text).empty()) return std::numeric_limits<double>::quiet_NaN();
  if (!isDecimalText(text)) return std::nullopt;
  return readDecimal(text);
}

// A tendered text that is neither empty nor a number. It must never count as
// "the exact amount".
bool tenderedUnreadable(std::string_view text) { return !jsTrim(text).empty() && !isDecimalText(text); }

// Everything the "pay" stage works out from the ticket and the settings.
struct Figures {
  // The tax rate for lines that carry none of their own.
  double fallbackRate = 0;
  bool pricesIncludeTax = true;
  LoyaltyConfig rules;
  bool offered = false;
  // The upper limit for this balance and ticket; 0 when redemption is not offered.
  double maxPoints = 0;
  // The points the sale really uses, which can be fewer than the ticket asks for.
  double appliedPoints = 0;
  double discount = 0;
  std::vector<AmountLine> amountLines;
  SaleAmounts amounts;  // in cents; the total is what the sale charges
  double total = 0;
  std::vector<bool> unreadableParts;  // per split part: typed text that is not a number
  bool tenderedUnreadable = false;
  Settlement settlement;
  bool canConfirm = false;
};

// Derives the figures in a fixed order: the points limit, the discount, the line amounts after the
// discount, the total, and last the payment settled against that total. It changes nothing, so the
// render, the "use maximum" button and the confirmation can each call it and agree as long as
// their inputs are the same.
Figures workOut(const Session& s, const Ticket& ticket, const Settings& settings) {
  Figures f;
  f.fallbackRate = fallbackTaxRate(settings);
  f.pricesIncludeTax = pricesIncludeTaxSetting(settings);
  f.rules = loyaltyConfig(settings);
  const double gross = ticketGross(ticket.lines, f.fallbackRate, f.pricesIncludeTax);
  // The balance belongs to a customer, so a ticket without one, or with an id of 0 or less, gets
  // no offer.
  f.offered = isLoyaltyActive(settings) && ticket.customer && ticket.customer->id > 0 && s.balance > 0;
  f.maxPoints = f.offered ? maxRedeemablePoints(s.balance, f.rules.redeemRatio, gross) : 0;
  // The ticket may ask for more than is allowed now, for example after a line was removed: 500
  // asked with a limit of 300 applies 300. Before the balance is read the limit is 0 and nothing
  // is applied. The ticket's own number is left as it is.
  f.appliedPoints = std::min(ticket.redeemedPoints, f.maxPoints);
  f.discount = pointsValue(f.appliedPoints, f.rules.redeemRatio);
  // The discount goes into the lines before the amounts are worked out, so subtotal, tax and total
  // all start from the reduced lines.
  f.amountLines = spreadPointsDiscount(amountLines(ticket.lines), f.discount, f.fallbackRate);
  f.amounts = saleAmounts(f.amountLines, f.fallbackRate, f.pricesIncludeTax);
  f.total = f.amounts.total;

  std::vector<PaymentPart> parts;
  bool unreadable = false;
  if (s.split) {
    for (const SplitPart& part : *s.split) {
      const auto amount = splitAmount(part.amountText);
      // One flag is pushed for each part, in the same order, because the split block looks them up
      // by the part's index.
      f.unreadableParts.push_back(!amount);
      unreadable = unreadable || !amount;
      // An unreadable amount counts as 0 so the remaining shows what it leaves uncovered.
      parts.push_back(PaymentPart{part.method, amount.value_or(0), std::nullopt, std::nullopt});
    }
  } else {
    parts = singlePayment(s.method, f.total);
  }
  f.tenderedUnreadable = tenderedUnreadable(s.tenderedText);
  f.settlement = settlePayment(f.total, parts, s.tenderedText);
  // The settlement sees an unreadable amount as 0 and cannot tell it from a real 0. A total of 10
  // with one part of 10 and another reading "abc" would look covered, so the unreadable texts are
  // tested separately. An empty ticket is refused whatever its payment says.
  f.canConfirm = f.settlement.canConfirm && !unreadable && !f.tenderedUnreadable && !ticket.lines.empty();
  return f;
}

// Turns the figures into the order to record. The result holds its own copies of the payments and
// lines, so it stays valid when the ticket is closed later.
SaleInput saleInput(const Ticket& ticket, const Figures& f) {
  SaleInput sale;
  if (ticket.customer) sale.customerId = ticket.customer->id;
  sale.subtotal = f.amounts.subtotal;
  sale.taxTotal = f.amounts.taxTotal;
  sale.total = f.amounts.total;
  // The capped number is recorded, not the one the ticket asked for, so that it agrees with the
  // discount beside it.
  sale.pointsSpent = f.appliedPoints;
  sale.pointsDiscount = f.discount;
  for (const PaymentPart& part : f.settlement.parts) {
    // The tendered sum and the change describe cash alone; parts paid by another method carry
    // neither.
    const bool cash = part.method == "cash";
    sale.payments.push_back(PaymentPart{part.method, part.amount, cash ? f.settlement.tendered : std::nullopt,
                                        cash ? std::optional<double>(f.settlement.change) : std::nullopt});
  }
  for (const TicketLine& line : ticket.lines) {
    // The line amount is taken before the points discount: 2 at 3.50 gives 7. The subtotal, tax
    // and total above come from the lines after the discount. A line without its own tax rate is
    // recorded with the fallback rate that was used to work out its amounts.
    sale.lines.push_back(OrderLine{line.productId, line.name, line.sku, line.qty, line.unitPrice, line.listPrice,
                                   line.unitPrice * line.qty, line.taxRate.value_or(f.fallbackRate)});
  }
  return sale;
}

}  // namespace

// The modal owns this through a shared pointer. Handlers, subscriptions and tasks hold weak ones
// and find nothing once the modal is gone.
struct CheckoutModal::State {
  explicit State(CheckoutContext c) : context(std::move(c)) {}

  CheckoutContext context;
  bool open = false;
  // A confirmation is being recorded. Every handler checks it: the page's
  // disabled buttons are no guard against an event already on its way.
  bool recording_ = false;
  std::uint64_t generation = 0;  // one per opening; late answers of an older one are dropped
  Session session;
  std::function<void()> onDone;
  std::function<void()> onClose;
  // The checkout draws from both stores: a change redraws it while it shows.
  Subscription ticketsSubscription;
  Subscription settingsSubscription;

  // The ticket being charged; none once it is gone (and no recording holds it).
  const Ticket* ticket() const {
    // The ticket is looked up again at each call instead of being kept as a pointer, since the
    // store can change or drop it between events. The result points into the store or the session,
    // so do not hold it across a change to either or across a co_await.
    for (const Ticket& t : context.tickets.state().carts) {
      if (t.id == session.ticketId) return &t;
    }
    // Reached once the sold ticket has been closed while the tickets are still being saved;
    // without the copy the checkout would vanish until the receipt is ready.
    if (recording_ && session.charging) return &*session.charging;
    return nullptr;
  }
  bool showing() const { return open && (session.stage == Stage::Receipt || ticket() != nullptr); }
  void markDirty() { context.page.markDirty(); }
};

namespace {

using State = CheckoutModal::State;
using Stage = CheckoutModal::Stage;

// A handler that reaches the checkout only while it lives.
template <class F>
view::Handler withState(const std::shared_ptr<State>& s, F f) {
  // The page keeps these handlers, so a shared pointer here would keep the state alive after the
  // modal. The lock holds it for the length of one call.
  return [weak = std::weak_ptr<State>(s), f = std::move(f)](const Event& e) {
    if (auto live = weak.lock()) f(*live, e);
  };
}

// The pay stage may act: open on a ticket that is still there, nothing recording.
bool payStageIdle(const State& s) {
  return s.open && !s.recording_ && s.session.stage == Stage::Pay && s.ticket() != nullptr;
}

// Cancel and the backdrop: only in the pay stage, never while recording.
void closeFromPay(State& s) {
  if (!s.open || s.recording_ || s.session.stage != Stage::Pay) return;
  s.open = false;
  // The session is reset before the listener runs, so the listener finds the checkout closed and
  // may open it again at once.
  s.session = Session{};
  // A balance read still under way belongs to the closed opening; the new number makes its answer
  // stale.
  ++s.generation;
  s.markDirty();
  if (s.onClose) s.onClose();
}

// Reads the customer's cached loyalty balance for one opening. The host is a raw pointer and must
// outlive the task; the state need not, and is locked only after the last wait.
Task<void> readBalance(std::weak_ptr<State> weak, Host* host, std::uint64_t generation, std::int64_t customerId) {
  std::optional<std::int64_t> balance;
  try {
    DatabaseHandle db = co_await getDb(*host);
    balance = co_await cachedLoyaltyBalance(db, customerId);
  } catch (...) {
    // No balance: no redemption offered.
  }
  auto s = weak.lock();
  // If the checkout was closed and opened again while the read ran, the state carries a higher
  // generation than this task, and the old answer must not fill the new session.
  if (!s || !balance || s->generation != generation || !s->open) co_return;
  const Ticket* ticket = s->ticket();
  // The ticket may have been given another customer during the read; the balance of the first one
  // must not count for the second.
  if (!ticket || !ticket->customer || ticket->customer->id != customerId) co_return;
  s->session.balance = static_cast<double>(*balance);
  s->markDirty();
}

// Records the sale. Once `createOrder` answers, the sold ticket is closed and the
// open tickets are saved before the receipt shows, whether or not the checkout
// still lives: a recorded sale must never be offered for charging again, not even
// after the program ends on the receipt stage. The receipt is drawn from the
// record alone. The checkout stays "recording" until the save has answered.
Task<void> recordSale(std::weak_ptr<State> weak, Host* host, TicketStore* tickets,
                      std::function<Task<void>()> saveTickets, std::string ticketId, SaleInput sale) {
  // Doubles as the success flag: it stays empty when creating the order throws.
  std::optional<SaleRecord> record;
  std::string error;
  try {
    Task<SaleRecord> recording = createOrder(*host, std::move(sale));
    record = co_await std::move(recording);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "Unknown error";
  }
  if (record) {
    // Closing the ticket notifies the store's subscribers while recording_ is still set, so a
    // redraw at this point draws the session's copy. The host and the ticket store are raw
    // pointers used whether or not the state still exists, so both must outlive the task.
    tickets->close(ticketId);
    if (saveTickets) {
      try {
        Task<void> saving = saveTickets();
        co_await std::move(saving);
      } catch (...) {
        // The ticket save timer writes the tickets again at the next change.
      }
    }
  }
  // No generation check is needed here: while recording_ is set neither closing nor a new opening
  // can replace the session, so it is still the one that was confirmed.
  auto s = weak.lock();
  if (!s) co_return;
  s->recording_ = false;
  // Must come after the ticket save: from here on ticket() looks in the store alone.
  s->session.charging.reset();
  if (record) {
    s->session.record = std::move(record);
    s->session.stage = Stage::Receipt;
    s->session.error.reset();
  } else {
    // The stage stays Pay and the ticket stays open, so the cashier sees the error with the
    // entries intact and can confirm again.
    s->session.error = std::move(error);
  }
  s->markDirty();
}

void confirm(const std::shared_ptr<State>& s) {
  if (!payStageIdle(*s)) return;
  const Ticket& ticket = *s->ticket();
  // Worked out afresh, because the ticket or the settings may have changed since the button was
  // drawn.
  const Figures f = workOut(s->session, ticket, s->context.settings.state().data);
  if (!f.canConfirm) return;
  SaleInput sale = saleInput(ticket, f);
  // A real copy, since the reference points into the store and the task will close that ticket.
  s->session.charging = ticket;
  // Set before the task is spawned, so a second click already waiting fails the idle check and
  // cannot record the sale twice.
  s->recording_ = true;
  s->session.error.reset();
  s->markDirty();
  s->context.loop.spawn(recordSale(s, &s->context.host, &s->context.tickets, s->context.saveTickets,
                                   s->session.ticketId, std::move(sale)));
}

// The redeemed points belong to the ticket; change them only while it is the active one.
void setPoints(State& s, double points) {
  // The store's setter takes no ticket id, so if another ticket has become active since the
  // opening the points would land on that one. A number above the limit is not cut here; workOut
  // caps what is applied.
  if (!payStageIdle(s) || s.context.tickets.state().activeId != s.session.ticketId) return;
  s.context.tickets.setRedeemedPoints(points);
  s.markDirty();
}

// Draws one frame of the checkout. It keeps references to the view, the state pointer and the
// settings, so it must not outlive the render call that creates it; the handlers it registers
// capture the state weakly and not the renderer.
class Renderer {
 public:
  Renderer(View& v, const std::shared_ptr<State>& s)
      : v_(v), s_(s), t_(useT(s->context.settings)), settings_(s->context.settings.state().data) {}

  void render() {
    Session& session = s_->session;
    v_.el("div", "modal-backdrop")
        .id("checkout")
        .on("click", "checkout:backdrop", withState(s_, [](State& s, const Event&) {
              // Reading the flag also clears it, so one press counts for one click.
              const bool pressedOutside = std::exchange(s.session.pressedOutside, false);
              if (pressedOutside) closeFromPay(s);
            }))
        .children([&] {
          v_.el("div", "panel modal")
              .id("checkout-panel")
              .attr("role", "dialog"sv)
              .attr("aria-modal", "true"sv)
              // A press outside the panel lands on the backdrop; only a press and a
              // click both there close it (a drag out of the panel does not).
              .on("outside", "checkout:outside", withState(s_, [](State& s, const Event&) {
                    // A press made while a sale is being recorded leaves the flag false, so a
                    // click that arrives after the recording ends does not close the checkout.
                    s.session.pressedOutside = payStageIdle(s);
                  }))
              .on("click", "checkout:inside",
                  withState(s_, [](State& s, const Event&) { s.session.pressedOutside = false; }))
              .children([&] {
                if (session.stage == Stage::Receipt && session.record) {
                  receiptStage(*session.record);
                } else if (const Ticket* ticket = s_->ticket()) {
                  payStage(*ticket);
                }
              });
        });
    if (session.printRequested) {
      // Cleared before printing, so that later redraws of the same receipt do not print it again.
      session.printRequested = false;
      v_.print();
    }
  }

 private:
  std::string money(double amount) const { return formatMoney(amount, settings_.get("currency")); }
  // The translation key is built from the method, so "cash" reads "checkout.method_cash"; a new
  // payment method needs a text under such a key.
  std::string methodName(std::string_view method) const { return t_("checkout.method_" + std::string(method)); }

  void payStage(const Ticket& ticket) {
    Session& session = s_->session;
    const Figures f = workOut(session, ticket, settings_);
    const bool recording = s_->recording_;

    v_.el("h2").id("checkout-heading").text(t_("sale.checkout") + " \u2014 " + money(f.total));
    if (f.offered) pointsBlock(ticket, f);
    if (session.split) {
      splitBlock(f);
    } else {
      singleBlock();
    }

    // Present for a single cash payment and for a split with a cash part; other payments show no
    // tendered field.
    const auto cashPart = findCashPart(f.settlement.parts);
    if (cashPart) cashBlock(*cashPart, f);
    // Must follow the cash block, which compares against the value of the previous render to
    // decide whether the field has just appeared.
    session.tenderedShown = cashPart.has_value();

    if (session.error) v_.el("p", "error").id("checkout-error").text(*session.error);

    v_.el("div", "cart-actions").attr("data-style", "margin-top: 14px"sv).children([&] {
      v_.el("button", "btn touch")
          .id("checkout-cancel")
          .attr("type", "button"sv)
          .disabled(recording)
          .text(t_("common.cancel"))
          .on("click", "checkout:cancel", withState(s_, [](State& s, const Event&) { closeFromPay(s); }));
      v_.el("button", "btn touch primary")
          .id("checkout-confirm")
          .attr("type", "button"sv)
          .attr("data-style", "flex: 1 1 auto"sv)
          .disabled(!f.canConfirm || recording)
          .text(recording ? t_("common.saving") : t_("checkout.confirm"))
          .on("click", "checkout:confirm", [weak = std::weak_ptr<State>(s_)](const Event&) {
            // Unlike the other handlers this one passes on the shared pointer itself, because
            // confirm() hands it to the recording task.
            if (auto live = weak.lock()) confirm(live);
          });
    });
  }

  // The field shows the points the ticket asks for, while the note below shows those applied; the
  // two differ when the request is above the limit.
  void pointsBlock(const Ticket& ticket, const Figures& f) {
    v_.el("div", "field").id("checkout-points-block").children([&] {
      v_.el("label")
          .attr("for", CheckoutModal::kPointsFieldId)
          .text(t_("loyalty.balance", {{"points", s_->session.balance}}));
      v_.el("div", "row", [&] {
        v_.el("input", "touch-field")
            .id(CheckoutModal::kPointsFieldId)
            .attr("type", "number"sv)
            .attr("inputmode", "numeric"sv)
            .attr("step", "1"sv)
            .attr("min", "0"sv)
            .attr("max", jsNumberToString(f.maxPoints))
            .attr("placeholder", "0"sv)
            .value(ticket.redeemedPoints == 0 ? std::string() : jsNumberToString(ticket.redeemedPoints))
            .on("input", "checkout:points", withState(s_, [](State& s, const Event& e) {
                  setPoints(s, jsToNumber(e.value));
                }));
        v_.el("button", "btn")
            .id("checkout-points-max")
            .attr("type", "button"sv)
            .text(t_("loyalty.use_max", {{"points", f.maxPoints}}))
            .on("click", "checkout:points-max", withState(s_, [](State& s, const Event&) {
                  // The most this ticket may redeem, worked out afresh.
                  if (!payStageIdle(s)) return;
                  const Figures now = workOut(s.session, *s.ticket(), s.context.settings.state().data);
                  setPoints(s, now.maxPoints);
                }));
        // Tests the applied points, so a request that is capped to 0 shows no cancel button.
        if (f.appliedPoints > 0) {
          v_.el("button", "btn")
              .id("checkout-points-cancel")
              .attr("type", "button"sv)
              .text(t_("common.cancel"))
              .on("click", "checkout:points-cancel", withState(s_, [](State& s, const Event&) { setPoints(s, 0); }));
        }
      });
      v_.el("p", "muted")
          .id("checkout-points-note")
          .text(f.appliedPoints > 0
                    ? t_("loyalty.applied", {{"points", f.appliedPoints}, {"amount", money(f.discount)}})
                    : t_("loyalty.rate", {{"points", f.rules.redeemRatio}}));
    });
  }

  void singleBlock() {
    const std::string& method = s_->session.method;
    v_.el("div", "field", [&] {
      v_.el("label").attr("for", "checkout-method"sv).text(t_("checkout.method"));
      auto select = v_.el("select", "touch-field").id("checkout-method");
      select.children([&] {
        for (std::string_view m : PAYMENT_METHODS) {
          v_.el("option").attr("value", m).attr("selected", m == method).text(methodName(m));
        }
      });
      select.value(method).on("change", "checkout:method", withState(s_, [](State& s, const Event& e) {
        // The value comes from the page as free text, so it is checked against the known methods
        // before it can become part of a sale. A change that arrives after the switch to a split
        // is ignored.
        if (!payStageIdle(s) || s.session.split || !isPaymentMethod(e.value)) return;
        s.session.method = e.value;
        s.markDirty();
      }));
    });
    v_.el("button", "btn")
        .id("checkout-split")
        .attr("type", "button"sv)
        .attr("data-style", "margin-bottom: 12px"sv)
        .text(t_("checkout.split"))
        .on("click", "checkout:split", withState(s_, [](State& s, const Event&) {
          if (!payStageIdle(s) || s.session.split) return;
          // The split starts from the method chosen so far with a blank amount, whose placeholder
          // stands for the rest.
          s.session.split = std::vector<SplitPart>{SplitPart{s.session.method, ""}};
          s.markDirty();
        }));
  }

  // Draws one row for each part and a button for each method not yet used. Handlers find their
  // part by method and not by index, because removing a part shifts the indexes before the page is
  // redrawn.
  void splitBlock(const Figures& f) {
    const std::vector<SplitPart>& parts = *s_->session.split;
    v_.el("div", "field").id("checkout-parts").children([&] {
      v_.el("label").text(t_("checkout.parts"));
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // Copied because the handlers below keep it, while the parts may be replaced before they
        // run.
        const std::string method = parts[i].method;
        const std::string fieldId = "checkout-part-" + method;
        v_.el("div", "row payment-part").key("checkout-part-row-" + method).children([&] {
          v_.el("span", "payment-method").text(methodName(method));
          v_.el("input", "touch-field")
              .cls("error", f.unreadableParts[i])
              .id(fieldId)
              .attr("type", "text"sv)
              .attr("inputmode", "decimal"sv)
              .attr("autocomplete", "off"sv)
              .attr("placeholder", t_("checkout.rest"))
              .attr("aria-invalid", f.unreadableParts[i] ? "true" : "false")
              .value(parts[i].amountText)
              .on("input", "checkout:part-amount:" + method, withState(s_, [method](State& s, const Event& e) {
                    if (!payStageIdle(s) || !s.session.split) return;
                    for (SplitPart& part : *s.session.split) {
                      if (part.method == method) part.amountText = e.value;
                    }
                    s.markDirty();
                  }));
          if (parts.size() > 1) {
            v_.el("button", "qty")
                .id("checkout-part-remove-" + method)
                .attr("type", "button"sv)
                .attr("aria-label", methodName(method))
                .text("\u2715")
                .on("click", "checkout:part-remove:" + method, withState(s_, [method](State& s, const Event&) {
                      // The last part cannot be removed, even by two clicks sent before a redraw,
                      // so a split is never empty.
                      if (!payStageIdle(s) || !s.session.split || s.session.split->size() <= 1) return;
                      std::erase_if(*s.session.split, [&](const SplitPart& p) { return p.method == method; });
                      s.markDirty();
                    }));
          }
        });
      }
      std::vector<PaymentPart> typed;
      // Only the method matters for finding the unused ones, so the amounts are left at their
      // defaults.
      for (const SplitPart& part : parts) typed.push_back(PaymentPart{part.method});
      const std::vector<std::string> unused = unusedPaymentMethods(typed);
      if (!unused.empty()) {
        v_.el("div", "row").attr("data-style", "margin-top: 6px"sv).children([&] {
          for (const std::string& method : unused) {
            v_.el("button", "btn")
                .id("checkout-part-add-" + method)
                .attr("type", "button"sv)
                .text("+ " + methodName(method))
                .on("click", "checkout:part-add:" + method, withState(s_, [method](State& s, const Event&) {
                      if (!payStageIdle(s) || !s.session.split) return;
                      auto& split = *s.session.split;
                      // Two quick clicks can both arrive before the button disappears. A second
                      // part with the same method would break the lookup by method and give two
                      // rows the same id.
                      if (std::any_of(split.begin(), split.end(), [&](const SplitPart& p) { return p.method == method; })) {
                        return;
                      }
                      split.push_back(SplitPart{method, ""});
                      s.markDirty();
                    }));
          }
        });
      }
      // Confirmation is decided by canConfirm; this value sets the style and the text, and
      // anything other than exactly 0 is shown as an error.
      const double remaining = f.settlement.remaining;
      v_.el("p", remaining == 0 ? "muted" : "error")
          .id("checkout-remaining")
          .attr("data-style", "margin-top: 10px"sv)
          .text(t_("checkout.remaining", {{"amount", money(remaining)}}));
      v_.el("p", "muted").text(t_("checkout.rest_hint"));
    });
  }

  // In a split the label names the cash part's own amount, because the customer's cash is set
  // against that part and not the whole total.
  void cashBlock(const PaymentPart& cashPart, const Figures& f) {
    Session& session = s_->session;
    v_.el("div", "field").id("checkout-cash").children([&] {
      v_.el("label")
          .attr("for", CheckoutModal::kTenderedFieldId)
          .text(session.split ? t_("checkout.tendered_cash", {{"amount", money(cashPart.amount)}})
                              : t_("checkout.tendered"));
      v_.el("input", "touch-field")
          .cls("error", f.tenderedUnreadable)
          .id(CheckoutModal::kTenderedFieldId)
          .attr("type", "text"sv)
          .attr("inputmode", "decimal"sv)
          .attr("autocomplete", "off"sv)
          .attr("placeholder", "0.00"sv)
          .attr("aria-invalid", f.tenderedUnreadable ? "true" : "false")
          .value(session.tenderedText)
          .on("input", "checkout:tendered", withState(s_, [](State& s, const Event& e) {
                if (!payStageIdle(s)) return;
                // Stored unparsed; the next render decides whether it is readable and works out
                // the change.
                s.session.tenderedText = e.value;
                s.markDirty();
              }));
      v_.el("p", "muted").text(t_("checkout.exact_hint"));
      v_.el("p").id("checkout-change").children([&] {
        v_.text(t_("checkout.change") + ": ");
        v_.el("b").text(money(f.settlement.change));
      });
    });
    // The field takes the focus each time it comes into view.
    if (!session.tenderedShown) v_.focus({.elementId = CheckoutModal::kTenderedFieldId});
  }

  // Uses the record and the settings alone, as the sold ticket has already left the store.
  void receiptStage(const SaleRecord& record) {
    renderReceipt(v_, record, settings_, t_);
    v_.el("div", "cart-actions no-print").attr("data-style", "margin-top: 14px"sv).children([&] {
      v_.el("button", "btn touch")
          .id("checkout-new-sale")
          .attr("type", "button"sv)
          .text(t_("checkout.new_sale"))
          .on("click", "checkout:new-sale", withState(s_, [](State& s, const Event&) {
                // The reset below returns the stage to Pay, so a second click still on its way
                // stops here and the listener is not called twice.
                if (!s.open || s.session.stage != Stage::Receipt) return;
                // The sold ticket was closed when the sale was recorded.
                s.open = false;
                s.session = Session{};
                ++s.generation;
                s.markDirty();
                // Called last, when the session is already empty, so the listener may open a
                // checkout for the next ticket.
                if (s.onDone) s.onDone();
              }));
      v_.el("button", "btn touch primary")
          .id("checkout-print")
          .attr("type", "button"sv)
          .attr("data-style", "flex: 1 1 auto"sv)
          .text(t_("checkout.print"))
          .on("click", "checkout:print", withState(s_, [](State& s, const Event&) {
                if (!s.open || s.session.stage != Stage::Receipt) return;
                // The handler has no view to print with, so it leaves a request; the redraw it
                // asks for draws the receipt first and then prints.
                s.session.printRequested = true;
                s.markDirty();
              }));
    });
  }

  View& v_;
  const std::shared_ptr<State>& s_;
  T t_;
  const Settings& settings_;
};

}  // namespace

// The state owns its two subscriptions, so their callback holds it weakly; a shared pointer would
// form a cycle and the state would never be freed. A change while the checkout is closed asks for
// no redraw.
CheckoutModal::CheckoutModal(CheckoutContext context) : state_(std::make_shared<State>(std::move(context))) {
  std::weak_ptr<State> weak = state_;
  auto redraw = [weak](const auto&) {
    if (auto s = weak.lock(); s && s->open) s->markDirty();
  };
  state_->ticketsSubscription = state_->context.tickets.subscribe(redraw);
  state_->settingsSubscription = state_->context.settings.subscribe(redraw);
}

CheckoutModal::~CheckoutModal() = default;

void CheckoutModal::open() {
  State& s = *state_;
  if (s.open) return;
  s.open = true;
  s.session = Session{};
  // Fixed for the whole opening: if another ticket becomes active later, the checkout still
  // charges this one. It has to be set before ticket() is called below, which searches by this id.
  s.session.ticketId = s.context.tickets.state().activeId;
  // The new number goes to the balance read, which compares it when its answer arrives.
  const std::uint64_t generation = ++s.generation;
  s.markDirty();
  const Ticket* ticket = s.ticket();
  // The same customer test as in workOut; without such a customer the balance would not be used,
  // so it is not read.
  if (ticket && ticket->customer && ticket->customer->id > 0) {
    s.context.loop.spawn(readBalance(state_, &s.context.host, generation, ticket->customer->id));
  }
}

bool CheckoutModal::isOpen() const { return state_->showing(); }

CheckoutModal::Stage CheckoutModal::stage() const { return state_->session.stage; }

bool CheckoutModal::recording() const { return state_->recording_; }

void CheckoutModal::onDone(std::function<void()> listener) { state_->onDone = std::move(listener); }

void CheckoutModal::onClose(std::function<void()> listener) { state_->onClose = std::move(listener); }

void CheckoutModal::render(View& v) {
  if (!state_->showing()) {
    // Makes the tendered field count as newly shown, so it takes the focus when the checkout
    // appears again.
    state_->session.tenderedShown = false;
    return;
  }
  Renderer(v, state_).render();
}

}  // namespace tolvan::ui::screens
