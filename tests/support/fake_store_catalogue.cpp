// The fake store's catalogue: products, variations, categories, taxes, settings and
// the product images.

#include "tests/support/fake_store.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "tests/support/fake_store_internal.h"

namespace tolvan::testing {

namespace {

// --- Images ----------------------------------------------------------------------

// An 8x8 grey baseline JPEG.
constexpr unsigned char kJpeg[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
    0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x10, 0x0b, 0x0c, 0x0e, 0x0c, 0x0a, 0x10, 0x0e, 0x0d, 0x0e, 0x12,
    0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16, 0x18, 0x31, 0x23, 0x25, 0x1d, 0x28, 0x3a, 0x33, 0x3d,
    0x3c, 0x39, 0x33, 0x38, 0x37, 0x40, 0x48, 0x5c, 0x4e, 0x40, 0x44, 0x57, 0x45, 0x37, 0x38, 0x50, 0x6d, 0x51,
    0x57, 0x5f, 0x62, 0x67, 0x68, 0x67, 0x3e, 0x4d, 0x71, 0x79, 0x70, 0x64, 0x78, 0x5c, 0x65, 0x67, 0x63, 0xff,
    0xc0, 0x00, 0x0b, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x1f, 0x00, 0x00,
    0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02,
    0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0xff, 0xc4, 0x00, 0xb5, 0x10, 0x00, 0x02, 0x01, 0x03,
    0x03, 0x02, 0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01, 0x7d, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11,
    0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08,
    0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18,
    0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67,
    0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9,
    0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9,
    0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01,
    0x00, 0x00, 0x3f, 0x00, 0x8e, 0xca, 0xcf, 0xa7, 0x15, 0xff, 0xd9};

// The JPEG with a comment segment naming its owner right after the start marker,
// so that every image's bytes differ.
std::string jpegFor(std::int64_t ownerId) {
  const std::string comment = "image " + std::to_string(ownerId);
  // The segment's length field counts its own two bytes as well as the text, but not the marker in
  // front. For owner 12 the text "image 12" has 8 characters, so the field holds 10, written high
  // byte first as 0x00 0x0a.
  const std::size_t len = comment.size() + 2;
  std::string bytes(reinterpret_cast<const char*>(kJpeg), 2);
  bytes += static_cast<char>(0xff);
  bytes += static_cast<char>(0xfe);
  bytes += static_cast<char>((len >> 8) & 0xff);
  bytes += static_cast<char>(len & 0xff);
  bytes += comment;
  // The rest of the picture follows from its third byte on, because the two-byte start marker is
  // already in place and a JPEG may carry it only once at the front.
  bytes.append(reinterpret_cast<const char*>(kJpeg) + 2, sizeof kJpeg - 2);
  return bytes;
}

}  // namespace

// Looks through every category, whatever its parent, so slugs are unique across the whole tree.
// `exceptId` lets a category keep its own slug during an update; createCategory passes 0 because
// the new category has no id yet.
bool FakeStore::Impl::slugUsed(const std::string& slug, std::int64_t exceptId) const {
  for (const auto& [id, c] : categories)
    if (id != exceptId && c.slug == slug) return true;
  return false;
}

// Gives the slug back unchanged when it is free, otherwise tries numbered endings from 2 upwards.
// With "ropa" and "ropa-2" taken, the answer is "ropa-3". The loop ends because there are only
// finitely many categories.
std::string FakeStore::Impl::uniqueSlug(const std::string& slug, std::int64_t exceptId) const {
  if (!slugUsed(slug, exceptId)) return slug;
  for (int n = 2;; ++n)
    if (!slugUsed(slug + "-" + std::to_string(n), exceptId)) return slug + "-" + std::to_string(n);
}

// The record is stamped with its id and dates before it enters the map, and the id is copied out
// before `p` is moved away. Marking the order dirty makes productsByDate rebuild its list of
// pointers, which would otherwise lack the new product.
std::int64_t FakeStore::Impl::addProduct(StoreProduct p) {
  ProductRec r;
  stampPost(p, r);
  const std::int64_t id = p.id;
  r.p = std::move(p);
  products.emplace(id, std::move(r));
  productOrderDirty = true;
  return id;
}

// The parent is checked before anything is stamped or stored, so a refused variation leaves no
// trace. The new id goes both into the parent's `children` and into `variations`; other methods
// look children up with `at`, which throws if the two ever disagree.
std::int64_t FakeStore::Impl::addVariation(StoreVariation v) {
  const auto parent = products.find(v.parentId);
  if (parent == products.end() || parent->second.p.type != "variable")
    throw std::invalid_argument("FakeStore: the parent of a variation must be a variable product");
  VariationRec r;
  stampPost(v, r);
  const std::int64_t id = v.id;
  r.v = std::move(v);
  // The position in this list is the variation's menu order, so it is appended and not sorted.
  parent->second.children.push_back(id);
  variations.emplace(id, std::move(r));
  return id;
}

// Seeding is lenient about slugs: one that is already taken gets a numbered ending here, while
// createCategory refuses it when a client asks for it by name. A slug given by the test is
// otherwise kept as written, without passing through slugify.
std::int64_t FakeStore::Impl::addCategory(StoreCategory c) {
  c.id = takeId(categories, nextTermId, c.id);
  c.slug = uniqueSlug(c.slug.empty() ? slugify(c.name) : c.slug, c.id);
  const std::int64_t id = c.id;
  categories.emplace(id, std::move(c));
  return id;
}

// Replacement bytes come first and are served even for an id that has no image or no record at
// all. Without them the JPEG is built anew on each call from the id alone, so repeated reads give
// the same bytes. An empty result means there is nothing to serve.
std::string FakeStore::Impl::imageBytesOf(std::int64_t id) const {
  if (const auto o = imageOverrides.find(id); o != imageOverrides.end()) return o->second;
  if (const auto p = products.find(id); p != products.end() && p->second.p.hasImage) return jpegFor(id);
  if (const auto v = variations.find(id); v != variations.end() && v->second.v.hasImage) return jpegFor(id);
  return {};
}

std::string FakeStore::Impl::imageSrcFor(std::int64_t ownerId, const std::string& override, const std::string& site) {
  return override.empty() ? site + "/images/" + std::to_string(ownerId) + ".jpg" : override;
}

// The store's rule: on sale while a sale price is set and below the regular one.
bool FakeStore::Impl::onSale(const std::string& regular, const std::string& sale) {
  // Prices are kept as text but compared as numbers, since as text "9.00" would sort after
  // "10.00". A sale price equal to the regular one is not a sale, and neither is a sale price
  // without a regular one.
  return !sale.empty() && !regular.empty() && priceNumber(sale) < priceNumber(regular);
}

// Regular "10.00" with sale "8.50" gives "8.50"; with sale "12.00" it stays "10.00". When the
// regular price is empty the result is empty too, even if a sale price is set.
std::string FakeStore::Impl::activePrice(const std::string& regular, const std::string& sale) {
  return onSale(regular, sale) ? sale : regular;
}

// The image id is derived from the owner's, so it stays the same between answers: owner 12 has
// image 500000012. Both image dates are the owner's creation date, so updating a product does not
// make its picture look changed.
Json FakeStore::Impl::imageJson(std::int64_t ownerId, const std::string& override, std::int64_t created,
               const std::string& site) const {
  Json img = Json::object();
  img["id"] = ownerId + 500000000;
  putDates(img, created, created);
  img["src"] = imageSrcFor(ownerId, override, site);
  img["name"] = std::to_string(ownerId) + ".jpg";
  img["alt"] = "";
  return img;
}

// Builds the answer from the record at the moment of the request; nothing computed here is stored.
// For a variable product the price, the sale flag and the attributes come from its variations, so
// a change to a variation shows in the parent's next answer without touching the parent's record.
Json FakeStore::Impl::productJson(const ProductRec& r, const std::string& site) const {
  const StoreProduct& p = r.p;
  std::string price = activePrice(p.regularPrice, p.salePrice);
  bool sale = onSale(p.regularPrice, p.salePrice);
  std::string regular = p.regularPrice, salePrice = p.salePrice;
  Json attributes = Json::array();
  if (p.type == "variable") {
    // A variable product's price is its cheapest variation's; its own prices are empty.
    regular.clear();
    salePrice.clear();
    price.clear();
    sale = false;
    // A list of pairs, not a map, so that attributes and their options keep the order in which the
    // variations first mention them. `position` below is numbered from that order.
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
    for (const std::int64_t vid : r.children) {
      const StoreVariation& v = variations.at(vid).v;
      const std::string vp = activePrice(v.regularPrice, v.salePrice);
      // Empty prices are skipped, so a variation without a price does not count as the cheapest.
      // With one variation at "12.00" on sale for "9.00" and another at "10.00", the parent shows
      // "9.00" and is on sale.
      if (!vp.empty() && (price.empty() || priceNumber(vp) < priceNumber(price))) price = vp;
      sale = sale || onSale(v.regularPrice, v.salePrice);
      for (const auto& a : v.attributes) {
        auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& x) { return x.first == a.name; });
        // Inserting may move the list's storage, so the iterator is taken again from the result of
        // `insert`.
        if (it == attrs.end()) it = attrs.insert(attrs.end(), {a.name, {}});
        // An empty option ("any") still makes the attribute appear but adds nothing to its
        // options. An option shared by several variations is listed once.
        if (!a.option.empty() && std::find(it->second.begin(), it->second.end(), a.option) == it->second.end())
          it->second.push_back(a.option);
      }
    }
    int position = 0;
    for (const auto& [name, options] : attrs) {
      Json a = Json::object();
      a["id"] = 0;
      a["name"] = name;
      a["position"] = position++;
      a["visible"] = true;
      a["variation"] = true;
      a["options"] = options;
      attributes.push_back(std::move(a));
    }
  }
  Json cats = Json::array();
  for (const std::int64_t cid : p.categoryIds) {
    const auto c = categories.find(cid);
    // A product may name a category that the store does not hold; that id is left out of the
    // answer and stays in the record.
    if (c == categories.end()) continue;
    Json e = Json::object();
    e["id"] = cid;
    e["name"] = c->second.name;
    e["slug"] = c->second.slug;
    cats.push_back(std::move(e));
  }
  Json images = Json::array();
  if (p.hasImage) images.push_back(imageJson(p.id, p.imageSrc, r.created, site));

  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  // The slug is worked out from the name each time, so renaming a product changes its slug and its
  // permalink together.
  j["slug"] = slugify(p.name);
  j["permalink"] = site + "/producto/" + slugify(p.name) + "/";
  putDates(j, r.created, r.modified);
  j["type"] = p.type;
  j["status"] = p.status;
  j["featured"] = p.featured;
  j["catalog_visibility"] = "visible";
  j["description"] = p.description;
  j["short_description"] = p.shortDescription;
  j["sku"] = p.sku;
  j["price"] = price;
  j["regular_price"] = regular;
  j["sale_price"] = salePrice;
  j["on_sale"] = sale;
  // For a variable product this is false until at least one variation has a price, because `price`
  // was cleared above and is filled only from the children.
  j["purchasable"] = !price.empty();
  j["total_sales"] = 0;
  j["virtual"] = false;
  j["downloadable"] = false;
  j["tax_status"] = p.taxStatus;
  j["tax_class"] = p.taxClass;
  j["manage_stock"] = p.manageStock;
  // A quantity seeded on a product that does not manage stock is answered as null, although the
  // record still holds it.
  j["stock_quantity"] = p.manageStock && p.stockQuantity ? Json(*p.stockQuantity) : Json(nullptr);
  j["backorders"] = "no";
  j["backorders_allowed"] = false;
  j["backordered"] = false;
  j["categories"] = std::move(cats);
  j["tags"] = Json::array();
  j["images"] = std::move(images);
  j["attributes"] = std::move(attributes);
  j["variations"] = r.children;
  j["menu_order"] = 0;
  j["meta_data"] = metaJson(p.metaData, p.id);
  j["stock_status"] = p.stockStatus;
  return j;
}

