/*
 * Runs the pull against a fake store that answers the client's requests and a local database whose
 * rows are then read back. A test seeds the store through the builders below, pulls through a
 * `StoreLink`, and checks three things: the returned counts, the table rows, and the requests the
 * store recorded. Tests of a second pull change the store or `last_sync_at` in between and clear
 * the recorded requests where they count them, so that only the second run is measured. Faults
 * added to the store and a trigger in the database stand for broken answers and refused writes.
 * The last tests call `selectProducts` and `productBarcode` directly, the first of them through a
 * wrapper that records the statements.
 */
#include "ui/sync/pull.h"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/sync/pull_test_fixture.h"

namespace tolvan::ui {
namespace {

using pulltest::StoreLink;
using testing::StoreAttribute;
using testing::StoreCategory;
using testing::StoreCustomer;
using testing::StoreFault;
using testing::StoreMeta;
using testing::StoreProduct;
using testing::StoreTaxRate;
using testing::StoreVariation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Earlier than the watermarks the tests set (June and August 2024), so a record with this
// modification date counts as unchanged in an incremental pull.
constexpr const char* kSeeded = "2024-01-01T00:00:00";

// Two rates, 21 for the standard class and 10 for the reduced one, both far enough from 0 and from
// each other that a row's stored rate shows which rule chose it. They give the signature
// "reduced-rate:10,standard:21", which later tests compare as text, so a change of rate here must
// be carried over there.
void taxesOn(testing::FakeStore& store) {
  store.setSetting("general", "woocommerce_calc_taxes", "yes");
  store.setSetting("tax", "woocommerce_prices_include_tax", "yes");
  StoreTaxRate standard;
  standard.taxClass = "standard";
  standard.rate = "21.0000";
  store.addTaxRate(standard);
  StoreTaxRate reduced;
  reduced.taxClass = "reduced-rate";
  reduced.rate = "10.0000";
  reduced.order = 1;
  store.addTaxRate(reduced);
}

// A plain published product unless the test changes it. It has no image, so image downloads happen
// only for the products a test gives one.
StoreProduct product(std::int64_t id, std::string name, std::string type = "simple") {
  StoreProduct p;
  p.id = id;
  p.name = std::move(name);
  p.type = std::move(type);
  p.regularPrice = "5.00";
  p.hasImage = false;
  p.dateCreatedGmt = kSeeded;
  p.dateModifiedGmt = kSeeded;
  return p;
}

// Carries no name, because the pull builds it from the parent's name and the options in
// `attributes`, in their order. The parent must be added to the store under the same id as
// `parent`.
StoreVariation variation(std::int64_t id, std::int64_t parent, std::vector<StoreAttribute> attributes) {
  StoreVariation v;
  v.id = id;
  v.parentId = parent;
  v.attributes = std::move(attributes);
  v.regularPrice = "20.00";
  v.dateCreatedGmt = kSeeded;
  v.dateModifiedGmt = kSeeded;
  return v;
}

// A small shop that shows every rule of the product row:
//   100 variable "Shirt" (reduced rate, image, two categories) with variations
//       101 (M / Red, class "parent", no image), 102 (no options, standard class,
//       an image of its own), 103 (class "parent", no tax);
//   200 grouped and 201 external (both stored as simple);
//   300 a simple product with HTML in its name, shipping-only tax, a barcode meta.
void seedShop(testing::FakeStore& store) {
  taxesOn(store);
  StoreCategory clothes;
  clothes.id = 10;
  clothes.name = "Ropa";
  store.addCategory(clothes);
  StoreCategory shirts;
  shirts.id = 11;
  shirts.name = "Camisetas";
  shirts.parent = 10;
  shirts.description = "Todas";
  store.addCategory(shirts);

  StoreProduct shirt = product(100, "Shirt", "variable");
  shirt.taxClass = "reduced-rate";
  shirt.hasImage = true;
  shirt.sku = "SH";
  shirt.categoryIds = {10, 11};
  store.addProduct(shirt);
  StoreVariation mRed = variation(101, 100, {{"Talla", "M"}, {"Color", "Red"}});
  mRed.sku = "SH-M-R";
  mRed.metaData = {StoreMeta{"_global_unique_id", "8400000000101"}};
  store.addVariation(mRed);
  // Both options are empty texts, so nothing is left to join and the stored name is the parent's
  // "Shirt" alone, without a dash.
  StoreVariation plain = variation(102, 100, {{"Talla", ""}, {"Color", ""}});
  // An empty class means the standard one, not the parent's: the rate becomes 21 where its sibling
  // 101 takes the shirt's 10.
  plain.taxClass = "";
  plain.hasImage = true;
  store.addVariation(plain);
  StoreVariation untaxed = variation(103, 100, {{"Talla", "L"}});
  // The tax status is decided before the class, so this variation gets 0 although its parent's
  // rate is 10.
  untaxed.taxStatus = "none";
  store.addVariation(untaxed);

  StoreProduct pack = product(200, "Pack", "grouped");
  pack.hasImage = true;
  store.addProduct(pack);
  store.addProduct(product(201, "Link", "external"));

  StoreProduct cafe = product(300, "<b>Caf&eacute;</b> & \"T\u00e9\" <script>x</script>");
  cafe.taxStatus = "shipping";
  cafe.regularPrice = "2.50";
  // Lower than the regular 2.50, so the product is on sale: the row's `price` is 2 and `on_sale`
  // is 1, while both texts are kept as sent.
  cafe.salePrice = "2.00";
  cafe.manageStock = true;
  cafe.stockQuantity = 7;
  cafe.featured = true;
  cafe.description = "<p>Long</p>";
  cafe.hasImage = true;
  // `_barcode` comes before `_alg_ean` in the search order but is empty, so the search has to go
  // on to the second entry instead of stopping at the first known key.
  cafe.metaData = {StoreMeta{"_barcode", ""}, StoreMeta{"_alg_ean", "8412345678905"}};
  store.addProduct(cafe);

  StoreCustomer ana;
  ana.id = 500;
  ana.email = "ana@example.com";
  ana.lastName = "Ruiz";
  ana.billing.firstName = "Ana";
  ana.billing.lastName = "Billing";
  ana.billing.phone = "600111222";
  ana.dateCreatedGmt = kSeeded;
  ana.dateModifiedGmt = kSeeded;
  store.addCustomer(ana);
  StoreCustomer sub;
  sub.id = 501;
  sub.email = "sub@example.com";
  sub.firstName = "Sub";
  // WooCommerce lists only the role "customer" unless asked otherwise, so this record reaches the
  // till only while the pull asks for "all".
  sub.role = "subscriber";
  sub.dateCreatedGmt = kSeeded;
  store.addCustomer(sub);
}

// Gives a null value when no row has the id. A column read straight from the result is then null
// as well, so an expected null does not by itself show that the row exists.
Json row(StoreLink& link, std::int64_t id) {
  Json rows = link.rows("SELECT * FROM products WHERE id = " + std::to_string(id));
  return rows.empty() ? Json() : rows[0];
}

// Keeps the order of the rows, so a query that may give several needs an ORDER BY before its ids
// are compared with a list.
std::vector<std::int64_t> ids(const Json& rows) {
  std::vector<std::int64_t> out;
  for (const Json& r : rows) out.push_back(r["id"].get<std::int64_t>());
  return out;
}

TEST(PullCatalogue, AFullPullWritesProductsAndVariationsAsTheStoreSendsThem) {
  StoreLink link;
  seedShop(link.store);
  // A variable product the store no longer lists stays, and a full pull still asks for its variations.
  link.exec("INSERT INTO products (id, type, name) VALUES (900, 'variable', 'Gone')");
  const PullResult result = link.pull();
  // Four products read (100, 200, 201 and 300), three variations, two categories and two
  // customers. Row 900 is not counted, since the store did not list it. The comparison covers
  // `errors` too, which must be empty.
  EXPECT_EQ(result, (PullResult{4, 3, 2, 2}));
  EXPECT_EQ(link.store.requestsTo("GET", link.store.wcPath("products/900/variations")).size(), 1u);
  EXPECT_EQ(row(link, 900)["name"], "Gone");

  const std::string shirtImage = link.server.baseUrl() + "/images/100.jpg";
  const Json shirt = row(link, 100);
  EXPECT_EQ(shirt["type"], "variable");
  EXPECT_EQ(shirt["parent_id"], nullptr);
  EXPECT_EQ(shirt["category_ids"], "[10,11]");
  EXPECT_EQ(shirt["image_url"], shirtImage);
  EXPECT_EQ(shirt["tax_rate"], 10);
  EXPECT_EQ(shirt["barcode"], "SH");  // no barcode meta: the SKU

  // `barcode` is a Json so that it can expect null: 102 and 103 have neither a barcode meta nor a
  // SKU, and the parent's "SH" is not handed down to them.
  struct Expected {
    std::int64_t id;
    const char* name;
    std::string image;
    Json taxRate;
    Json barcode;
  } variations[] = {
      {101, "Shirt \u2014 M / Red", shirtImage, 10, "8400000000101"},  // the parent's image and rate
      {102, "Shirt", link.server.baseUrl() + "/images/102.jpg", 21, nullptr},
      {103, "Shirt \u2014 L", shirtImage, 0, nullptr},
  };
  for (const Expected& e : variations) {
    SCOPED_TRACE(e.id);
    const Json v = row(link, e.id);
    EXPECT_EQ(v["type"], "variation");
    EXPECT_EQ(v["parent_id"], 100);
    EXPECT_EQ(v["name"], e.name);
    EXPECT_EQ(v["image_url"], e.image);
    EXPECT_EQ(v["tax_rate"], e.taxRate);
    EXPECT_EQ(v["category_ids"], nullptr);
    // The current price is stored as a number, the regular and sale prices as the store's texts;
    // hence 20 here and "20.00" below.
    EXPECT_EQ(v["price"], 20);
    EXPECT_EQ(v["regular_price"], "20.00");
    EXPECT_EQ(v["sale_price"], "");
    EXPECT_EQ(v["barcode"], e.barcode);
  }
  // A missing SKU is stored as null, unlike a missing sale price, which is stored as an empty
  // text.
  EXPECT_EQ(row(link, 102)["sku"], nullptr);

  EXPECT_EQ(row(link, 200)["type"], "simple");
  EXPECT_EQ(row(link, 201)["type"], "simple");
  EXPECT_EQ(row(link, 201)["image_url"], nullptr);

  const Json cafe = row(link, 300);
  // Store text is data: kept exactly as sent, markup and entities included.
  EXPECT_EQ(cafe["name"], "<b>Caf&eacute;</b> & \"T\u00e9\" <script>x</script>");
  EXPECT_EQ(cafe["barcode"], "8412345678905");
  EXPECT_EQ(cafe["sku"], nullptr);
  EXPECT_EQ(cafe["tax_rate"], 0);
  EXPECT_EQ(cafe["price"], 2);
  EXPECT_EQ(cafe["regular_price"], "2.50");
  EXPECT_EQ(cafe["sale_price"], "2.00");
  EXPECT_EQ(cafe["on_sale"], 1);
  EXPECT_EQ(cafe["featured"], 1);
  EXPECT_EQ(cafe["manage_stock"], 1);
  EXPECT_EQ(cafe["stock_quantity"], 7);
  EXPECT_EQ(cafe["stock_status"], "instock");
  EXPECT_EQ(cafe["status"], "publish");
  // A product without categories stores an empty list, where a variation stores null.
  EXPECT_EQ(cafe["category_ids"], "[]");
  // The store sent no short description, so the long one takes its place.
  EXPECT_EQ(cafe["short_description"], "<p>Long</p>");
  EXPECT_EQ(cafe["updated_at"], "2024-01-01T00:00:00");

  // A full pull sends no dates.
  for (const auto& r : link.store.requestsTo("GET", link.store.wcPath("products"))) {
    EXPECT_EQ(r.param("modified_after"), std::nullopt);
    EXPECT_EQ(r.param("dates_are_gmt"), std::nullopt);
  }
}

TEST(PullCatalogue, CategoriesAndCustomersAreWrittenWithTheirFallbacks) {
  StoreLink link;
  seedShop(link.store);
  link.pull();

  // "Ropa" has no parent, which is stored as null and not as 0. The whole result is compared as
  // JSON, so an extra or missing category fails as well.
  EXPECT_EQ(link.rows("SELECT id, name, parent_id, slug, description FROM categories ORDER BY id"),
            Json::parse(R"([{"id":10,"name":"Ropa","parent_id":null,"slug":"ropa","description":""},
                            {"id":11,"name":"Camisetas","parent_id":10,"slug":"camisetas","description":"Todas"}])"));

  const Json customers = link.rows("SELECT * FROM customers ORDER BY id");
  ASSERT_EQ(customers.size(), 2u);  // the subscriber too: role "all"
  const Json& ana = customers[0];
  EXPECT_EQ(ana["first_name"], "Ana");  // from billing, the own one being empty
  EXPECT_EQ(ana["last_name"], "Ruiz");  // the own one wins
  EXPECT_EQ(ana["email"], "ana@example.com");
  EXPECT_EQ(ana["phone"], "600111222");
  EXPECT_EQ(ana["loyalty_points"], 0);
  const Json billing = Json::parse(ana["billing_json"].get<std::string>());
  EXPECT_EQ(billing["first_name"], "Ana");
  // Looking for a space is a test of compact form only while Ana's billing values contain none; an
  // address with a space in it would break this check.
  EXPECT_EQ(ana["billing_json"].get<std::string>().find(' '), std::string::npos);  // compact
  EXPECT_EQ(customers[1]["id"], 501);
  EXPECT_EQ(customers[1]["phone"], "");

  const auto requests = link.store.requestsTo("GET", link.store.wcPath("customers"));
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].param("role"), "all");
}

