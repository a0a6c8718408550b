-- The fields that the product editor shows and saves: the store's regular and
-- sale prices as the store's own text ('' when none), and the short
-- description.
ALTER TABLE products ADD COLUMN regular_price     TEXT;
ALTER TABLE products ADD COLUMN sale_price        TEXT;
ALTER TABLE products ADD COLUMN short_description TEXT;

-- Make the next sync a full one, so that it fills them for the whole catalogue.
DELETE FROM settings WHERE key = 'last_sync_at';