// The parent must exist, since `at` throws otherwise; addVariation guarantees it when the
// variation is stored. The permalink, the inherited stock and the menu order are all read from
// that parent.
Json FakeStore::Impl::variationJson(const VariationRec& r, const std::string& site) const {
  const StoreVariation& v = r.v;
  const ProductRec& parentRec = products.at(v.parentId);
  const StoreProduct& parent = parentRec.p;
  Json j = Json::object();
  j["id"] = v.id;
  putDates(j, r.created, r.modified);
  j["description"] = v.description;
  j["permalink"] = site + "/producto/" + slugify(parent.name) + "/?variation=" + std::to_string(v.id);
  j["sku"] = v.sku;
  j["price"] = activePrice(v.regularPrice, v.salePrice);
  j["regular_price"] = v.regularPrice;
  j["sale_price"] = v.salePrice;
  j["on_sale"] = onSale(v.regularPrice, v.salePrice);
  j["status"] = v.status;
  j["purchasable"] = !v.regularPrice.empty();
  j["virtual"] = false;
  j["downloadable"] = false;
  j["tax_status"] = v.taxStatus;
  j["tax_class"] = v.taxClass;
  // The variation's own stock takes precedence, then the parent's, then none. If the parent
  // manages 7 pieces and the variation does not count its own, the answer is "parent" with a
  // quantity of 7. The stock status always comes from the variation itself.
  if (v.manageStock) {
    j["manage_stock"] = true;
    j["stock_quantity"] = v.stockQuantity ? Json(*v.stockQuantity) : Json(nullptr);
  } else if (parent.manageStock) {
    j["manage_stock"] = "parent";
    j["stock_quantity"] = parent.stockQuantity ? Json(*parent.stockQuantity) : Json(nullptr);
  } else {
    j["manage_stock"] = false;
    j["stock_quantity"] = nullptr;
  }
  j["stock_status"] = v.stockStatus;
  j["backorders"] = "no";
  j["image"] = v.hasImage ? imageJson(v.id, v.imageSrc, r.created, site) : Json(nullptr);
  Json attrs = Json::array();
  for (const auto& a : v.attributes) {
    Json e = Json::object();
    e["id"] = 0;
    e["name"] = a.name;
    e["option"] = a.option;
    attrs.push_back(std::move(e));
  }
  j["attributes"] = std::move(attrs);
  const auto& siblings = parentRec.children;
  // The menu order is the index in the parent's list, counted from 0, so the third variation added
  // answers 2.
  j["menu_order"] = std::find(siblings.begin(), siblings.end(), v.id) - siblings.begin();
  j["meta_data"] = metaJson(v.metaData, v.id);
  return j;
}

