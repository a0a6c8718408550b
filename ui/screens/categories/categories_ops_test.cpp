/*
 * Runs the category list and the three writes of one category against a database and a test store,
 * and compares the rows, requests and errors they leave. Small coroutines open the database and
 * pass it on, and the fixture's `run` drives each of them to its end. The list is checked in two
 * ways: against rows worked out by hand, and against a slower statement that counts the id lists
 * afresh after batches of random product writes. The write tests look at both sides, what the
 * store was sent and what the local table holds afterwards, so most of them depend on the store's
 * records covering just their own requests.
 */
#include "ui/screens/categories/categories_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <utility>

#include "tests/support/catalogue_seed.h"
#include "ui/core/clock.h"
#include "ui/core/json_text.h"
#include "ui/core/numbers.h"
#include "ui/core/runtime_indexes.h"
#include "ui/sync/pull_test_fixture.h"
#include "ui/sync/uploads.h"

namespace tolvan::ui::screens {
namespace {

using pulltest::StoreLink;
using testing::StoreFault;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// `listCategories` takes the database by reference, so the handle is kept in this coroutine's
// frame until the awaited list is complete. Returning the inner task without awaiting it would let
// the handle go first.
Task<std::vector<CategoryRow>> listFlow(Host& host, std::string search) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await listCategories(db, std::move(search));
}

Task<std::optional<CategoryRow>> getFlow(Host& host, std::int64_t id) {
  DatabaseHandle db = co_await getDb(host);
  co_return co_await getCategory(db, id);
}

// The sync run's category upload, with the client the screen's writes use.
Task<PushCategoriesResult> pushFlow(Host& host) {
  // The client is built from the stored settings at the time of the call and has to outlive the
  // upload, which is why it is a local of this coroutine and the upload is awaited here.
  const WooClient client = co_await openStoreClient(host);
  co_return co_await pushCategories(host, client, std::chrono::milliseconds(0));
}

// The list as one correlated count per category, the plain reading of what the
// list must give, to hold the grouped statement against.
Json plainList(StoreLink& s, const std::string& search) {
  // The join gives one row per element of an id list, so a product with '[1,1]' adds two to
  // category 1. The search goes into the pattern as it is, without trimming: callers pass it
  // trimmed already. A list that is not valid JSON makes `json_each` raise an error, and the whole
  // call throws.
  DatabaseHandle db = s.t.run(getDb(s.host()));
  return s.t.run(db.select(
      "SELECT c.id AS id, c.name AS name, COALESCE(c.slug, '') AS slug, COALESCE(c.description, '') AS description,"
      " (SELECT COUNT(*) FROM products p, json_each(p.category_ids) j"
      "  WHERE j.value = c.id AND p.type IN ('simple', 'variable')) AS productCount "
      "FROM categories c WHERE c.name LIKE ? ORDER BY c.name",
      Json::array({"%" + search + "%"})));
}

// Uses the column names of the statements as keys, so that a list of `CategoryRow` can be compared
// directly with what `plainList` returns. The result is an array, so the comparison covers the
// order of the rows as well.
Json asRows(const std::vector<CategoryRow>& rows) {
  Json out = Json::array();
  for (const CategoryRow& r : rows) {
    out.push_back(Json{{"id", r.id}, {"name", r.name}, {"slug", r.slug}, {"description", r.description},
                       {"productCount", r.productCount}});
  }
  return out;
}

// Uses a handful of rows small enough to count by hand, each product standing for one rule:
// repeated ids, ids as text or as 2.0, types left out of the count, no list, an empty list, and an
// id no category has.
TEST(ListCategories, CountsSimpleAndVariableProductsPerNamingAndSearchesWithLike) {
  StoreLink s;
  s.exec("INSERT INTO categories (id, name, parent_id, slug, description) VALUES "
         "(1, 'bebidas', NULL, 'bebidas', NULL), (2, 'Bebidas', NULL, NULL, 'Fr\u00edas'), (3, 'Zapatos', 1, 'zap', ''),"
         " (4, 'a_b', NULL, NULL, NULL), (5, 'axb', NULL, NULL, NULL), (-7, '50%_off', NULL, '', '')");
  s.exec("INSERT INTO products (id, parent_id, type, name, price, category_ids) VALUES "
         "(10, NULL, 'simple', 'a', 1, '[1,2]'), (11, NULL, 'variable', 'b', 1, '[1]'),"
         " (12, 11, 'variation', 'c', 1, '[1]'), (13, NULL, 'grouped', 'd', 1, '[1]'),"
         " (14, NULL, 'simple', 'e', 1, '[1,1]'), (15, NULL, 'simple', 'f', 1, '[\"2\", 2.0]'),"
         " (16, NULL, 'simple', 'g', 1, NULL), (17, NULL, 'simple', 'h', 1, '[]'), (18, NULL, 'simple', 'i', 1, '[99, 3]')");

  // Category 1 gets 4: one from product 10, one from 11 and two from 14, while the variation 12
  // and the grouped 13 add nothing. Category 2 gets 3: one from product 10 and two from 15, whose
  // "2" and 2.0 both equal the id. Category 3 gets 1 from product 18, whose 99 matches no
  // category.
  const std::vector<CategoryRow> all = s.t.run(listFlow(s.host(), ""));
  // The order is that of the characters' codes, capitals before small letters: "Zapatos" comes
  // before "a_b", and "bebidas" comes last, far from "Bebidas".
  EXPECT_EQ(all, (std::vector<CategoryRow>{{-7, "50%_off", "", "", 0},
                                           {2, "Bebidas", "", "Fr\u00edas", 3},
                                           {3, "Zapatos", "zap", "", 1},
                                           {4, "a_b", "", "", 0},
                                           {5, "axb", "", "", 0},
                                           {1, "bebidas", "bebidas", "", 4}}));
  // The search is trimmed; "%" and "_" keep their LIKE meaning; letter case of
  // ASCII is not told apart.
  for (const char* search : {"", " BEBIDAS ", "a_b", "%", "_", "0%_", "zz", "\u00ed"}) {
    SCOPED_TRACE(search);
    // Only `listCategories` trims by itself, so the search is trimmed here for `plainList`;
    // otherwise " BEBIDAS " would look for the spaces too and the two lists would differ.
    EXPECT_EQ(asRows(s.t.run(listFlow(s.host(), search))), plainList(s, std::string(jsTrim(search))));
  }
  // The underscore stands for one character of any kind, so the search finds "axb" as well as
  // "a_b".
  EXPECT_EQ(s.t.run(listFlow(s.host(), "a_b")).size(), 2u);

  EXPECT_EQ(s.t.run(getFlow(s.host(), 3)), (CategoryRow{3, "Zapatos", "zap", "", 1}));
  EXPECT_EQ(s.t.run(getFlow(s.host(), 99)), std::nullopt);
}

// The statements of one step, in one transaction (each committed by itself, a
// step would take seconds).
using Statements = std::vector<std::pair<std::string, Json>>;
// `statements` is a by-value parameter and so lives in this coroutine's frame. The lambda may
// refer to it because the transaction is awaited before the frame ends. The statements run in the
// order they were queued, which matters when two of them touch the same product.
Task<void> writeFlow(Host& host, Statements statements) {
  DatabaseHandle db = co_await getDb(host);
  co_await db.transaction([&statements](Transaction& tx) -> Task<void> {
    for (auto& [sql, values] : statements) co_await tx.execute(sql, values);
  });
}

Task<void> prepareFlow(Host& host) {
  DatabaseHandle db = co_await getDb(host);
  co_await prepareRuntimeSchema(db);
}

// Id lists as the store writes them and as they may be found: ids of existing
// categories and of none, once or twice, and the values json_each gives that
// equal an id all the same ("12", 12.0, true for 1) or never (null, a nested
// list); now and then NULL, empty, a bare number or an object.
class IdLists {
 public:
  // `ids` must not be empty, since `id()` takes a remainder by its size. The generator is seeded
  // with a fixed number so that a failure can be met again.
  IdLists(std::vector<std::int64_t> ids, unsigned seed) : ids_(std::move(ids)), rng_(seed) {}
  Json next() {
    // Four of the 40 values give something other than a list; the other 36 build a list of one to
    // four elements. In the object of shape 3 `json_each` walks the member values, so both the
    // number and the quoted id can count.
    const int shape = below(40);
    if (shape == 0) return nullptr;
    if (shape == 1) return "[]";
    if (shape == 2) return std::to_string(id());
    if (shape == 3) return "{\"a\":" + std::to_string(id()) + ",\"b\":\"" + std::to_string(id()) + "\"}";
    std::string list = "[";
    for (int k = 0, n = 1 + below(4); k < n; ++k) {
      if (k > 0) list += ",";
      // Values 6 to 23 fall to the default, so three elements in four are plain ids. An id with
      // ".5" added is a number that equals no id.
      switch (below(24)) {
        case 0: list += "\"" + std::to_string(id()) + "\""; break;
        case 1: list += std::to_string(id()) + ".0"; break;
        case 2: list += "true"; break;
        case 3: list += "null"; break;
        case 4: list += "[" + std::to_string(id()) + "]"; break;
        case 5: list += std::to_string(id()) + ".5"; break;
        default: list += std::to_string(id());
      }
    }
    return list + "]";
  }
  // Gives 0 to n - 1; n must be above zero.
  int below(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

 private:
  // One draw in ten is a number from 1 to 20, whether or not a category has it; the others come
  // from the given ids. Repeats within one list are wanted, because each naming counts.
  std::int64_t id() { return below(10) == 0 ? 1 + below(20) : ids_[static_cast<std::size_t>(below(static_cast<int>(ids_.size())))]; }
  std::vector<std::int64_t> ids_;
  std::mt19937 rng_;
};

std::vector<std::int64_t> idsOf(const Json& rows) {
  std::vector<std::int64_t> ids;
  for (const Json& r : rows) ids.push_back(r["id"].get<std::int64_t>());
  return ids;
}

// The list's counts are kept by triggers on the products; whatever is written
// to the products, by the till, a pull or a program that went round the
// triggers, they are those of counting every product's id list again.
TEST(ListCategories, KeptCountsAreThoseOfCountingEveryIdListAgain) {
  StoreLink s(100);
  const testing::SeededCatalogue seeded = testing::seedCatalogue(s.t.databaseFile(), {1500, 60, 100, 7});
  std::vector<std::int64_t> categoryIds = seeded.categoryIds;
  categoryIds.push_back(1);  // the category true counts for
  s.exec("INSERT INTO categories (id, name) VALUES (1, 'Uno')");
  s.exec("UPDATE products SET image_url = NULL");  // the pull below would fetch the seed's made-up addresses
  IdLists lists(categoryIds, 11);
  // Reads the table as it is now, so statements still queued in `pending` do not show. Call
  // `commit` first when they matter.
  auto products = [&] { return idsOf(s.rows("SELECT id FROM products ORDER BY id")); };
  auto pick = [&](const std::vector<std::int64_t>& ids) {
    return ids[static_cast<std::size_t>(lists.below(static_cast<int>(ids.size())))];
  };
  Statements pending;
  auto write = [&](const std::string& sql, Json values) { pending.emplace_back(sql, std::move(values)); };
  // `std::exchange` hands the queued statements over and leaves an empty queue, so nothing is run
  // twice.
  auto commit = [&] { s.t.run(writeFlow(s.host(), std::exchange(pending, {}))); };
  const char* const types[] = {"simple", "variable", "variation", "grouped"};
  // Draws 0 and 4 both give index 0, which makes "simple" two chances in five and the other types
  // one each.
  auto type = [&] { return types[lists.below(5) % 4]; };  // simple twice as often
  // Commits what is queued before comparing, so a step only has to queue its writes. The second
  // search is given with spaces to the list and without them to `plainList`, as only the former
  // trims.
  auto expectCounted = [&](const char* what) {
    commit();
    SCOPED_TRACE(what);
    EXPECT_EQ(asRows(s.t.run(listFlow(s.host(), ""))), plainList(s, ""));
    EXPECT_EQ(asRows(s.t.run(listFlow(s.host(), " ro "))), plainList(s, "ro"));
  };
  expectCounted("a generated catalogue");
  // The categories list something: most categories count products.
  int counting = 0;
  // Two lists of zeros would also be equal, so this makes sure that the comparisons have counts to
  // get wrong.
  for (const CategoryRow& row : s.t.run(listFlow(s.host(), ""))) counting += row.productCount > 0 ? 1 : 0;
  EXPECT_GT(counting, 50);

  // Numbers for new and renumbered products. They must be free, because the plain INSERT and
  // UPDATE that use them have no conflict clause and would fail the whole batch.
  std::int64_t nextId = 900'000;
  for (int i = 0; i < 300; ++i) {
    write("INSERT INTO products (id, type, name, category_ids) VALUES (?, ?, 'nuevo', ?)",
          Json::array({nextId++, type(), lists.next()}));
  }
  expectCounted("products inserted");

  std::vector<std::int64_t> ids = products();
  // The same product may be picked more than once; the last list written to it is the one that
  // must count.
  for (int i = 0; i < 400; ++i) {
    write("UPDATE products SET category_ids = ? WHERE id = ?", Json::array({lists.next(), pick(ids)}));
  }
  expectCounted("id lists changed");

  for (int i = 0; i < 150; ++i) write("UPDATE products SET type = ? WHERE id = ?", Json::array({type(), pick(ids)}));
  expectCounted("types changed (into and out of the counted ones)");

  for (int i = 0; i < 150; ++i) write("DELETE FROM products WHERE id = ?", Json::array({pick(ids)}));
  expectCounted("products deleted");

  // The deletions leave ids behind that no row has any more, so the ids are read again before the
  // next picks. Within the loop a product picked twice is renumbered once: the second statement
  // finds no row under the old id.
  ids = products();
  for (int i = 0; i < 50; ++i) {
    write("UPDATE products SET id = ? WHERE id = ?", Json::array({nextId++, pick(ids)}));
  }
  commit();
  ids = products();
  // These writes aim at ids already taken, to go through the conflict paths. In SQLite a row
  // removed by REPLACE fires delete triggers only when recursive triggers are on, so its old list
  // could easily stay counted. The ignored insert must add nothing for its '[15]', and the upsert
  // counts as an update.
  for (int i = 0; i < 50; ++i) {
    write("INSERT OR REPLACE INTO products (id, type, name, category_ids) VALUES (?, ?, 'otro', ?)",
          Json::array({pick(ids), type(), lists.next()}));
    write("INSERT OR IGNORE INTO products (id, type, name, category_ids) VALUES (?, 'simple', 'x', '[15]')",
          Json::array({pick(ids)}));
    write("INSERT INTO products (id, type, name, category_ids) VALUES (?, ?, 'y', ?) ON CONFLICT(id) DO UPDATE SET "
          "type = excluded.type, category_ids = excluded.category_ids",
          Json::array({pick(ids), type(), lists.next()}));
  }
  for (int i = 0; i < 20; ++i) {
    // Moving a product onto another's id removes the product that held it, so each round commits
    // and reads the ids again. When both picks are the same id nothing moves.
    write("UPDATE OR REPLACE products SET id = ? WHERE id = ?", Json::array({pick(ids), pick(ids)}));
    commit();
    ids = products();
  }
  expectCounted("renumbered, replaced, ignored and upserted");

  // A list json_each cannot read fails no write and counts for nothing until it is put right.
  const std::int64_t broken = pick(ids);
  // The type is set to 'simple' so that the list belongs to a counted product. The step ends with
  // `commit` and not `expectCounted`, since `plainList` cannot read the table until the next
  // statement mends the list.
  write("UPDATE products SET type = 'simple', category_ids = '[15,' WHERE id = ?", Json::array({broken}));
  commit();
  EXPECT_THROW(plainList(s, ""), std::exception);
  write("UPDATE products SET category_ids = '[15,15]' WHERE id = ?", Json::array({broken}));
  expectCounted("a malformed list put right");

  // A pull's inserts and upserts: the store's catalogue, then again over lists changed here.
  testing::StoreCatalogueShape shape;
  shape.simpleProducts = 60;
  shape.variableProducts = 8;
  shape.categories = 20;
  const testing::GeneratedCatalogue store = s.store.generateCatalogue(shape);
  s.pull();
  expectCounted("a pull");
  // Puts random lists on products the store also has and deletes one of them, so the second pull
  // meets rows that differ from the store's and a row that is gone.
  for (std::int64_t id : store.simpleIds) {
    write("UPDATE products SET category_ids = ? WHERE id = ?", Json::array({lists.next(), id}));
  }
  write("DELETE FROM products WHERE id = ?", Json::array({store.variableIds[0]}));
  commit();
  s.set("last_sync_at", "");
  s.pull();
  expectCounted("a second pull over lists changed here");

  // Writes that went round the triggers are counted when the database is next
  // opened: the set is made again and counted from the rows.
  s.exec("DROP TRIGGER category_counts_update");
  // With the update trigger dropped, the kept counts no longer follow these writes. Hence only a
  // `commit` here: the comparison has to wait until `prepareFlow` has run.
  for (int i = 0; i < 100; ++i) {
    write("UPDATE products SET category_ids = ? WHERE id = ?", Json::array({lists.next(), pick(ids)}));
  }
  commit();
  s.t.run(prepareFlow(s.host()));
  expectCounted("made again");
  // Equal counts after the rebuild could come from the recount alone. This further round shows
  // that the update trigger is back and working.
  for (int i = 0; i < 100; ++i) {
    write("UPDATE products SET category_ids = ? WHERE id = ?", Json::array({lists.next(), pick(ids)}));
  }
  expectCounted("kept after being made again");
}

bool always() { return true; }
bool never() { return false; }

TEST(CreateCategory, GoesToTheStoreOnlyWhenConfiguredAndOnlineAtThatMoment) {
  struct Case {
    const char* what;
    bool configured;
    OnlineNow online;
    bool toStore;
  } cases[] = {
      {"configured, online", true, always, true},
      {"configured, offline", true, never, false},
      {"unconfigured, online", false, always, false},
      {"unconfigured, offline", false, never, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreLink s;
    if (!c.configured) s.set("consumer_secret", "");
    // Taken before the call, so the local id can only be equal or lower: with -1000 here and a
    // creation two milliseconds later, the id is -1002. The table is empty, so "one below the
    // lowest id" gives -1 and the time decides.
    const std::int64_t before = -epochMillis(std::chrono::system_clock::now());
    const CategoryRow row =
        s.t.run(createCategory(s.host(), {"  Ofertas ", "", "Rebajas <b>de</b> verano"}, c.online));
    const auto posted = s.store.createdCategories();
    if (c.toStore) {
      // Sent as typed, without the empty slug; the row holds what the store answered.
      ASSERT_EQ(posted.size(), 1u);
      // Compared as text because the order of the members counts too, and because the missing slug
      // must show as no member at all.
      EXPECT_EQ(toJsonText(posted[0].body), R"({"name":"  Ofertas ","description":"Rebajas <b>de</b> verano"})");
      EXPECT_EQ(row, (CategoryRow{posted[0].id, "Ofertas", "ofertas", "Rebajas <b>de</b> verano", 0}));
      EXPECT_GT(row.id, 0);
    } else {
      EXPECT_TRUE(s.store.requests().empty());
      // The id is not known beforehand, so it is compared with itself here and tested on its own
      // in the next two lines. Unlike the store, the local insert keeps the spaces around the
      // name.
      EXPECT_EQ(row, (CategoryRow{row.id, "  Ofertas ", "", "Rebajas <b>de</b> verano", 0}));
      EXPECT_LE(row.id, before);
      EXPECT_TRUE(isLocalId(row.id));
    }
    EXPECT_EQ(s.rows("SELECT COUNT(*) AS n FROM categories")[0]["n"], 1);
    EXPECT_TRUE(s.rows("SELECT parent_id FROM categories")[0]["parent_id"].is_null());
  }
}

TEST(CreateCategory, AStoreCategoryAlreadyPulledIsWrittenOverWithTheAnswer) {
  StoreLink s;
  const std::int64_t parent = s.store.addCategory({.name = "Ropa"});
  // The store gives the next category the next id; a pull may have brought it first.
  s.exec("INSERT INTO categories (id, name, parent_id, slug, description) VALUES (" + std::to_string(parent + 1) +
         ", 'Vieja', NULL, 'vieja', 'x')");
  // The answer is written by hand to differ from the form in each way that matters: another slug,
  // a parent, and a null description. The row must take the first two from the answer and fall
  // back to the form's "Lino" for the third.
  s.store.addFault({.kind = StoreFault::Kind::Answer, .method = "POST", .path = s.store.wcPath("products/categories"),
                    .apply = true, .status = 201,
                    .body = R"({"id":)" + std::to_string(parent + 1) +
                            R"(,"name":"Camisas","slug":"camisas-2","parent":)" + std::to_string(parent) +
                            R"(,"description":null})"});
  const CategoryRow row = s.t.run(createCategory(s.host(), {"Camisas", "camisas", "Lino"}, always));
  EXPECT_EQ(row, (CategoryRow{parent + 1, "Camisas", "camisas-2", "Lino", 0}));
  // `CategoryRow` carries no parent, so the column is read directly.
  EXPECT_EQ(s.rows("SELECT parent_id FROM categories WHERE id = " + std::to_string(parent + 1))[0]["parent_id"],
            parent);
}

TEST(CreateCategory, LocalIdsAreNeverTakenTwiceAndTheNextSyncRunSendsThemOldestFirst) {
  StoreLink s;
  // Ids the next five seconds' -(milliseconds) would give are taken already.
  const std::int64_t now = epochMillis(std::chrono::system_clock::now());
  s.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
         "INSERT INTO categories (id, name) SELECT -(" + std::to_string(now) + " + i), 'ocupada' FROM n");
  // The lowest taken id is -(now + 5000), so one below it is -(now + 5001), lower than the clock's
  // own value as long as the call comes within those five seconds. The second category then finds
  // the first as the lowest and goes one below it.
  const CategoryRow first = s.t.run(createCategory(s.host(), {"Primera", "", ""}, never));
  const CategoryRow second = s.t.run(createCategory(s.host(), {"Segunda", "", ""}, never));
  EXPECT_EQ(first.id, -(now + 5001));
  EXPECT_EQ(second.id, first.id - 1);

  // The filler rows have negative ids as well and would be uploaded with the others, so they go
  // first.
  s.exec("DELETE FROM categories WHERE name = 'ocupada'");
  const PushCategoriesResult pushed = s.t.run(pushFlow(s.host()));
  EXPECT_EQ(pushed.categoriesPushed, 2);
  EXPECT_TRUE(pushed.errors.empty());
  const auto posted = s.store.createdCategories();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].body["name"], "Primera");
  EXPECT_EQ(posted[1].body["name"], "Segunda");
  // Both rows have moved from their negative ids to the store's. Equality with the whole list also
  // shows that no copy stayed behind under a local id.
  EXPECT_EQ(s.rows("SELECT id, name FROM categories ORDER BY id"),
            Json::parse(R"([{"id":)" + std::to_string(posted[0].id) + R"(,"name":"Primera"},{"id":)" +
                        std::to_string(posted[1].id) + R"(,"name":"Segunda"}])"));
}

