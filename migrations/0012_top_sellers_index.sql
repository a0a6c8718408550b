-- Units sold per product, for the best-sellers order of the sale grid. The
-- only statement of the schema that tolerates an existing object.
CREATE INDEX IF NOT EXISTS idx_order_items_product ON order_items (product_id);