// The count is taken afresh by going through all products, so it needs no upkeep when products or
// categories change. It includes products of every status, counts a product once even if it names
// the category twice, and does not add those of child categories.
Json FakeStore::Impl::categoryJson(const StoreCategory& c) const {
  std::int64_t count = 0;
  for (const auto& [id, r] : products)
    if (std::find(r.p.categoryIds.begin(), r.p.categoryIds.end(), c.id) != r.p.categoryIds.end()) ++count;
  Json j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["slug"] = c.slug;
  j["parent"] = c.parent;
  j["description"] = c.description;
  j["display"] = "default";
  j["image"] = nullptr;
  j["menu_order"] = 0;
  j["count"] = count;
  return j;
}

// The postcode and city members are fixed and empty because a seeded rate has no such fields; they
// are sent so that the object keeps its shape.
Json FakeStore::Impl::taxJson(const StoreTaxRate& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["country"] = t.country;
  j["state"] = t.state;
  j["postcode"] = "";
  j["city"] = "";
  j["postcodes"] = Json::array();
  j["cities"] = Json::array();
  j["rate"] = t.rate;
  j["name"] = t.name;
  j["priority"] = t.priority;
  j["compound"] = t.compound;
  j["shipping"] = t.shipping;
  j["order"] = t.order;
  j["class"] = t.taxClass;
  return j;
}

// --- Products ----------------------------------------------------------------------