TEST(PullCatalogue, ProductsOfTheWrongShapeAreLeftOutSayingWhichAndWhyAndHeldRowsKeepTheirValues) {
  // The odd page alone, and among so many good records that it is turned into rows off the loop.
  for (const int good : {0, 12}) {
    SCOPED_TRACE(good);
    StoreLink link;
    taxesOn(link.store);
    // Products 5 and 6 are held from an earlier pull.
    for (std::int64_t id : {5, 6}) {
      StoreProduct p;
      p.id = id;
      p.name = "Held " + std::to_string(id);
      p.regularPrice = "3.00";
      link.store.addProduct(p);
    }
    link.pull();
    const Json held5 = row(link, 5);
    const Json held6 = row(link, 6);

    StoreFault odd;
    odd.kind = StoreFault::Kind::Answer;
    odd.method = "GET";
    odd.path = link.store.wcPath("products");
    odd.status = 200;
    // Eight entries: four without a usable id (a text, a bare number, a negative and a fraction),
    // three with one field of the wrong type (5, 6 and 9), and 8, which is valid. That makes seven
    // error lines and one product read, plus the good ones. The list is left open here because the
    // loop below appends to it, and is closed after that.
    odd.body = R"([{"id":"7","name":"text id"}, 3, {"id":-4}, {"id":1.5},
        {"id":5,"name":["Bread"],"price":"1.00"},
        {"id":6,"name":"Six","price":{"amount":"1.00"}},
        {"id":8,"name":"Eight","regular_price":null,"date_modified":null,"image":null,"stock_quantity":null},
        {"id":9,"name":"Nine","on_sale":"true"})";
    std::vector<std::int64_t> written{5, 6, 8};
    for (int i = 0; i < good; ++i) {
      odd.body += R"(, {"id":)" + std::to_string(1000 + i) + R"(,"name":"Good"})";
      written.push_back(1000 + i);
    }
    odd.body += "]";
    // Only the next read of the products gets this body; later ones are answered from the seeded
    // store again.
    odd.times = 1;
    link.store.addFault(odd);

    // An empty watermark is enough for a full pull, although the tax signature has not changed
    // since the first one.
    link.set("last_sync_at", "");
    const PullResult result = link.pull();
    EXPECT_EQ(result.products, 1 + good);
    // The lines follow the order of the entries on the page, with 12 good records behind them as
    // with none. An entry without a valid id cannot be named, so its line gives only the reason.
    EXPECT_THAT(result.errors,
                ElementsAre("Producto omitido: no tiene un id válido.", "Producto omitido: no es un objeto.",
                            "Producto omitido: no tiene un id válido.", "Producto omitido: no tiene un id válido.",
                            "Producto 5 omitido: el campo name es una lista y debería ser un texto.",
                            "Producto 6 omitido: el campo price es un objeto y debería ser un texto con un importe.",
                            "Producto 9 omitido: el campo on_sale es un texto y debería ser un sí/no."));
    EXPECT_EQ(ids(link.rows("SELECT id FROM products ORDER BY id")), written);
    // What the till held stays as it was.
    EXPECT_EQ(row(link, 5), held5);
    EXPECT_EQ(row(link, 6), held6);
    // Nulls are the store's way of saying "none": the row is written.
    const Json p = row(link, 8);
    EXPECT_EQ(p["name"], "Eight");
    EXPECT_EQ(p["regular_price"], "");
    EXPECT_EQ(p["stock_quantity"], nullptr);
  }
}

