// What the categories screen reads and writes: the local categories with their
// product counts, and the writes of one category.
//
// A category the store already has (a positive id) is changed in the store
// first and then in its local row; nothing of it is queued for the sync run. A
// category created while the store is not configured or the page is offline
// lives only in the local table, under a negative id, until the sync run's
// category upload (ui/sync/uploads.h) sends it with its later local edits and
// gives it the store's id. That upload sends the oldest first, reading "oldest"
// as the highest id: every local id given here is below every id in the table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/core/db.h"
#include "ui/core/host.h"
#include "ui/core/woo_client.h"

namespace tolvan::ui::screens {

// One line of the list.
struct CategoryRow {
  std::int64_t id = 0;
  std::string name;
  std::string slug;         // "" when the row has none
  std::string description;  // "" when the row has none
  std::int64_t productCount = 0;

  friend bool operator==(const CategoryRow&, const CategoryRow&) = default;
};

// The creation form and the editor of a row share one form.
struct CategoryForm {
  std::string name;
  std::string slug;
  std::string description;

  friend bool operator==(const CategoryForm&, const CategoryForm&) = default;
};

inline const CategoryForm EMPTY_CATEGORY_FORM{};

// A category made at the till, not yet in the store.
inline bool isLocalId(std::int64_t id) { return id < 0; }

// The categories whose name is LIKE "%" + the trimmed search + "%" ("%" and "_"
// typed keep their LIKE meaning), by name in the database's text order. Each
// counts the simple and variable products whose `category_ids` name it, once
// per time they name it; variations are not counted.
Task<std::vector<CategoryRow>> listCategories(const Sql& db, std::string search = "");

// The row of that id as listCategories gives it, or none.
Task<std::optional<CategoryRow>> getCategory(const Sql& db, std::int64_t id);

// A store client built from the settings read afresh, in the default namespace.
Task<WooClient> openStoreClient(Host& host);

// Whether the page reports being online at the moment it is asked.
using OnlineNow = std::function<bool()>;

// With the store configured (settings read afresh) and `online()` true at that
// moment: POSTs {name, slug, description} as typed to "products/categories"
// (slug left out when empty) and writes the store's answer into the row of the
// store's id. Otherwise inserts a local row under a new negative id: the
// negative of the time in milliseconds, or one below the lowest id in the table
// when that is lower, so two made in the same millisecond both get a row.
// Gives the new row. Throws the client's StoreError when the store refuses.
Task<CategoryRow> createCategory(Host& host, CategoryForm form, OnlineNow online);

// A local id: its row takes the form's values, with no request. A store id:
// PUTs {name, slug, description} exactly as in the form (an empty slug as "")
// to "products/categories/<id>", then writes the answer's values (the form's
// for a member the answer lacks) into the row. `parent_id` is left alone.
// Neither the configuration nor the connection is tested. Gives the row after
// the change. Throws the client's StoreError when the store refuses (the row is
// then untouched), and std::runtime_error when the row is not in the local
// table (a local category the sync run has meanwhile sent and renumbered).
Task<CategoryRow> updateCategory(Host& host, std::int64_t id, CategoryForm form);

// A store id is deleted in the store for good (the client adds force=true),
// then locally; a local id only locally. Products keep the id in their
// `category_ids` until the next catalogue pull. Throws as updateCategory does.
Task<void> deleteCategory(Host& host, std::int64_t id);

}  // namespace tolvan::ui::screens
