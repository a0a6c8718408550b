/*
 * Fills an existing SQLite database with categories, products and past orders, and returns samples
 * of what it wrote. The data runs one way: category ids feed the products, and each simple product
 * or variation written is kept in memory so that order lines can copy its name, SKU, price and tax
 * rate. One generator is shared by the helpers and lambdas, so an added, dropped or moved draw
 * changes the data after it. Rows go through one reusable prepared insert per table, with values
 * bound in the order of the SQL placeholders. All the writes sit in one transaction, which is
 * rolled back if an exception leaves the function before the commit.
 */
#include "tests/support/catalogue_seed.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "tests/support/seeded_rng.h"

namespace tolvan::testing {
namespace {

const std::vector<std::string> kNouns = {
    "Camiseta", "Pantalón", "Sudadera", "Chaqueta", "Zapatilla", "Calcetines", "Gorra", "Bufanda",
    "Mochila", "Cartera", "Taza", "Vaso", "Plato", "Cuchara", "Sartén", "Olla",
    "Café", "Té", "Chocolate", "Galletas", "Aceite", "Vinagre", "Arroz", "Pasta",
    "Queso", "Yogur", "Leche", "Mantequilla", "Miel", "Mermelada", "Harina", "Azúcar",
    "Cuaderno", "Bolígrafo", "Lápiz", "Agenda", "Vela", "Jabón", "Champú", "Toalla",
    "Cojín", "Manta", "Lámpara", "Maceta", "Cesta", "Botella", "Termo", "Paraguas"};
const std::vector<std::string> kAdjectives = {
    "básica", "clásico", "orgánico", "artesano", "natural", "premium", "ligero", "suave",
    "térmico", "rústico", "moderno", "vintage", "deportivo", "infantil", "ecológico", "integral",
    "tostado", "molido", "fresco", "curado", "extra", "reciclado", "floral", "liso",
    "rayas", "cuadros", "mini", "grande", "doble", "original"};
const std::vector<std::string> kBrands = {
    "Quenmar", "Alba", "Brisa", "Cierzo", "Duna", "Estela", "Faro", "Garbo", "Hierro", "Iris",
    "Jara", "Lince", "Marea", "Nácar", "Olivo", "Pino", "Roble", "Sauce", "Tierra", "Vega"};
const std::vector<std::string> kSizes = {"", "", "", "250 g", "500 g", "1 kg", "1 L", "75 cl", "Pack 2", "Pack 6"};
// A product's variations take consecutive entries from a random start. With 16 entries and at most
// 6 variations, no option repeats within one product.
const std::vector<std::string> kOptions = {"S",    "M",     "L",    "XL",     "Rojo",  "Azul",   "Negro",  "Blanco",
                                           "Gris", "Verde", "38",   "40",     "42",    "44",     "Mini",   "Maxi"};
const std::vector<std::string> kCategoryWords = {
    "Ropa", "Calzado", "Accesorios", "Cocina", "Despensa", "Bebidas", "Lácteos", "Papelería", "Hogar", "Baño",
    "Jardín", "Regalos", "Infantil", "Deporte", "Ofertas", "Novedades", "Temporada", "Ecológico", "Dulces", "Viaje"};

// Owns the connection and the statements prepared on it, so callers never finalise or close
// anything themselves. An exception thrown while seeding unwinds through the destructor, which
// undoes the open transaction.
struct Database {
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> statements;
  ~Database() {
    // Statements go first: sqlite3_close refuses with SQLITE_BUSY, and leaves the connection open,
    // while a prepared statement still exists.
    for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
    // A failed open usually still yields a handle, which has to be closed as well; it is null only
    // when SQLite could not allocate one.
    if (db != nullptr) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);  // no-op once committed
      sqlite3_close(db);
    }
  }
  // Must be called before any other call on this connection, since sqlite3_errmsg describes the
  // most recent one. The text is copied into the exception before unwinding closes the handle.
  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("seedCatalogue: ") + what + ": " + sqlite3_errmsg(db));
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(sql);
    // Recorded only after a successful prepare, so the destructor never meets a statement that was
    // not built.
    statements.push_back(s);
    return s;
  }
};