TEST(PullCatalogue, VariationsOfTheWrongShapeAreLeftOutToo) {
  StoreLink link;
  taxesOn(link.store);
  StoreProduct parent;
  parent.id = 20;
  parent.name = "Shirt";
  parent.type = "variable";
  link.store.addProduct(parent);
  for (std::int64_t id : {21, 22}) {
    StoreVariation v;
    v.id = id;
    v.parentId = 20;
    v.regularPrice = "9.00";
    link.store.addVariation(v);
  }
  StoreFault odd;
  odd.kind = StoreFault::Kind::Answer;
  odd.method = "GET";
  odd.path = link.store.wcPath("products/20/variations");
  odd.status = 200;
  // 21 holds its options as an object where a list belongs and is refused. 22 has no `attributes`
  // at all, which is not a wrong type, so it is written: one refusal does not take its sibling
  // along.
  odd.body = R"([{"id":21,"price":"9.00","attributes":{"Talla":"M"}}, {"id":22,"price":"9.00"}])";
  link.store.addFault(odd);

  const PullResult result = link.pull();
  EXPECT_EQ(result.variations, 1);
  EXPECT_THAT(result.errors,
              ElementsAre("Variación 21 de 20 omitida: el campo attributes es un objeto y debería ser una lista."));
  EXPECT_EQ(ids(link.rows("SELECT id FROM products WHERE type = 'variation'")), std::vector<std::int64_t>{22});
}