std::optional<TestResponse> FakeStore::Impl::readModifiedAfter(const Query& q, std::optional<std::int64_t>& after,
                                                               bool& gmt) const {
  // Returns an error answer, or nothing when the parameters are fine. `after` is left empty when
  // the client sent no date, which callers take as "no filter"; a date that does not parse is an
  // error and not a missing filter.
  after.reset();
  if (auto err = readBoolean(q, "dates_are_gmt", gmt)) return err;
  if (const auto v = lastParam(q, "modified_after")) {
    after = parseWallClock(*v);
    if (!after) return invalidParam("modified_after", "Invalid date.");
  }
  return std::nullopt;
}

// Keeps a ready-sorted list between requests, so paging through a large catalogue does not sort it
// again for each page. The list holds pointers into `products`, so whatever adds or removes a
// product must set `productOrderDirty`. Callers must hold the store's lock for as long as they use
// the returned reference.
const std::vector<const FakeStore::Impl::ProductRec*>& FakeStore::Impl::productsByDate() {
  if (productOrderDirty) {
    productOrder.clear();
    productOrder.reserve(products.size());
    for (const auto& [id, r] : products) productOrder.push_back(&r);
    sortBy(
        productOrder, "desc", [](const ProductRec* a, const ProductRec* b) { return a->created < b->created; },
        [](const ProductRec* r) { return r->p.id; });
    productOrderDirty = false;
  }
  return productOrder;
}

// Reads and checks all parameters first, so a bad one is answered before any product is looked at.
// Then it filters the cached list, sorts again only if another order is asked for, and hands the
// result to pageAnswer, which therefore pages over the filtered products.
TestResponse FakeStore::Impl::listProducts(const Query& q, const std::string& site) {
  Paging pg;
  if (auto err = readPaging(q, pg, 10, 100)) return *err;
  std::optional<std::int64_t> after;
  bool gmt = false;
  if (auto err = readModifiedAfter(q, after, gmt)) return *err;
  std::string orderby = "date", order = "desc", status = "any";
  if (auto err = readEnum(q, "orderby", {"date", "id", "title", "modified", "slug"}, orderby)) return *err;
  if (auto err = readEnum(q, "order", {"asc", "desc"}, order)) return *err;
  if (auto err = readEnum(q, "status", {"any", "draft", "pending", "private", "publish"}, status)) return *err;

  const std::int64_t offset = offsetFor(gmt);
  const auto& byDate = productsByDate();
  std::vector<const ProductRec*> listed;
  if (!after && status == "any") {
    listed = byDate;
  } else {
    for (const ProductRec* r : byDate) {
      // Record times are GMT, so the offset moves them to the clock the client's date is meant
      // for. Modified at 10:00 GMT on a site one hour ahead counts as 11:00: `modified_after`
      // 10:30 keeps it, but drops it when `dates_are_gmt` is true. An equal second is dropped as
      // well.
      if (after && r->modified + offset <= *after) continue;
      if (status != "any" && r->p.status != status) continue;
      listed.push_back(r);
    }
  }
  // The filter keeps the order of the cached list, which is already newest first, so the default
  // request needs no second sort.
  if (orderby != "date" || order != "desc") {
    sortBy(
        listed, order,
        [&](const ProductRec* a, const ProductRec* b) {
          if (orderby == "title") return a->p.name < b->p.name;
          if (orderby == "slug") return slugify(a->p.name) < slugify(b->p.name);
          if (orderby == "date") return a->created < b->created;
          if (orderby == "modified") return a->modified < b->modified;
          // For `orderby` id no pair is told apart here, which leaves the decision to the id given
          // as the second key.
          return false;
        },
        [](const ProductRec* r) { return r->p.id; });
  }
  return pageAnswer(listed, pg, [&](const ProductRec* r) { return productJson(*r, site); });
}

// Only the paging parameters are read; status and date filters have no effect on this list. An
// unknown parent leaves `ids` empty, and that is paged like any other list.
TestResponse FakeStore::Impl::listVariations(std::int64_t parentId, const Query& q, const std::string& site) const {
  Paging pg;
  if (auto err = readPaging(q, pg, 10, 100)) return *err;
  std::vector<std::int64_t> ids;
  if (const auto p = products.find(parentId); p != products.end()) ids = p->second.children;
  return pageAnswer(ids, pg, [&](std::int64_t vid) { return variationJson(variations.at(vid), site); });
}

