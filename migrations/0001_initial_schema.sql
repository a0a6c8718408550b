-- Initial schema: the settings, the mirror of the store's catalogue and
-- customers, and the till's own sales with their lines.

-- One row per setting; every value is stored as text.
CREATE TABLE settings (
    key   TEXT PRIMARY KEY,
    value TEXT
);

-- Simple products, variable products (parents that only group their
-- variations) and variations. Ids are the store's ids.
CREATE TABLE products (
    id             INTEGER PRIMARY KEY,
    parent_id      INTEGER,                    -- variable parent of a variation
    type           TEXT    NOT NULL,           -- 'simple', 'variable' or 'variation'
    sku            TEXT,
    barcode        TEXT,
    name           TEXT    NOT NULL,
    price          REAL    NOT NULL DEFAULT 0, -- final selling price per unit
    stock_quantity REAL,                       -- NULL when the store gives none
    manage_stock   INTEGER NOT NULL DEFAULT 0, -- 1 when the store counts units
    image_url      TEXT,
    category_ids   TEXT,                       -- JSON array of category ids, e.g. [12,15]
    status         TEXT,                       -- the store's publication status
    updated_at     TEXT                        -- the store's last-modified time
);

-- Code lookup by SKU and barcode, variations of a parent, filters by type.
CREATE INDEX idx_products_sku     ON products (sku);
CREATE INDEX idx_products_barcode ON products (barcode);
CREATE INDEX idx_products_parent  ON products (parent_id);
CREATE INDEX idx_products_type    ON products (type);

-- The store's product categories; negative ids were created at the till and
-- are not yet known to the store.
CREATE TABLE categories (
    id        INTEGER PRIMARY KEY,
    name      TEXT    NOT NULL,
    parent_id INTEGER              -- NULL at the top level
);

-- The store's customers and those created at the till (negative ids until
-- the store assigns one).
CREATE TABLE customers (
    id           INTEGER PRIMARY KEY,
    first_name   TEXT,
    last_name    TEXT,
    email        TEXT,
    phone        TEXT,
    billing_json TEXT,             -- billing address as JSON text
    updated_at   TEXT
);

-- One row per sale rung up at the till. Operational data (stock, upload);
-- the sale's id is a random UUID.
CREATE TABLE orders (
    id              TEXT    PRIMARY KEY,
    woo_order_id    INTEGER,                            -- the store's id once uploaded
    customer_id     INTEGER,                            -- not a declared reference
    subtotal        REAL    NOT NULL DEFAULT 0,
    tax_total       REAL    NOT NULL DEFAULT 0,
    total           REAL    NOT NULL DEFAULT 0,
    payment_method  TEXT,                               -- methods joined by '+'
    amount_tendered REAL,                               -- NULL when no cash was taken
    change_due      REAL,                               -- NULL when no cash was taken
    status          TEXT    NOT NULL DEFAULT 'completed',
    sync_status     TEXT    NOT NULL DEFAULT 'pending', -- 'pending', 'synced' or 'error'
    sync_error      TEXT,
    created_at      TEXT    NOT NULL,
    synced_at       TEXT
);

-- Pending and failed uploads.
CREATE INDEX idx_orders_sync_status ON orders (sync_status);

-- The lines of a sale. AUTOINCREMENT: a line id is never given twice.
CREATE TABLE order_items (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    order_id   TEXT    NOT NULL REFERENCES orders (id),
    product_id INTEGER NOT NULL,   -- negative for a custom line
    name       TEXT    NOT NULL,   -- as sold
    sku        TEXT,               -- as sold
    qty        REAL    NOT NULL,
    unit_price REAL    NOT NULL,   -- price charged per unit
    line_total REAL    NOT NULL
);

-- The lines of a sale.
CREATE INDEX idx_order_items_order ON order_items (order_id);
