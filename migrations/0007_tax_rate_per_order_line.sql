-- The tax rate in percent applied to each line as it was charged. It cannot be
-- worked out later: line_total is net or gross depending on the store's price
-- setting, and the product's rate may change at the next sync. An issued
-- ticket says what was charged that day. NULL marks lines older than this.
ALTER TABLE order_items ADD COLUMN tax_rate REAL;