// Serves both kinds of record: `parentId` 0 means a product, anything else a variation of that
// parent. The body is checked in full and the record looked up before the first member is changed,
// so a refused request leaves the store and its write log as they were.
TestResponse FakeStore::Impl::updateProduct(const TestRequest& req, std::int64_t id, std::int64_t parentId,
                                            const std::string& route, const std::string& site) {
  Json body;
  if (auto err = readBody(req, body)) return *err;
  // With the types settled here, the code below can read each member directly in its expected
  // type. The list covers both kinds of record, so a member that only products use is checked for
  // a variation too.
  if (auto err = checkTypes(body, {{"name", Type::String},
                                   {"regular_price", Type::String},
                                   {"sale_price", Type::String},
                                   {"description", Type::String},
                                   {"short_description", Type::String},
                                   {"sku", Type::String},
                                   {"status", Type::String},
                                   {"manage_stock", Type::Boolean},
                                   {"stock_quantity", Type::Integer},
                                   {"stock_status", Type::String},
                                   {"featured", Type::Boolean},
                                   {"tax_status", Type::String},
                                   {"tax_class", Type::String}}))
    return *err;
  if (const Json* st = given(body, "stock_status")) {
    const std::string v = st->get<std::string>();
    if (v != "instock" && v != "outofstock" && v != "onbackorder")
      return invalidParam("stock_status", "stock_status is not one of instock, outofstock, and onbackorder.");
  }

  // The members a product and a variation share.
  auto apply = [&](auto& x) {
    // Members that were not sent, or were sent as null, keep their value. An empty text does count
    // as sent, so "" for `sale_price` ends a sale. The lambda works for both record types because
    // they name these fields alike.
    if (const Json* v = given(body, "regular_price")) x.regularPrice = v->get<std::string>();
    if (const Json* v = given(body, "sale_price")) x.salePrice = v->get<std::string>();
    if (const Json* v = given(body, "description")) x.description = v->get<std::string>();
    if (const Json* v = given(body, "sku")) x.sku = v->get<std::string>();
    if (const Json* v = given(body, "status")) x.status = v->get<std::string>();
    if (const Json* v = given(body, "tax_status")) x.taxStatus = v->get<std::string>();
    if (const Json* v = given(body, "tax_class")) x.taxClass = v->get<std::string>();
    if (const Json* v = given(body, "manage_stock")) x.manageStock = truthy(*v);
    if (const Json* v = given(body, "stock_quantity")) x.stockQuantity = integerOf(*v);
    if (const Json* v = given(body, "stock_status")) x.stockStatus = v->get<std::string>();
    // Counted stock decides the availability; stock that is not counted has no quantity.
    if (x.manageStock) {
      // Turning stock management on without ever giving a quantity starts the count at 0, which
      // the next line turns into "outofstock".
      if (!x.stockQuantity) x.stockQuantity = 0;
      // The quantity overrides a status sent in the same request: "instock" with quantity 0 ends
      // as "outofstock". Only "onbackorder" survives, whatever the quantity, until another status
      // is sent.
      if (x.stockStatus != "onbackorder") x.stockStatus = *x.stockQuantity > 0 ? "instock" : "outofstock";
    } else {
      // A `stock_quantity` sent while stock is not managed is therefore dropped, even though the
      // line above had just stored it.
      x.stockQuantity.reset();
    }
  };

  if (parentId == 0) {
    const auto p = products.find(id);
    if (p == products.end()) return errorAnswer(404, "woocommerce_rest_product_invalid_id", "Invalid ID.");
    StoreProduct& x = p->second.p;
    apply(x);
    if (const Json* v = given(body, "name")) x.name = v->get<std::string>();
    if (const Json* v = given(body, "short_description")) x.shortDescription = v->get<std::string>();
    if (const Json* v = given(body, "featured")) x.featured = truthy(*v);
    // The time is kept twice: as a number, which `modified_after` and sorting use, and as text,
    // which tests read through products(). Both must be set together or the two views would
    // differ.
    p->second.modified = now();
    x.dateModifiedGmt = formatDate(p->second.modified);
    productOrderDirty = true;
    // Recorded only after the change is made, so the write log holds no refused request.
    recordWrite(req.method, route, id, body);
    return jsonAnswer(200, productJson(p->second, site));
  }
  const auto v = variations.find(id);
  // A variation asked for under the wrong product is treated as missing, even though its id
  // exists.
  if (v == variations.end() || v->second.v.parentId != parentId)
    return errorAnswer(404, "woocommerce_rest_product_variation_invalid_id", "Invalid ID.");
  // Only the shared members are applied here; `name`, `short_description` and `featured` pass the
  // type check but do nothing for a variation. The variation's date changes while the parent's
  // stays, so a product list filtered by date does not report the parent.
  apply(v->second.v);
  v->second.modified = now();
  v->second.v.dateModifiedGmt = formatDate(v->second.modified);
  recordWrite(req.method, route, id, body);
  return jsonAnswer(200, variationJson(v->second, site));
}

// --- Categories --------------------------------------------------------------------

TestResponse FakeStore::Impl::listCategories(const Query& q) const {
  Paging pg;
  if (auto err = readPaging(q, pg, 10, 100)) return *err;
  std::string orderby = "name", order = "asc";
  if (auto err = readEnum(q, "orderby", {"id", "include", "name", "slug", "term_group", "description", "count"},
                          orderby))
    return *err;
  if (auto err = readEnum(q, "order", {"asc", "desc"}, order)) return *err;
  std::vector<std::int64_t> ids;
  for (const auto& [id, c] : categories) ids.push_back(id);
  sortIds(ids, order, [&](std::int64_t a, std::int64_t b) {
    const StoreCategory &ca = categories.at(a), &cb = categories.at(b);
    // Names are compared in lower case, because by plain bytes "Zapatos" would come before
    // "camisas".
    if (orderby == "name") return lower(ca.name) < lower(cb.name);
    if (orderby == "slug") return ca.slug < cb.slug;
    if (orderby == "description") return ca.description < cb.description;
    // An `orderby` value without a comparison above, such as id, finds all pairs equal and so
    // leaves the order to the ids.
    return false;
  });
  return pageAnswer(ids, pg, [&](std::int64_t cid) { return categoryJson(categories.at(cid)); });
}