TEST(PullCatalogue, LargePagesWriteTheSameRowsAsSmallOnes) {
  testing::StoreCatalogueShape shape;
  shape.simpleProducts = 30;
  shape.variableProducts = 3;
  shape.variationsPerProduct = 12;
  shape.categories = 15;
  shape.customers = 25;
  // Pulls the same generated catalogue into a fresh database with the given page size and returns
  // the three tables, each ordered by id so that the order of writing does not matter.
  auto tables = [&](int pageSize) {
    StoreLink link(pageSize);
    link.store.generateCatalogue(shape);
    link.pull();
    Json out = Json::object();
    out["products"] = link.rows("SELECT * FROM products ORDER BY id");
    // The images' addresses name the store's port, which differs from link to link.
    const std::size_t origin = link.server.baseUrl().size();
    for (Json& r : out["products"]) {
      if (r["image_url"].is_string()) r["image_url"] = r["image_url"].get<std::string>().substr(origin);
    }
    out["categories"] = link.rows("SELECT * FROM categories ORDER BY id");
    out["customers"] = link.rows("SELECT * FROM customers ORDER BY id");
    return out;
  };
  const Json large = tables(100);
  // 30 simple products, 3 variable ones and 3 x 12 variations, 69 rows in one table.
  EXPECT_EQ(large["products"].size(), 30u + 3u + 36u);
  EXPECT_EQ(large["categories"].size(), 15u);
  EXPECT_EQ(large["customers"].size(), 25u);
  // With 4 to a page, the 33 products take 9 pages, each parent's 12 variations 3, the categories
  // 4 and the customers 7, so writes are split and gathered quite differently and must still end
  // in equal rows.
  EXPECT_EQ(tables(4), large);
}