// A store with two categories pulled into the till, and a product in the first.
struct TwoCategories : StoreLink {
  // The order of the steps matters. The parent 77 is set after the pull, which could otherwise
  // write over it, and is a value known only here, so a test can tell that an update left it
  // alone. The records are cleared last, so the tests do not see the pull's requests.
  TwoCategories() {
    ropa = store.addCategory({.name = "Ropa", .slug = "ropa", .description = "Toda"});
    hogar = store.addCategory({.name = "Hogar", .slug = "hogar"});
    store.addProduct({.name = "Camisa", .regularPrice = "10", .categoryIds = {ropa}, .hasImage = false});
    pull();
    exec("UPDATE categories SET parent_id = 77 WHERE id = " + std::to_string(ropa));
    exec("INSERT INTO categories (id, name, slug, description) VALUES (-3, 'Local', 'local', '')");
    store.clearRecords();
  }
  // Gives an array: empty when no row has that id, otherwise holding one row.
  Json row(std::int64_t id) {
    return rows("SELECT id, name, parent_id, slug, description FROM categories WHERE id = " + std::to_string(id));
  }
  std::int64_t ropa = 0, hogar = 0;
};

TEST(UpdateCategory, AStoreRowIsPutExactlyAsTypedAndTakesTheAnswer) {
  TwoCategories s;
  const CategoryRow row = s.t.run(updateCategory(s.host(), s.ropa, {"Ropa Nueva ", "", ""}));
  const auto writes = s.store.categoryUpdates();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "PUT");
  EXPECT_EQ(writes[0].route, "products/categories/" + std::to_string(s.ropa));
  EXPECT_EQ(toJsonText(writes[0].body), R"({"name":"Ropa Nueva ","slug":"","description":""})");
  // The store trimmed the name and made a slug for the empty one; the parent stays.
  EXPECT_EQ(row, (CategoryRow{s.ropa, "Ropa Nueva", "ropa-nueva", "", 1}));
  EXPECT_EQ(s.row(s.ropa)[0]["parent_id"], 77);
}

