-- The catalogue price per unit when the line was sold. unit_price is what was
-- charged, list_price what it was worth; the difference is the discount given,
-- which cannot be worked out once the catalogue price changes. NULL marks lines
-- older than this, which carried no discount: a reader takes unit_price instead.
ALTER TABLE order_items ADD COLUMN list_price REAL;