// Binds positional values and runs an insert once.
class Insert {
 public:
  // The statement is prepared once and reused for each row. It belongs to the Database, which must
  // therefore outlive this object.
  Insert(Database& database, const char* sql) : database_(database), stmt_(database.prepare(sql)) {}
  Insert& text(const std::string& v) {
    // SQLite numbers parameters from 1, hence the increment before use. SQLITE_TRANSIENT makes
    // SQLite copy the bytes: callers pass temporaries, such as the image URL, that are gone by the
    // time run() steps the statement.
    sqlite3_bind_text(stmt_, ++index_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // An absent value still takes up a position, as NULL, so the values bound after it stay aligned
  // with their columns.
  Insert& text(const std::optional<std::string>& v) { return v ? text(*v) : null(); }
  Insert& integer(std::int64_t v) {
    sqlite3_bind_int64(stmt_, ++index_, v);
    return *this;
  }
  Insert& real(double v) {
    sqlite3_bind_double(stmt_, ++index_, v);
    return *this;
  }
  Insert& real(std::optional<double> v) { return v ? real(*v) : null(); }
  Insert& null() {
    sqlite3_bind_null(stmt_, ++index_);
    return *this;
  }
  void run() {
    if (sqlite3_step(stmt_) != SQLITE_DONE) database_.fail("insert");
    // A stepped statement must be reset before it accepts new bindings. The reset alone keeps the
    // old values, so they are cleared too; otherwise a position left unbound would repeat the
    // previous row's value.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    index_ = 0;
  }

 private:
  Database& database_;
  sqlite3_stmt* stmt_;
  int index_ = 0;
};

// Rounds to two decimals, halves away from zero. Applied after each price calculation so that
// binary fractions do not pile up in the sums.
double cents(double x) { return std::round(x * 100) / 100; }

std::string money(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return buf;
}

// A 13-digit code with a valid EAN check digit, unique per number.
std::string ean13(std::int64_t number) {
  char digits[16];
  // The remainder keeps the number within ten digits, so prefix and number always fill exactly
  // twelve characters. Uniqueness therefore holds for numbers below 10,000,000,000.
  std::snprintf(digits, sizeof digits, "84%010lld", static_cast<long long>(number % 10'000'000'000LL));
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (digits[i] - '0') * (i % 2 == 0 ? 1 : 3);
  // The outer remainder turns a 10 into 0 when the sum is already a multiple of ten. For number
  // 100 the digits are 840000000100, the sum is 8 + 4*3 + 1*3 = 23, and the check digit is 7.
  digits[12] = static_cast<char>('0' + (10 - sum % 10) % 10);
  digits[13] = '\0';
  return digits;
}

std::string isoTime(std::int64_t secondsSinceStart) {
  // Starts on 2024-01-01T08:00:00Z; days past the month's end roll into a
  // simple 28-day month, which is all an order history needs.
  const std::int64_t day = secondsSinceStart / 86400, rest = secondsSinceStart % 86400;
  // Day 0 is 1 January, day 28 is 1 February, and day 336 (12 months of 28 days) is 1 January
  // 2025.
  const int month = static_cast<int>(day / 28 % 12) + 1, year = 2024 + static_cast<int>(day / (28 * 12));
  const int dom = static_cast<int>(day % 28) + 1;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", year, month, dom,
                static_cast<int>(8 + rest / 3600 % 12), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

// Shaped like a version 4 UUID: the third group starts with a fixed 4, and 0x8000 over 14 random
// bits makes the fourth start with 8, 9, a or b. Each id uses two draws.
std::string uuidLike(SeededRng& rng) {
  const std::uint64_t a = rng.next(), b = rng.next();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-%04llx-%012llx", static_cast<unsigned long long>(a >> 32),
                static_cast<unsigned long long>((a >> 16) & 0xffff), static_cast<unsigned long long>(a & 0xfff),
                static_cast<unsigned long long>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffull));
  return buf;
}

// In the C locale the bytes of an accented UTF-8 letter are not alphabetic, so "Café" is rejected
// as a whole while "Taza" passes.
bool isAsciiWord(const std::string& w) {
  return w.size() >= 3 && std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
}

std::string lower(std::string s) {
  // Works byte by byte: in the C locale "Lácteos" becomes "lácteos", the accented bytes passing
  // through unchanged. The cast matters because tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Up to `limit` items picked evenly across the list, in list order.
template <class T>
std::vector<T> spreadSample(const std::vector<T>& items, std::size_t limit) {
  if (items.size() <= limit) return items;
  std::vector<T> out;
  out.reserve(limit);
  // Multiplying before dividing spreads the picks: 2,500 items with a limit of 1,000 give indexes
  // 0, 2, 5, 7 and so on up to 2497. No index repeats, as the list is longer than the limit here.
  for (std::size_t i = 0; i < limit; ++i) out.push_back(items[i * items.size() / limit]);
  return out;
}

// What an order line copies from a product. Simple products and variations get an entry; variable
// parents do not, so they never appear on an order.
struct Sellable {
  std::int64_t id;
  std::string name;
  std::optional<std::string> sku;
  double price;
  std::optional<double> taxRate;
};

}  // namespace

SeededCatalogue seedCatalogue(const std::filesystem::path& dbFile, const CatalogueShape& shape) {
  Database d;
  // Without SQLITE_OPEN_CREATE a missing file is an error rather than a new, empty database.
  if (sqlite3_open_v2(dbFile.c_str(), &d.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    d.fail(("cannot open " + dbFile.string()).c_str());
  }
  sqlite3_busy_timeout(d.db, 5000);
  // The triggers that keep the units sold make every insert keep a statement
  // journal; in one long transaction it would go to a temporary file, a write
  // per page touched. Memory is plenty for a seed.
  d.exec("PRAGMA temp_store = MEMORY");
  // Takes the write lock at once, so a competing writer is met here, within the busy timeout, and
  // not halfway through the inserts.
  d.exec("BEGIN IMMEDIATE");

  SeededRng rng(shape.seed);
  SeededCatalogue out;

  // Categories.
  Insert category(d, "INSERT INTO categories (id, name, parent_id, slug, description) VALUES (?, ?, ?, ?, '')");
  // 50 categories give 5 top-level ones; fewer than ten still give one, so there is always a
  // parent to draw from.
  const int topLevel = std::max(1, shape.categories / 10);
  for (int i = 0; i < shape.categories; ++i) {
    const bool madeAtTill = i >= shape.categories - 2 && shape.categories > 2;
    const std::int64_t id = madeAtTill ? -(1'717'000'000'000LL + i) : 15 + i;
    std::string name = kCategoryWords[static_cast<std::size_t>(i) % kCategoryWords.size()];
    // Words are reused with a number once the list runs out: with 20 words, index 20 is "Ropa 2"
    // and index 40 is "Ropa 3".
    if (i >= static_cast<int>(kCategoryWords.size())) name += " " + std::to_string(i / kCategoryWords.size() + 1);
    category.integer(id).text(name);
    if (i < topLevel || out.categoryIds.empty()) {
      category.null();
    } else {
      // Parents come only from the first topLevel ids, which are already inserted, so the tree is
      // two levels deep and cannot contain a cycle.
      category.integer(out.categoryIds[static_cast<std::size_t>(rng.below(topLevel))]);
    }
    category.text(lower(name)).run();
    out.categoryIds.push_back(id);
  }

  // Products and their variations.
  Insert product(d,
                 "INSERT INTO products (id, parent_id, type, sku, barcode, name, price, stock_quantity, manage_stock, "
                 "image_url, category_ids, status, updated_at, on_sale, featured, tax_rate, stock_status, "
                 "regular_price, sale_price, short_description) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'publish', '2024-05-01T10:00:00', ?, ?, ?, ?, ?, '', '')");
  std::vector<Sellable> sellable;
  std::vector<std::string> skus, barcodes, variableSkus;
  // One counter serves products and variations alike, so ids never clash and a parent's variations
  // directly follow it.
  std::int64_t nextId = 100;
  int nextSku = 1;

  // The thresholds are cumulative: a uniform draw gives 21 % in 60 of 100 cases, 10 % in 25, 4 %
  // in 10, zero in 3 and no rate in 2. Zero and no rate are stored differently, as 0 and NULL.
  auto taxRate = [&rng]() -> std::optional<double> {
    const double u = rng.unit();
    if (u < 0.60) return 21.0;
    if (u < 0.85) return 10.0;
    if (u < 0.95) return 4.0;
    if (u < 0.98) return 0.0;
    return std::nullopt;
  };
  // No value means stock is not tracked. Tracked products are at zero in one case of five and
  // otherwise hold 1 to 200 units.
  auto stock = [&rng]() -> std::optional<double> {
    if (rng.chance(0.3)) return std::nullopt;
    return static_cast<double>(rng.below(5) == 0 ? 0 : rng.below(200) + 1);
  };
  auto categoryArray = [&]() -> std::optional<std::string> {
    if (out.categoryIds.empty() || rng.chance(0.01)) return std::nullopt;
    if (rng.chance(0.02)) return std::string("[]");
    std::string json = "[";
    const int n = 1 + rng.below(3);
    std::int64_t first = 0;
    for (int k = 0; k < n; ++k) {
      const std::int64_t id = rng.pick(out.categoryIds);
      if (k == 0) first = id;
      if (k > 0) json += ',';
      json += std::to_string(id);
    }
    if (rng.chance(0.02)) {  // the store now and then lists one twice
      json += ',';
      json += std::to_string(first);
    }
    json += ']';
    return json;
  };
  // Binds the 16 placeholders of the product insert strictly in column order; a column added to
  // the SQL needs its value at the same place here. It also draws once for the image, so each call
  // moves the generator on.
  auto writeRow = [&](std::int64_t id, std::optional<std::int64_t> parent, const char* type,
                      const std::optional<std::string>& sku, const std::optional<std::string>& barcode,
                      const std::string& name, double price, std::optional<double> qty,
                      const std::optional<std::string>& categories, bool onSale, bool featured,
                      std::optional<double> tax) {
    product.integer(id);
    if (parent) {
      product.integer(*parent);
    } else {
      product.null();
    }
    // The explicit std::string is needed because a plain char pointer would convert equally well
    // to both text overloads. A missing quantity stores NULL and turns manage_stock off.
    product.text(std::string(type)).text(sku).text(barcode).text(name).real(price).real(qty).integer(qty ? 1 : 0);
    if (rng.chance(0.8)) {
      product.text("https://tienda.example/wp-content/uploads/2024/05/p" + std::to_string(id) + ".jpg");
    } else {
      product.null();
    }
    product.text(categories).integer(onSale ? 1 : 0).integer(featured ? 1 : 0).real(tax);
    // Untracked stock counts as in stock; only a known quantity of zero or less is out of stock.
    product.text(std::string(qty && *qty <= 0 ? "outofstock" : "instock")).text(money(price)).run();
  };

  for (int i = 0; i < shape.products; ++i) {
    std::string name = rng.pick(kNouns) + " " + rng.pick(kAdjectives) + " " + rng.pick(kBrands);
    const std::string& size = rng.pick(kSizes);
    if (!size.empty()) name += " " + size;
    const std::int64_t id = nextId++;
    const bool variable = rng.chance(0.2);
    const bool onSale = rng.chance(0.08), featured = rng.chance(0.04);
    const std::optional<std::string> categories = categoryArray();
    const std::optional<double> tax = taxRate();
    const double basePrice = cents(0.5 + rng.unit() * 120);
    char skuText[24];
    std::snprintf(skuText, sizeof skuText, "TV-%06d", nextSku++);

    if (!variable) {
      std::optional<std::string> sku;
      // The number is used up even when the product goes without a SKU, so the stored SKUs can
      // have gaps.
      if (!rng.chance(0.05)) sku = skuText;
      std::optional<std::string> barcode;
      if (rng.chance(0.7)) barcode = ean13(id);
      writeRow(id, std::nullopt, "simple", sku, barcode, name, basePrice, stock(), categories, onSale, featured, tax);
      sellable.push_back({id, name, sku, basePrice, tax});
      if (sku) skus.push_back(*sku);
      if (barcode) barcodes.push_back(*barcode);
      ++out.simpleProducts;
      continue;
    }

    // The parent row has no quantity or barcode and is not added to sellable; its variations carry
    // those and are what gets sold.
    writeRow(id, std::nullopt, "variable", std::string(skuText), std::nullopt, name, basePrice, std::nullopt,
             categories, onSale, featured, tax);
    variableSkus.push_back(skuText);
    ++out.variableProducts;
    const int count = 2 + rng.below(5);
    const int firstOption = rng.below(static_cast<int>(kOptions.size()));
    for (int k = 0; k < count; ++k) {
      const std::int64_t vid = nextId++;
      // Wraps at the end of the list: a start at index 14 gives Mini, Maxi, S, M.
      const std::string vname = name + " - " + kOptions[static_cast<std::size_t>(firstOption + k) % kOptions.size()];
      const std::string vsku = std::string(skuText) + "-" + std::to_string(k + 1);
      std::optional<std::string> barcode;
      if (rng.chance(0.8)) barcode = ean13(vid);
      // Each further variation costs 2.00 more than the one before; the first costs the same as
      // the parent, so a base of 10.00 gives 10.00, 12.00, 14.00.
      const double price = cents(basePrice + 2.0 * k);
      writeRow(vid, id, "variation", vsku, barcode, vname, price, stock(), std::nullopt, onSale, false, tax);
      sellable.push_back({vid, vname, vsku, price, tax});
      skus.push_back(vsku);
      if (barcode) barcodes.push_back(*barcode);
      ++out.variations;
    }
  }

  // The order history: most units go to a few popular products.
  Insert order(d,
               "INSERT INTO orders (id, subtotal, tax_total, total, payment_method, amount_tendered, change_due, "
               "status, sync_status, created_at, ticket_number) VALUES (?, ?, ?, ?, ?, ?, ?, 'completed', 'synced', ?, ?)");
  Insert line(d,
              "INSERT INTO order_items (order_id, product_id, name, sku, qty, unit_price, line_total, tax_rate, "
              "list_price) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  const std::int64_t goneId = nextId + 1000;  // ids past the catalogue: products since removed
  int linesLeft = shape.orderLines;
  std::int64_t clock = 0;
  while (linesLeft > 0) {
    // Capped by what is left, so the last order does not overshoot the requested number of lines;
    // at least one is taken each time, so the loop ends.
    const int n = std::min(linesLeft, 1 + rng.below(5));
    linesLeft -= n;
    clock += 60 + rng.below(3600);
    const std::string orderId = uuidLike(rng);

    struct Line {
      std::int64_t productId;
      std::string name;
      std::optional<std::string> sku;
      double qty, price;
      std::optional<double> tax;
    };
    // Lines are held back because the order row, written first, needs totals that are known only
    // once all of them are drawn.
    std::vector<Line> lines;
    double total = 0, taxTotal = 0;
    for (int k = 0; k < n; ++k) {
      Line l;
      const double u = rng.unit();
      l.qty = rng.chance(0.05) ? cents(0.25 + rng.unit() * 2) : 1 + rng.below(3);
      // The empty check sends every line to the custom branch when there are no products;
      // otherwise size() - 1 below would wrap around.
      if (u < 0.03 || sellable.empty()) {
        l.productId = -(1'000 + rng.below(1'000'000));
        l.name = "Artículo varios";
        l.price = cents(1 + rng.unit() * 30);
        l.tax = 21.0;
      } else if (u < 0.04) {
        l.productId = goneId + rng.below(1000);
        l.name = "Producto retirado";
        l.price = cents(1 + rng.unit() * 30);
        l.tax = 21.0;
      } else {
        // u^3 packs most picks into the first part of the list.
        const double skew = rng.unit();
        // With 1,000 entries a draw of 0.5 gives index 125, so half the picks land in the first
        // eighth. The min on the next line guards against rounding up to the list's size.
        const auto index = static_cast<std::size_t>(skew * skew * skew * static_cast<double>(sellable.size()));
        const Sellable& s = sellable[std::min(index, sellable.size() - 1)];
        l.productId = s.id;
        l.name = s.name;
        l.sku = s.sku;
        l.price = s.price;
        l.tax = s.taxRate;
      }
      const double lineTotal = cents(l.qty * l.price);
      total += lineTotal;
      // Prices include tax, so the tax is taken out of the line total: 12.10 at 21 % holds 2.10. A
      // line without a rate is counted at 21 % here but still stored with NULL.
      taxTotal += cents(lineTotal - lineTotal / (1 + l.tax.value_or(21.0) / 100));
      lines.push_back(std::move(l));
    }
    total = cents(total);
    taxTotal = cents(taxTotal);
    const bool cash = rng.chance(0.5);
    // The subtotal is what remains after tax rather than a sum of its own, so subtotal and tax add
    // up to the total to the cent.
    order.text(orderId).real(cents(total - taxTotal)).real(taxTotal).real(total).text(std::string(cash ? "cash" : "card"));
    if (cash) {
      // Cash is rounded up to the next multiple of five: 12.10 is paid with 15, leaving 2.90
      // change, and exactly 15 leaves none.
      const double tendered = std::ceil(total / 5) * 5;
      order.real(tendered).real(cents(tendered - total));
    } else {
      order.null().null();
    }
    order.text(isoTime(clock)).integer(out.orders + 1).run();
    ++out.orders;
    for (const Line& l : lines) {
      line.text(orderId).integer(l.productId).text(l.name).text(l.sku).real(l.qty).real(l.price);
      // The same expression as in the totals above, so the stored line totals add up to the
      // order's total. The list price equals the unit price: no line is discounted.
      line.real(cents(l.qty * l.price)).real(l.tax).real(l.price).run();
    }
  }

  d.exec("COMMIT");

  out.skus = spreadSample(skus, 1000);
  out.barcodes = spreadSample(barcodes, 1000);
  out.variableSkus = spreadSample(variableSkus, 1000);
  std::vector<std::string> words;
  for (const auto* list : {&kNouns, &kAdjectives, &kBrands}) {
    for (const std::string& w : *list) {
      // Words with accents are dropped whole instead of being stripped to plain letters.
      if (isAsciiWord(w)) words.push_back(lower(w));
    }
  }
  out.searchWords = std::move(words);
  return out;
}

}  // namespace tolvan::testing