TEST(PullCatalogue, AnIncrementalPullSendsTheWatermarkAsStoredAndReadsOnlyWhatChanged) {
  StoreLink link;
  seedShop(link.store);
  link.pull();
  // The milliseconds and the "Z" matter: the request must carry this text unchanged, so any
  // reformatting on the way would show in the parameter.
  const std::string watermark = "2024-06-01T10:00:00.000Z";
  link.set("last_sync_at", watermark);

  StoreProduct mug = product(400, "Mug");
  mug.hasImage = true;
  mug.dateModifiedGmt = "2024-07-01T00:00:00";
  link.store.addProduct(mug);
  StoreProduct hoodie = product(600, "Hoodie", "variable");
  hoodie.hasImage = true;
  hoodie.dateModifiedGmt = "2024-07-01T00:00:00";
  link.store.addProduct(hoodie);
  StoreVariation hoodieS = variation(601, 600, {{"Talla", "S"}});
  hoodieS.dateModifiedGmt = "2024-07-01T00:00:00";
  link.store.addVariation(hoodieS);
  // The first pull's requests must go, or the exact counts below would include them.
  link.store.clearRecords();

  const PullResult result = link.pull();
  // The mug and the hoodie were modified in July, after the June watermark, and bring one
  // variation. Both categories are read again because products changed, and no customer was.
  EXPECT_EQ(result, (PullResult{2, 1, 2, 0}));

  const auto products = link.store.requestsTo("GET", link.store.wcPath("products"));
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].param("modified_after"), watermark);
  EXPECT_EQ(products[0].param("dates_are_gmt"), "true");
  const auto customers = link.store.requestsTo("GET", link.store.wcPath("customers"));
  ASSERT_EQ(customers.size(), 1u);
  EXPECT_EQ(customers[0].param("role"), "all");
  EXPECT_EQ(customers[0].param("modified_after"), watermark);
  EXPECT_EQ(customers[0].param("dates_are_gmt"), "true");
  // Only the changed parent's variations; the categories because products changed.
  std::vector<std::string> variationReads;
  for (const auto& r : link.store.requests()) {
    if (r.path.ends_with("/variations")) variationReads.push_back(r.path);
  }
  EXPECT_THAT(variationReads, ElementsAre(link.store.wcPath("products/600/variations")));
  EXPECT_EQ(link.store.requestsTo("GET", link.store.wcPath("products/categories")).size(), 1u);
  for (const auto& r : link.store.requestsTo("GET", link.store.wcPath("products/categories"))) {
    EXPECT_EQ(r.param("modified_after"), std::nullopt);
  }
  // Images of the products read, not of their variations (those come with a full pull).
  EXPECT_TRUE(std::filesystem::exists(link.imageFile(400)));
  EXPECT_TRUE(std::filesystem::exists(link.imageFile(600)));
  EXPECT_FALSE(std::filesystem::exists(link.imageFile(601)));
  EXPECT_EQ(row(link, 601)["name"], "Hoodie \u2014 S");

  // Nothing changed since: one empty products page, no variations, images or
  // categories (the count is the local one, till-made rows included), one customers page.
  link.set("last_sync_at", "2024-08-01T00:00:00.000Z");
  link.exec("INSERT INTO categories (id, name) VALUES (-1700000000000, 'Hecha en caja')");
  link.store.clearRecords();
  EXPECT_EQ(link.pull(), (PullResult{0, 0, 3, 0}));
  std::vector<std::string> paths;
  for (const auto& r : link.store.requests()) paths.push_back(r.path);
  // The tax requests are made even when nothing changed, and before the products, because a new
  // signature would turn the run into a full one and the products request would then have to go
  // without a date.
  EXPECT_THAT(paths, ElementsAre(link.store.wcPath("settings/general/woocommerce_calc_taxes"),
                                 link.store.wcPath("taxes"),
                                 link.store.wcPath("settings/tax/woocommerce_prices_include_tax"),
                                 link.store.wcPath("products"), link.store.wcPath("customers")));
}