TEST(UpdateCategory, ALocalRowChangesHereOnlyEvenToABlankName) {
  TwoCategories s;
  // With a negative id the form goes straight to the UPDATE, so the blank name is stored with its
  // two spaces, and no request is made.
  const CategoryRow row = s.t.run(updateCategory(s.host(), -3, {"  ", "otra", "Nota"}));
  EXPECT_EQ(row, (CategoryRow{-3, "  ", "otra", "Nota", 0}));
  EXPECT_TRUE(s.store.requests().empty());
}

TEST(UpdateCategory, FailuresSayWhyAndLeaveTheRowAsItWas) {
  TwoCategories s;
  const Json before = s.row(s.ropa);
  try {
    // The slug "hogar" already belongs to the other category. The refusal is thrown from the PUT,
    // before the local UPDATE is reached, which is why the row can be compared with `before`.
    s.t.run(updateCategory(s.host(), s.ropa, {"Ropa", "hogar", ""}));
    FAIL() << "no error for a slug the store refuses";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), StartsWith("PUT products/categories/" + std::to_string(s.ropa) + " -> 400 {"));
    EXPECT_THAT(e.what(), HasSubstr("duplicate_term_slug"));
    EXPECT_THAT(e.what(), Not(HasSubstr("cs_till")));
  }
  EXPECT_EQ(s.row(s.ropa), before);

  // A local category the sync run has sent meanwhile is no longer under its id.
  s.store.clearRecords();
  s.exec("UPDATE categories SET id = 500 WHERE id = -3");
  try {
    // The UPDATE matches no row, and that count of zero is what raises the error. `ADD_FAILURE`
    // lets the test go on to the deletion, where `FAIL` would leave it.
    s.t.run(updateCategory(s.host(), -3, {"x", "", ""}));
    ADD_FAILURE() << "no error for an edit of a local row that is gone";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "La categor\u00eda -3 no est\u00e1 en la base local.");
  }
  try {
    s.t.run(deleteCategory(s.host(), -3));
    ADD_FAILURE() << "no error for a deletion of a local row that is gone";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "La categor\u00eda -3 no est\u00e1 en la base local.");
  }
  // The renumbered row must come through both failed calls untouched.
  EXPECT_EQ(s.row(500)[0]["name"], "Local");
  EXPECT_TRUE(s.store.requests().empty());
}