// Returns the refusal when another category has the slug, or nothing when it is free. It expects a
// slug that has already been through slugify, because it compares the exact text with what is
// stored.
std::optional<TestResponse> FakeStore::Impl::slugTaken(const std::string& slug, std::int64_t exceptId) const {
  if (!slugUsed(slug, exceptId)) return std::nullopt;
  // The escapes are the UTF-8 bytes of curly quotation marks. A hex escape takes in every hex
  // digit that follows it, so the text after the closing mark must not begin with one; the blank
  // there keeps them apart.
  return errorAnswer(400, "duplicate_term_slug",
                     "The slug \xE2\x80\x9C" + slug + "\xE2\x80\x9D is already in use by another term.");
}

// Every check runs before an id is taken, so a refused request uses up no id and records no write.
// The order of the checks also decides which error a body with several problems gets: missing
// name, wrong types, blank name, unknown parent, name taken, slug taken.
TestResponse FakeStore::Impl::createCategory(const TestRequest& req, const std::string& route) {
  Json body;
  if (auto err = readBody(req, body)) return *err;
  if (!given(body, "name")) return missingParam("name");
  if (auto err = checkTypes(body, {{"name", Type::String},
                                   {"slug", Type::String},
                                   {"description", Type::String},
                                   {"parent", Type::Integer}}))
    return *err;
  StoreCategory c;
  // Trimming comes before the empty check, so a name made only of blanks is refused, and before
  // the comparison with other names, so blanks around a name do not make it a new one.
  c.name = std::string(ui::jsTrim(body["name"].get<std::string>()));
  if (c.name.empty()) return errorAnswer(400, "empty_term_name", "A name is required for this term.");
  if (const Json* v = given(body, "description")) c.description = v->get<std::string>();
  if (const Json* v = given(body, "parent")) c.parent = integerOf(*v);
  if (c.parent != 0 && !categories.count(c.parent))
    return errorAnswer(400, "missing_parent", "Parent term does not exist.");
  // Names clash only under the same parent and without regard to case: "ROPA" is refused beside
  // "Ropa" but allowed under another category. `resource_id` tells the client which existing
  // category it can use instead.
  for (const auto& [id, other] : categories)
    if (other.parent == c.parent && equalsIgnoreCase(other.name, c.name)) {
      Json extra = Json::object();
      extra["resource_id"] = id;
      return errorAnswer(400, "term_exists", "A term with the name provided already exists with this parent.",
                         extra);
    }
  const Json* slug = given(body, "slug");
  // A slug the client chose is refused if taken, while one made from the name is given a numbered
  // ending. So a second "Ropa" under another parent succeeds with "ropa-2" when "ropa" is in use.
  if (slug && !slug->get<std::string>().empty()) {
    c.slug = slugify(slug->get<std::string>());
    if (auto err = slugTaken(c.slug, 0)) return *err;
  } else {
    c.slug = uniqueSlug(slugify(c.name), 0);
  }
  c.id = takeId(categories, nextTermId, 0);
  const std::int64_t id = c.id;
  categories.emplace(id, std::move(c));
  recordWrite(req.method, route, id, body);
  // Read back from the map because `c` was moved into it.
  return jsonAnswer(201, categoryJson(categories.at(id)));
}

// Changes are made on a copy that replaces the stored category only at the end, so an error in a
// later member, such as a taken slug, does not leave an earlier one, such as the new name, half
// applied.
TestResponse FakeStore::Impl::updateCategory(const TestRequest& req, std::int64_t id, const std::string& route) {
  Json body;
  if (auto err = readBody(req, body)) return *err;
  if (auto err = checkTypes(body, {{"name", Type::String},
                                   {"slug", Type::String},
                                   {"description", Type::String},
                                   {"parent", Type::Integer}}))
    return *err;
  const auto it = categories.find(id);
  if (it == categories.end()) return errorAnswer(404, "woocommerce_rest_term_invalid", "Resource does not exist.");
  StoreCategory c = it->second;
  if (const Json* v = given(body, "name")) {
    c.name = std::string(ui::jsTrim(v->get<std::string>()));
    if (c.name.empty()) return errorAnswer(400, "empty_term_name", "A name is required for this term.");
  }
  if (const Json* v = given(body, "description")) c.description = v->get<std::string>();
  if (const Json* v = given(body, "parent")) {
    c.parent = integerOf(*v);
    if (c.parent != 0 && !categories.count(c.parent))
      return errorAnswer(400, "missing_parent", "Parent term does not exist.");
  }
  if (const Json* v = given(body, "slug")) {
    if (v->get<std::string>().empty()) {
      // An empty slug asks for one made from the name. It uses the name from this same request
      // when one was sent, which is why the name is handled first. Without a `slug` member a
      // rename keeps the old slug.
      c.slug = uniqueSlug(slugify(c.name), id);
    } else {
      c.slug = slugify(v->get<std::string>());
      // Passing the category's own id lets a client send back the slug it already has.
      if (auto err = slugTaken(c.slug, id)) return *err;
    }
  }
  it->second = c;
  recordWrite(req.method, route, id, body);
  return jsonAnswer(200, categoryJson(c));
}