TEST(PullCatalogue, AChangedTaxSignatureMakesThePullFull) {
  StoreLink link;
  seedShop(link.store);
  link.pull();
  link.set("last_sync_at", "2024-06-01T10:00:00.000Z");
  // No product uses this class. The pull becomes full because the signature as a whole differs,
  // without looking at which products the new rate concerns.
  StoreTaxRate superReduced;
  superReduced.taxClass = "super-reduced";
  superReduced.rate = "4.0000";
  superReduced.order = 2;
  link.store.addTaxRate(superReduced);
  link.store.clearRecords();

  const PullResult result = link.pull();
  EXPECT_EQ(result, (PullResult{4, 3, 2, 2}));
  for (const auto& r : link.store.requestsTo("GET", link.store.wcPath("products"))) {
    EXPECT_EQ(r.param("modified_after"), std::nullopt);
  }
  // The classes stand in alphabetical order and the rates without trailing zeros: "4.0000" becomes
  // 4.
  EXPECT_EQ(link.settings().get("tax_signature"), "reduced-rate:10,standard:21,super-reduced:4");
}

TEST(PullCatalogue, AnUnreadableTaxSwitchKeepsStoredRatesAndTheNextRunResolvesThemAll) {
  StoreLink link;
  seedShop(link.store);
  link.pull();
  link.set("last_sync_at", "2024-06-01T10:00:00.000Z");
  // Makes sure there is a resolved rate to lose; without it the check after the failed read would
  // prove nothing.
  ASSERT_EQ(row(link, 100)["tax_rate"], 10);

  StoreProduct mug = product(400, "Mug");
  mug.dateModifiedGmt = "2024-07-01T00:00:00";
  link.store.addProduct(mug);
  const auto fault =
      link.store.addFault(StoreFault::serverError("GET", link.store.wcPath("settings/general/woocommerce_calc_taxes")));

  link.pull();
  EXPECT_EQ(row(link, 100)["tax_rate"], 10);  // kept, not written as unresolved
  EXPECT_EQ(row(link, 101)["tax_rate"], 10);
  EXPECT_EQ(row(link, 103)["tax_rate"], 0);
  EXPECT_EQ(row(link, 400)["tax_rate"], nullptr);  // new: the fallback applies
  EXPECT_EQ(link.settings().get("tax_source"), "store");
  // Differs from the signature the store's rates give once the switch can be read again, and that
  // difference is what makes the next pull full.
  EXPECT_EQ(link.settings().get("tax_signature"), "manual");

  link.store.removeFault(fault);
  link.store.clearRecords();
  link.pull();
  for (const auto& r : link.store.requestsTo("GET", link.store.wcPath("products"))) {
    EXPECT_EQ(r.param("modified_after"), std::nullopt) << "the run after must be full";
  }
  EXPECT_EQ(row(link, 400)["tax_rate"], 21);
  EXPECT_EQ(row(link, 100)["tax_rate"], 10);
  EXPECT_EQ(link.settings().get("tax_signature"), "reduced-rate:10,standard:21");
}