TEST(DeleteCategory, AStoreCategoryGoesForGoodThereAndHereAndProductsKeepTheId) {
  TwoCategories s;
  s.t.run(deleteCategory(s.host(), s.ropa));
  const auto requests = s.store.requestsTo("DELETE", s.store.wcPath("products/categories/*"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].param("force"), "true");
  EXPECT_EQ(s.store.deletedCategories(), std::vector<std::int64_t>{s.ropa});
  EXPECT_TRUE(s.row(s.ropa).empty());
  // The deletion touches only `categories`; the product's list still names the id that has gone.
  EXPECT_EQ(s.rows("SELECT category_ids FROM products")[0]["category_ids"], "[" + std::to_string(s.ropa) + "]");

  s.store.clearRecords();
  s.t.run(deleteCategory(s.host(), -3));
  EXPECT_TRUE(s.row(-3).empty());
  EXPECT_TRUE(s.store.requests().empty());
}

TEST(DeleteCategory, ARefusalKeepsTheRow) {
  TwoCategories s;
  s.exec("INSERT INTO categories (id, name) VALUES (999, 'Fantasma')");
  try {
    // The id is positive, so the store is asked first. Its 404 is thrown before the local DELETE
    // runs, and the row stays.
    s.t.run(deleteCategory(s.host(), 999));
    FAIL() << "no error for a category the store does not have";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), StartsWith("DELETE products/categories/999 -> 404 {"));
  }
  EXPECT_EQ(s.row(999).size(), 1u);
}

}  // namespace
}  // namespace tolvan::ui::screens
