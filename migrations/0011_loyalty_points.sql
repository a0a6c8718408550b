-- Loyalty points: a ledger of every movement of a customer's points, a cached
-- balance per customer, and the points redeemed on each sale.
CREATE TABLE loyalty_ledger (
    id               INTEGER PRIMARY KEY AUTOINCREMENT,
    customer_id      INTEGER NOT NULL,            -- not a declared reference
    points           INTEGER NOT NULL,            -- signed
    points_remaining INTEGER NOT NULL DEFAULT 0,  -- not yet spent or expired
    type             TEXT    NOT NULL,            -- 'earned', 'spent', 'expired', 'transferred', 'adjusted'
    order_id         TEXT,
    description      TEXT,
    created_at       TEXT    NOT NULL,
    expiry_date      TEXT                         -- NULL: never expires
);

-- A customer's entries.
CREATE INDEX idx_loyalty_ledger_customer ON loyalty_ledger (customer_id);

ALTER TABLE customers ADD COLUMN loyalty_points  INTEGER NOT NULL DEFAULT 0;
ALTER TABLE orders    ADD COLUMN points_spent    INTEGER NOT NULL DEFAULT 0;
ALTER TABLE orders    ADD COLUMN points_discount REAL    NOT NULL DEFAULT 0;

-- Make the next sync a full one.
DELETE FROM settings WHERE key = 'last_sync_at';