// Five products, two per page, newest first: pages [5,4], [3,2], [1].
void seedFive(testing::FakeStore& store) {
  taxesOn(store);
  for (int i = 1; i <= 5; ++i) {
    StoreProduct p = product(i, "P" + std::to_string(i));
    // The creation dates decide the page order and lie a day apart, following the id. The "0" in
    // front of the number holds for one digit only, so up to nine products.
    p.dateCreatedGmt = "2024-01-0" + std::to_string(i) + "T00:00:00";
    store.addProduct(p);
  }
}

TEST(PullCatalogue, ADroppedConnectionKeepsTheEarlierPagesAndTheNextRunCompletes) {
  StoreLink link(2);
  seedFive(link.store);
  StoreFault drop = StoreFault::dropMidBody("GET", link.store.wcPath("products"));
  // Lets the first page through and breaks the second one only, so the run after it meets no
  // fault.
  drop.skip = 1;
  drop.times = 1;
  link.store.addFault(drop);

  EXPECT_THROW(link.pull(), std::exception);
  EXPECT_THAT(ids(link.rows("SELECT id FROM products ORDER BY id")), ElementsAre(4, 5));

  const PullResult result = link.pull();
  // Products 4 and 5 are read and counted again, and the upsert writes over their rows instead of
  // adding new ones: five counted, five rows.
  EXPECT_EQ(result.products, 5);
  EXPECT_THAT(ids(link.rows("SELECT id FROM products ORDER BY id")), ElementsAre(1, 2, 3, 4, 5));
}

