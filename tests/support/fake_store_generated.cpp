// Generated catalogues: a store filled from a seed.

#include "tests/support/fake_store.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "tests/support/fake_store_internal.h"
#include "tests/support/seeded_rng.h"

namespace tolvan::testing {

// --- Generated catalogues -------------------------------------------------------------

namespace {

const char* const kNouns[] = {"Camiseta", "Sudadera", "Chaqueta", "Zapatilla", "Gorra",   "Bufanda", "Mochila",
                              "Taza",     "Sartén",   "Café",     "Té",        "Aceite",  "Queso",   "Miel",
                              "Cuaderno", "Vela",     "Jabón",    "Toalla",    "Lámpara", "Cesta",   "Termo"};
const char* const kAdjectives[] = {"básica", "clásico", "orgánico", "artesano", "natural", "premium", "ligero",
                                   "suave",  "rústico", "moderno",  "vintage",  "ecológico", "tostado", "curado"};
const char* const kBrands[] = {"Alba", "Brisa", "Cierzo", "Duna", "Estela", "Faro", "Garbo", "Iris", "Jara", "Marea"};
// Sixteen words; with more categories than that the words come round again with a number behind
// them.
const char* const kCategoryWords[] = {"Ropa",     "Calzado",  "Accesorios", "Cocina", "Despensa", "Bebidas",
                                      "Lácteos",  "Papelería", "Hogar",     "Baño",   "Jardín",   "Regalos",
                                      "Infantil", "Deporte",  "Ofertas",    "Novedades"};
// Taken in turn by a variation's index, not drawn, so up to seven variations of one product all
// differ in size.
const char* const kSizes[] = {"S", "M", "L", "XL", "38", "40", "42"};
const char* const kColours[] = {"Rojo", "Azul", "Negro", "Blanco", "Gris", "Verde"};
const char* const kFirstNames[] = {"Lucía", "Hugo", "Martina", "Mateo", "Sofía", "Leo", "Julia", "Pablo",
                                   "Valeria", "Álvaro", "Noa", "Daniel", "Carmen", "Íñigo"};
const char* const kLastNames[] = {"García", "Martínez", "López", "Sánchez", "Pérez", "Gómez", "Ruiz",
                                  "Díaz",   "Moreno",   "Muñoz", "Álvarez", "Romero", "Núñez", "Ortega"};
const char* const kCities[] = {"Zaragoza", "Huesca", "Teruel", "Logroño", "Pamplona", "Lleida"};

// Whole amounts lose their decimals: 1200 gives "12", 1250 gives "12.50" and 1205 gives "12.05".
// Callers pass amounts above zero.
std::string priceText(int cents) {
  char buf[32];
  if (cents % 100 == 0) std::snprintf(buf, sizeof buf, "%d", cents / 100);
  else std::snprintf(buf, sizeof buf, "%d.%02d", cents / 100, cents % 100);
  return buf;
}

// Built as text, one draw for each digit, so leading zeros are kept.
std::string digits(SeededRng& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng.below(10));
  return s;
}

// A barcode in one of the meta keys the till searches, now and then behind an empty one.
void addBarcodeMeta(SeededRng& rng, std::vector<StoreMeta>& meta) {
  // Four of the eight values add a barcode and the rest add none. Each one has 13 digits, "84" and
  // 11 more or "0" and 12 more, and all but the prefix are drawn.
  switch (rng.below(8)) {
    case 0: meta.push_back({"_alg_ean", "84" + digits(rng, 11)}); break;
    case 1:
      // The order matters: the empty entry comes first, so a reader that stops at the first
      // barcode key finds no code.
      meta.push_back({"_barcode", ""});
      meta.push_back({"_alg_ean", "84" + digits(rng, 11)});
      break;
    case 2: meta.push_back({"barcode", "84" + digits(rng, 11)}); break;
    case 3: meta.push_back({"_global_unique_id", "0" + digits(rng, 12)}); break;
    default: break;
  }
  // Drawn apart from the barcode, so it can stand behind one or be the only entry.
  if (rng.oneIn(4)) meta.push_back({"_origen", "taller"});
}

}  // namespace

