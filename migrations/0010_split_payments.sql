-- How the payment of a sale was split, one row per part. A child table rather
-- than JSON because it is queried with SQL (the cash taken today closes the
-- drawer). orders keeps its summary unchanged; a sale older than this has no
-- rows here, and its single payment is the one recorded in orders.
CREATE TABLE order_payments (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    order_id   TEXT    NOT NULL REFERENCES orders (id),
    seq        INTEGER NOT NULL,   -- order in which the parts were charged, from 1
    method     TEXT    NOT NULL,   -- 'cash', 'card' or 'other'
    amount     REAL    NOT NULL,   -- what this part covers of the sale's total
    tendered   REAL,               -- money handed over
    change_due REAL                -- money given back; NULL when not cash
);

-- The payment parts of a sale.
CREATE INDEX idx_order_payments_order ON order_payments (order_id);