TEST(PullCatalogue, APageOrAParentsVariationsIsWrittenWholeOrNotAtAll) {
  // `refused` is the id the database rejects and `kept` what must remain. In the first case 3
  // shares the page [3,2] with the refused 2, so only 4 and 5 stay. In the second, both products
  // fit on one page and are written before any variation; 11 goes with its refused sibling 12.
  struct Case {
    const char* what;
    std::function<void(testing::FakeStore&)> seed;
    std::int64_t refused;
    std::vector<std::int64_t> kept;
  } cases[] = {
      {"the second product of the second page", seedFive, 2, {4, 5}},
      {"the second variation of a parent",
       [](testing::FakeStore& store) {
         taxesOn(store);
         store.addProduct(product(10, "Shirt", "variable"));
         store.addVariation(variation(11, 10, {{"Talla", "S"}}));
         store.addVariation(variation(12, 10, {{"Talla", "M"}}));
         store.addProduct(product(20, "Mug"));
       },
       12,
       {10, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreLink link(2);
    c.seed(link.store);
    // RAISE(ABORT) undoes the current statement but not earlier ones. If the pull wrote row by row
    // without a transaction, the neighbour of the refused row would remain and the check of `kept`
    // would fail.
    link.exec("CREATE TRIGGER refuse_one BEFORE INSERT ON products WHEN NEW.id = " + std::to_string(c.refused) +
              " BEGIN SELECT RAISE(ABORT, 'product refused'); END");

    EXPECT_THAT([&] { link.pull(); }, ::testing::ThrowsMessage<HostError>(HasSubstr("product refused")));
    EXPECT_EQ(ids(link.rows("SELECT id FROM products ORDER BY id")), c.kept);
    // Customers are the last step, so a failed product write must end the run before they are
    // asked for.
    EXPECT_TRUE(link.store.requestsTo("GET", link.store.wcPath("customers")).empty());
  }
}

// Records every statement it passes on to the real database.
class RecordingSql : public Sql {
 public:
  // Keeps a reference, so the wrapped object must outlive this one.
  explicit RecordingSql(const Sql& inner) : inner_(inner) {}
  Task<Json> select(std::string query, Json values) const override {
    // Noted before the call, which moves both arguments away; a statement that then fails is
    // recorded too.
    queries.emplace_back(query, values.size());
    co_return co_await inner_.select(std::move(query), std::move(values));
  }
  Task<ExecuteResult> execute(std::string query, Json values) const override {
    queries.emplace_back(query, values.size());
    co_return co_await inner_.execute(std::move(query), std::move(values));
  }
  // Mutable because the overridden methods are const.
  mutable std::vector<std::pair<std::string, std::size_t>> queries;

 private:
  const Sql& inner_;
};

// Holds copies, since the recorder and the database handle are gone once `selectThrough` has
// finished.
struct Selected {
  Json rows;
  std::vector<std::pair<std::string, std::size_t>> queries;  // text and number of values
};

// Takes the list by value so that it belongs to the coroutine and survives its suspensions; `host`
// is only referred to and must live until the task is done.
Task<Selected> selectThrough(Host& host, std::optional<std::vector<std::int64_t>> list) {
  DatabaseHandle db = co_await getDb(host);
  RecordingSql recorder(db);
  Selected out;
  out.rows = co_await selectProducts(recorder, "id", "type = 'simple'", std::move(list));
  out.queries = recorder.queries;
  co_return out;
}

std::vector<std::size_t> valueCounts(const Selected& s) {
  std::vector<std::size_t> counts;
  for (const auto& q : s.queries) counts.push_back(q.second);
  return counts;
}

TEST(SelectProducts, IdListsGoInBatchesOfFiveHundredInListOrder) {
  StoreLink link;
  // 1203 rows make two full batches and a rest of 203, so both a full and a partly filled id list
  // are run.
  link.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1203) "
            "INSERT INTO products (id, type, name) SELECT i, 'simple', 'p' || i FROM n");
  std::vector<std::int64_t> list;
  // Descending, against the order of the ids, so that rows in list order can be told from rows
  // sorted by id.
  for (std::int64_t i = 1203; i >= 1; --i) list.push_back(i);

  const Selected batched = link.t.run(selectThrough(link.host(), list));
  EXPECT_THAT(valueCounts(batched), ElementsAre(500, 500, 203));
  EXPECT_THAT(batched.queries[0].first, HasSubstr("SELECT id FROM products WHERE type = 'simple' AND id IN (?, ?"));
  const Json& rows = batched.rows;
  ASSERT_EQ(rows.size(), 1203u);
  // The first batch holds the ids 1203 to 704 and the last one 203 to 1. Only these bounds are
  // checked, because within one batch the database is free to choose the order of the rows.
  for (std::size_t i = 0; i < 500; ++i) EXPECT_GE(rows[i]["id"].get<std::int64_t>(), 704) << i;
  for (std::size_t i = 1000; i < 1203; ++i) EXPECT_LE(rows[i]["id"].get<std::int64_t>(), 203) << i;

  const Selected none = link.t.run(selectThrough(link.host(), std::vector<std::int64_t>{}));
  EXPECT_TRUE(none.queries.empty());
  EXPECT_TRUE(none.rows.empty());

  const Selected all = link.t.run(selectThrough(link.host(), std::nullopt));
  // One query without values. No list means no restriction by id, whereas the empty list above
  // means no ids and so no query.
  EXPECT_THAT(valueCounts(all), ElementsAre(0));
  EXPECT_EQ(all.rows.size(), 1203u);
}

TEST(ProductBarcode, MetaKeysInTheirOrderThenTheSku) {
  // The cases also cover values that are passed over: a false is skipped in favour of a later
  // entry with the same key, and a zero and a null give way to a number under a later key, which
  // comes back as text. A key outside the list is ignored and leaves the SKU. An object as value,
  // a list as SKU or a text in place of the meta list count as absent and do not throw.
  struct Case {
    const char* product;
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"sku":"S","meta_data":[{"key":"_barcode","value":""},{"key":"_alg_ean","value":"8412"}]})", "8412"},
      // The key order decides, not the order of the meta entries.
      {R"({"meta_data":[{"key":"_global_unique_id","value":"G"},{"key":"barcode","value":"B"}]})", "B"},
      {R"({"meta_data":[{"key":"barcode","value":false},{"key":"barcode","value":"second"}]})", "second"},
      {R"({"meta_data":[{"key":"barcode","value":0},{"key":"_barcode","value":null},
                        {"key":"_wpm_gtin_code","value":84123}]})", "84123"},
      {R"({"sku":"SKU-1","meta_data":[{"key":"ean","value":"not ours"}]})", "SKU-1"},
      {R"({"sku":"","meta_data":[]})", std::nullopt},
      {R"({"meta_data":[{"key":"barcode","value":{"a":1}}],"sku":["x"]})", std::nullopt},
      {R"({"meta_data":"barcode"})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(productBarcode(Json::parse(c.product)), c.expected) << c.product;
}

}  // namespace
}  // namespace tolvan::ui