// Fills the store in order of dependence: categories before the products that pick from them, each
// variable product before its variations, customers before their points and orders. The draws come
// from one generator, so an added, removed or moved draw changes everything generated after it.
// The lock is held throughout and mu is not recursive, so whatever is called here must not lock it
// again.
GeneratedCatalogue FakeStore::generateCatalogue(const StoreCatalogueShape& shape) {
  std::lock_guard lock(impl_->mu);
  Impl& s = *impl_;
  SeededRng rng(shape.seed);
  GeneratedCatalogue out;
  // A bad date throws here, before anything in the store has changed.
  const std::int64_t from = requireDate(shape.modifiedFrom, "modifiedFrom");
  // Creation dates start 400 days earlier and go up by an hour for each record, so the first 9600
  // records are created before `from`.
  const std::int64_t createdFrom = from - 400LL * 86400;

  // Every product, variation and customer gets its own minute from `from` on, in shuffled order.
  const int variationCount = shape.variableProducts * shape.variationsPerProduct;
  // Must equal the number of nextModified calls below, as each call uses up one entry of minutes
  // without a bounds check. A new kind of dated record has to be added to this sum.
  const int slots = shape.simpleProducts + shape.variableProducts + variationCount + shape.customers;
  std::vector<int> minutes(static_cast<std::size_t>(std::max(slots, 0)));
  for (int i = 0; i < slots; ++i) minutes[static_cast<std::size_t>(i)] = i;
  // A Fisher-Yates shuffle: each place from the end swaps with one at or before it. Every minute
  // stays in the list exactly once, so no two of these records share a modified date.
  for (int i = slots - 1; i > 0; --i) std::swap(minutes[static_cast<std::size_t>(i)], minutes[static_cast<std::size_t>(rng.below(i + 1))]);
  std::size_t slot = 0;
  auto nextModified = [&] { return formatDate(from + 60LL * minutes[slot++]); };
  int created = 0;
  // Goes up in the order the records are made, unlike the shuffled modified dates, so sorting by
  // one date gives a different order than sorting by the other.
  auto nextCreated = [&] { return formatDate(createdFrom + 3600LL * created++); };

  if (shape.taxes) {
    s.settings[{"general", "woocommerce_calc_taxes"}] = "yes";
    s.settings[{"tax", "woocommerce_prices_include_tax"}] = "yes";
    // The store's `order` is not the id order, and "standard" has a second rate further on.
    const StoreTaxRate rates[] = {
        {0, "PT", "", "23.0000", "IVA PT", 1, false, true, 3, "standard"},
        {0, "ES", "", "21.0000", "IVA", 1, false, true, 0, "standard"},
        {0, "ES", "", "10.0000", "IVA reducido", 1, false, true, 1, "reduced-rate"},
        {0, "ES", "", "0.0000", "Exento", 1, false, true, 2, "zero-rate"},
    };
    // Each rate is copied because the table is const and the id is filled in here. An id of 0 asks
    // takeId for the next free one.
    for (StoreTaxRate r : rates) {
      r.id = Impl::takeId(s.taxRates, s.nextTaxId, 0);
      out.taxRateIds.push_back(r.id);
      s.taxRates.emplace(r.id, r);
    }
  }

  // A third of the categories, and at least one, are top level: 10 categories give 3 of them and 7
  // children.
  const int topLevel = std::max(1, shape.categories / 3);
  for (int i = 0; i < shape.categories; ++i) {
    StoreCategory c;
    // Counts the times the word list has been used up: category 17 has i = 16 and round = 1, and
    // is called "Ropa 2".
    const int round = i / static_cast<int>(std::size(kCategoryWords));
    c.name = kCategoryWords[i % std::size(kCategoryWords)] + (round ? " " + std::to_string(round + 1) : "");
    // Parents come only from the top-level ids, which are all in the list by now. The tree is thus
    // two levels deep and can't hold a cycle.
    if (i >= topLevel) c.parent = out.categoryIds[static_cast<std::size_t>(rng.below(topLevel))];
    if (rng.oneIn(2)) c.description = "Todo en " + c.name + ".";
    out.categoryIds.push_back(s.addCategory(std::move(c)));
  }

  std::vector<bool> variable(static_cast<std::size_t>(shape.simpleProducts + shape.variableProducts), false);
  // Marks exactly the wanted number of variable products, then shuffles the marks so that both
  // types are mixed in the order of creation.
  for (int i = 0; i < shape.variableProducts; ++i) variable[static_cast<std::size_t>(i)] = true;
  for (int i = static_cast<int>(variable.size()) - 1; i > 0; --i) {
    const auto j = static_cast<std::size_t>(rng.below(i + 1));
    // The elements of vector<bool> are proxies and not real bool references, so the swap is
    // written out by hand.
    const bool tmp = variable[static_cast<std::size_t>(i)];
    variable[static_cast<std::size_t>(i)] = variable[j];
    variable[j] = tmp;
  }

  int n = 0;
  for (const bool isVariable : variable) {
    ++n;
    StoreProduct p;
    p.type = isVariable ? "variable" : "simple";
    p.name = std::string(rng.pick(kBrands)) + " " + rng.pick(kNouns) + " " + rng.pick(kAdjectives);
    char sku[32];
    std::snprintf(sku, sizeof sku, "TOL-%05d", n);
    // A variable product always gets its SKU, since those of its variations are built on it; some
    // simple ones go without.
    if (isVariable || !rng.oneIn(12)) p.sku = sku;
    if (rng.oneIn(20)) p.status = "draft";
    else if (rng.oneIn(40)) p.status = "private";
    p.featured = rng.oneIn(10);
    const int t = rng.below(10);
    // Out of ten values, 0 to 6 give the standard class, 7 and 8 the reduced rate and 9 the zero
    // rate.
    p.taxClass = t < 7 ? "" : t < 9 ? "reduced-rate" : "zero-rate";
    if (rng.oneIn(25)) p.taxStatus = "none";
    else if (rng.oneIn(40)) p.taxStatus = "shipping";
    const std::string text = "<p>" + p.name + ", hecho con cuidado.</p>";
    if (rng.oneIn(3)) p.description = text;
    else p.shortDescription = text;
    if (!out.categoryIds.empty()) {
      const int k = 1 + rng.below(2);
      for (int c = 0; c < k; ++c) {
        const std::int64_t id = out.categoryIds[static_cast<std::size_t>(rng.below(static_cast<int>(out.categoryIds.size())))];
        // Two draws can hit the same category; the second is then dropped, and the product has one
        // category instead of two.
        if (std::find(p.categoryIds.begin(), p.categoryIds.end(), id) == p.categoryIds.end()) p.categoryIds.push_back(id);
      }
    }
    p.hasImage = !rng.oneIn(5);
    // A variable product gets neither prices nor barcode here; its variations carry them.
    if (!isVariable) {
      const int cents = 100 + rng.below(9900);
      p.regularPrice = priceText(cents);
      // The sale price is 70 to 94 percent of the regular one, rounded down to a cent, so it is
      // always the lower: 1000 cents at 85 percent give "8.50".
      if (rng.oneIn(5)) p.salePrice = priceText(cents * (70 + rng.below(25)) / 100);
      addBarcodeMeta(rng, p.metaData);
    }
    // Two of three simple products have their stock counted, but only a third of that share among
    // variable ones.
    if (rng.below(3) < 2 && !(isVariable && !rng.oneIn(3))) {
      p.manageStock = true;
      // Runs from -5 to 54, so zero and negative stock occur too; both are "outofstock".
      p.stockQuantity = rng.below(60) - 5;
      p.stockStatus = *p.stockQuantity > 0 ? "instock" : "outofstock";
    } else {
      p.stockStatus = rng.oneIn(10) ? "outofstock" : rng.oneIn(20) ? "onbackorder" : "instock";
    }
    p.dateCreatedGmt = nextCreated();
    p.dateModifiedGmt = nextModified();
    // Copied now, because p is moved into the store on the next line and its SKU is needed for the
    // variations.
    const std::string parentSku = p.sku;
    const std::int64_t id = s.addProduct(std::move(p));
    (isVariable ? out.variableIds : out.simpleIds).push_back(id);
    if (!isVariable) continue;

    for (int v = 0; v < shape.variationsPerProduct; ++v) {
      StoreVariation x;
      x.parentId = id;
      // The second variation of "TOL-00007" gets "TOL-00007-2".
      x.sku = parentSku + "-" + std::to_string(v + 1);
      const int cents = 500 + rng.below(9500);
      x.regularPrice = priceText(cents);
      if (rng.oneIn(6)) x.salePrice = priceText(cents * (70 + rng.below(25)) / 100);
      x.attributes.push_back({"Talla", kSizes[static_cast<std::size_t>(v) % std::size(kSizes)]});
      x.attributes.push_back({"Color", rng.oneIn(8) ? "" : rng.pick(kColours)});
      if (rng.oneIn(2)) {
        x.manageStock = true;
        x.stockQuantity = rng.below(30);
        x.stockStatus = *x.stockQuantity > 0 ? "instock" : "outofstock";
      }
      if (rng.oneIn(6)) x.taxClass = "reduced-rate";
      x.hasImage = rng.oneIn(3);
      if (rng.oneIn(2)) x.metaData.push_back({"_alg_ean", "84" + digits(rng, 11)});
      x.dateCreatedGmt = nextCreated();
      x.dateModifiedGmt = nextModified();
      out.variationIds.push_back(s.addVariation(std::move(x)));
    }
  }

  for (int i = 0; i < shape.customers; ++i) {
    StoreCustomer c;
    const std::string first = rng.pick(kFirstNames), last = rng.pick(kLastNames);
    c.email = "cliente" + std::to_string(i + 1) + "@example.test";
    c.firstName = first;
    c.lastName = last;
    if (rng.oneIn(6)) c.firstName.clear();  // only the billing address has it
    // Goes by the customer's number and not by a draw: 10, 20, 30 and so on.
    if ((i + 1) % 10 == 0) c.role = "subscriber";
    c.billing.firstName = first;
    c.billing.lastName = last;
    c.billing.address1 = "Calle Mayor " + std::to_string(1 + rng.below(90));
    c.billing.city = rng.pick(kCities);
    c.billing.postcode = "50" + digits(rng, 3);
    c.billing.country = "ES";
    c.billing.email = c.email;
    c.billing.phone = rng.oneIn(5) ? "" : "6" + digits(rng, 8);
    c.dateCreatedGmt = nextCreated();
    c.dateModifiedGmt = nextModified();
    out.customerIds.push_back(s.addCustomer(std::move(c)));
  }

  if (shape.loyalty) {
    s.loyaltyPresent = true;
    s.rules = LoyaltyRules{1, 100, "yes", 365};
    // Only every third customer, starting with the first, gets points; the others have no entry in
    // balances.
    for (std::size_t i = 0; i < out.customerIds.size(); i += 3) {
      const std::int64_t id = out.customerIds[i];
      std::int64_t balance = 0;
      const int entries = 1 + rng.below(3);
      for (int e = 0; e < entries; ++e) {
        LoyaltyLogEntry entry;
        entry.points = 10 + rng.below(200);
        entry.type = "earned";
        entry.description = "Pedido web";
        // Entries fall 30, 20 and 10 days before `from`, which keeps the log in its order of
        // oldest first.
        entry.dateCreatedGmt = formatDate(from - 86400LL * (30 - 10 * e));
        balance += entry.points;
        s.addLog(id, std::move(entry));
      }
      // The balance is the sum of the entries just logged, so it agrees with the customer's
      // history.
      s.balances[id] = balance;
    }
  }

  // Orders need a customer, so without any customers none are made, whatever webOrders says.
  for (int i = 0; i < shape.webOrders && !out.customerIds.empty(); ++i) {
    StoreOrder o;
    o.customerId = out.customerIds[static_cast<std::size_t>(rng.below(static_cast<int>(out.customerIds.size())))];
    o.status = rng.oneIn(4) ? "processing" : "completed";
    o.total = priceText(500 + rng.below(20000));
    // priceText leaves whole amounts without decimals, but an order total always has two: "12"
    // becomes "12.00".
    if (o.total.find('.') == std::string::npos) o.total += ".00";
    o.paymentMethod = "bacs";
    o.paymentMethodTitle = "Transferencia bancaria";
    // Some minute within the 90 days up to `from`. Unlike the modified dates above, these are
    // drawn freely and two orders can share one.
    o.dateCreatedGmt = formatDate(from - 60LL * rng.below(60 * 24 * 90));
    out.orderIds.push_back(s.addOrder(std::move(o)));
  }
  return out;
}

}  // namespace tolvan::testing