// `force` is read from the query, not from a body, and is checked before the id: without it even
// an unknown category gets 501 and not 404.
TestResponse FakeStore::Impl::deleteCategory(std::int64_t id, const Query& q, const std::string& route) {
  bool force = false;
  if (auto err = readBoolean(q, "force", force)) return *err;
  if (!force) return errorAnswer(501, "woocommerce_rest_trash_not_supported", "Resource does not support trashing.");
  const auto it = categories.find(id);
  if (it == categories.end()) return errorAnswer(404, "woocommerce_rest_term_invalid", "Resource does not exist.");
  // The answer shows the category as it was, so it is built before the products lose it;
  // afterwards its count would be 0. The parent is copied for the same reason: erasing makes `it`
  // unusable.
  const Json previous = categoryJson(it->second);
  const std::int64_t parent = it->second.parent;
  categories.erase(it);
  // Deleting category 7 that sits under 3 moves its child 9 to parent 3; had 7 been at the top, 9
  // would get parent 0. No child is left pointing at an id that is gone.
  for (auto& [cid, c] : categories)
    if (c.parent == id) c.parent = parent;
  // Only the list of ids changes. The products' modified dates stay as they are, so a
  // `modified_after` request does not list them because of this.
  for (auto& [pid, r] : products) {
    auto& ids = r.p.categoryIds;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  }
  // The id goes into its own list for deletedCategories and also into the general write log, there
  // with a null body.
  deleted.push_back(id);
  recordWrite("DELETE", route, id, Json());
  return jsonAnswer(200, previous);
}

// --- Taxes and settings -----------------------------------------------------------------

TestResponse FakeStore::Impl::listTaxes(const Query& q) const {
  Paging pg;
  if (auto err = readPaging(q, pg, 10, 100)) return *err;
  std::string orderby = "order", order = "asc";
  if (auto err = readEnum(q, "orderby", {"id", "order", "priority"}, orderby)) return *err;
  if (auto err = readEnum(q, "order", {"asc", "desc"}, order)) return *err;
  // The class must match exactly, and without the parameter all rates are listed. Standard rates
  // are found under "standard", the text a seeded rate carries by default, and not under an empty
  // class.
  const auto cls = lastParam(q, "class");
  std::vector<std::int64_t> ids;
  for (const auto& [id, t] : taxRates)
    if (!cls || t.taxClass == *cls) ids.push_back(id);
  // Rates with equal `order` or `priority` are left to their ids, so seeding several with the
  // default order 0 still gives a steady list.
  sortIds(ids, order, [&](std::int64_t a, std::int64_t b) {
    const StoreTaxRate &ta = taxRates.at(a), &tb = taxRates.at(b);
    if (orderby == "order") return ta.order < tb.order;
    if (orderby == "priority") return ta.priority < tb.priority;
    return false;
  });
  return pageAnswer(ids, pg, [&](std::int64_t tid) { return taxJson(taxRates.at(tid)); });
}

// The standard class is written here and is not part of `taxClasses`, so it comes first even in a
// store where no class was added. The others follow in the order they were added.
TestResponse FakeStore::Impl::listTaxClasses() const {
  Json list = Json::array();
  Json standard = Json::object();
  standard["slug"] = "standard";
  standard["name"] = "Standard rate";
  list.push_back(std::move(standard));
  for (const auto& [slug, name] : taxClasses) {
    Json e = Json::object();
    e["slug"] = slug;
    e["name"] = name;
    list.push_back(std::move(e));
  }
  return jsonAnswer(200, list);
}

// `s` holds the parts of the route: "settings", the group, and perhaps an id. The caller must pass
// at least two parts, as `s[1]` is read without a check.
TestResponse FakeStore::Impl::getSetting(const std::vector<std::string_view>& s) const {
  const std::string group(s[1]);
  static const char* const kGroups[] = {"general", "products", "tax", "shipping", "checkout", "account",
                                        "email", "advanced"};
  bool known = std::any_of(std::begin(kGroups), std::end(kGroups), [&](const char* g) { return group == g; });
  // A group outside the fixed list becomes known as soon as a test sets something in it. A fixed
  // group with no settings is still known, so it answers an empty list and not 404.
  for (const auto& [k, v] : settings) known = known || k.first == group;
  if (!known) return errorAnswer(404, "rest_setting_setting_group_invalid", "Invalid setting group.");
  auto settingJson = [&](const std::string& id, const std::string& value) {
    Json j = Json::object();
    j["id"] = id;
    j["label"] = id;
    j["description"] = "";
    j["type"] = "text";
    j["default"] = "";
    j["tip"] = "";
    j["value"] = value;
    j["group_id"] = group;
    return j;
  };
  // Two parts ask for the whole group as a list; a third part names a single setting, answered as
  // one object in the same form.
  if (s.size() == 2) {
    Json list = Json::array();
    for (const auto& [k, v] : settings)
      if (k.first == group) list.push_back(settingJson(k.second, v));
    return jsonAnswer(200, list);
  }
  const auto it = settings.find({group, std::string(s[2])});
  if (it == settings.end()) return errorAnswer(404, "rest_setting_setting_invalid", "Invalid setting.");
  return jsonAnswer(200, settingJson(it->first.second, it->second));
}

// --- Images ---------------------------------------------------------------------------

TestResponse FakeStore::Impl::image(const TestRequest& req, const std::string& file) const {
  if (req.method != "GET" && req.method != "HEAD") return pageNotFound();
  // The sizes are unsigned, so subtracting 4 from a shorter name would wrap round to a huge
  // number; such names use 0 and are refused by the size test below. For "12.jpg" the dot is at 2
  // and the id is "12".
  const std::size_t dot = file.size() >= 4 ? file.size() - 4 : 0;
  // At least five characters are needed so that one digit stands before ".jpg". The digit check
  // must come before the conversion to a number, which would otherwise throw on letters.
  if (file.size() < 5 || file.compare(dot, 4, ".jpg") != 0 || !isDigits(std::string_view(file).substr(0, dot)))
    return pageNotFound();
  std::string bytes = imageBytesOf(std::stoll(file.substr(0, dot)));
  // This covers ids without an image as well as an image replaced with empty bytes, so a test can
  // make a picture vanish through setImageBytes.
  if (bytes.empty()) return pageNotFound();
  TestResponse r;
  r.headers.emplace_back("Content-Type", "image/jpeg");
  // HEAD goes through the same lookup and gets the same content type, but no body.
  if (req.method == "GET") r.body = std::move(bytes);
  return r;
}

// The public members take the lock and then work on Impl, whose own methods here do not lock. Code
// inside Impl must therefore call Impl's methods and not these, or it would try to take a lock it
// already holds.
std::int64_t FakeStore::addProduct(StoreProduct product) {
  std::lock_guard lock(impl_->mu);
  return impl_->addProduct(std::move(product));
}

std::int64_t FakeStore::addVariation(StoreVariation variation) {
  std::lock_guard lock(impl_->mu);
  return impl_->addVariation(std::move(variation));
}

std::int64_t FakeStore::addCategory(StoreCategory category) {
  std::lock_guard lock(impl_->mu);
  return impl_->addCategory(std::move(category));
}

std::int64_t FakeStore::addTaxRate(StoreTaxRate rate) {
  std::lock_guard lock(impl_->mu);
  // Rates draw on a counter of their own, separate from the categories' one, so a rate and a
  // category may carry the same number.
  rate.id = Impl::takeId(impl_->taxRates, impl_->nextTaxId, rate.id);
  const std::int64_t id = rate.id;
  impl_->taxRates.emplace(id, std::move(rate));
  return id;
}

void FakeStore::addTaxClass(std::string slug, std::string name) {
  std::lock_guard lock(impl_->mu);
  // Adding a slug a second time does nothing: the first name stays and the list gets no double
  // entry.
  for (const auto& [s, n] : impl_->taxClasses)
    if (s == slug) return;
  impl_->taxClasses.emplace_back(std::move(slug), std::move(name));
}

// The owner is not checked, so bytes can be set before the product is added. A second call
// replaces the first, and the bytes take precedence over the generated picture from then on.
void FakeStore::setImageBytes(std::int64_t ownerId, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->imageOverrides[ownerId] = std::move(bytes);
}

// Hands out copies made under the lock, so a test can go through them while the server's threads
// keep changing the store; later changes do not appear in them.
std::vector<StoreProduct> FakeStore::products() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoreProduct> out;
  out.reserve(impl_->products.size());
  for (const auto& [id, r] : impl_->products) out.push_back(r.p);
  return out;
}

std::optional<StoreProduct> FakeStore::product(std::int64_t id) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->products.find(id);
  if (it == impl_->products.end()) return std::nullopt;
  return it->second.p;
}

std::vector<StoreVariation> FakeStore::variations(std::int64_t parentId) const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoreVariation> out;
  // An unknown parent, or a product without variations, gives an empty list and no error. The
  // order is that of `children`, not of the ids.
  if (const auto p = impl_->products.find(parentId); p != impl_->products.end())
    for (const std::int64_t vid : p->second.children) out.push_back(impl_->variations.at(vid).v);
  return out;
}

std::optional<StoreVariation> FakeStore::variation(std::int64_t id) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->variations.find(id);
  if (it == impl_->variations.end()) return std::nullopt;
  return it->second.v;
}

std::vector<StoreCategory> FakeStore::categories() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoreCategory> out;
  for (const auto& [id, c] : impl_->categories) out.push_back(c);
  return out;
}

std::vector<StoreTaxRate> FakeStore::taxRates() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StoreTaxRate> out;
  for (const auto& [id, t] : impl_->taxRates) out.push_back(t);
  return out;
}

std::string FakeStore::imageBytes(std::int64_t ownerId) const {
  std::lock_guard lock(impl_->mu);
  return impl_->imageBytesOf(ownerId);
}

std::vector<StoreWrite> FakeStore::createdCategories() const {
  std::lock_guard lock(impl_->mu);
  // The route must match in full, so updates to "products/categories/7" are not counted as
  // creations.
  return writesWhere(impl_->writeLog,
                     [](const StoreWrite& w) { return w.method == "POST" && w.route == "products/categories"; });
}

std::vector<StoreWrite> FakeStore::productUpdates() const {
  std::lock_guard lock(impl_->mu);
  return writesWhere(impl_->writeLog, [](const StoreWrite& w) {
    // Category routes also begin with "products/", so they have to be excluded by name. What
    // remains is "products/12" as well as "products/12/variations/15".
    return startsWith(w.route, "products/") && !startsWith(w.route, "products/categories");
  });
}

std::vector<StoreWrite> FakeStore::categoryUpdates() const {
  std::lock_guard lock(impl_->mu);
  // The slash at the end of the prefix keeps out the POST that creates a category, whose route
  // stops at "products/categories". Deletions are left to deletedCategories.
  return writesWhere(impl_->writeLog, [](const StoreWrite& w) {
    return startsWith(w.route, "products/categories/") && w.method != "DELETE";
  });
}

std::vector<std::int64_t> FakeStore::deletedCategories() const {
  std::lock_guard lock(impl_->mu);
  return impl_->deleted;
}

}  // namespace tolvan::testing
