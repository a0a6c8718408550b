-- The store's merchandising flags, so that the till can filter by them. No
-- index: over a few thousand rows a scan costs less than the index would.
ALTER TABLE products ADD COLUMN on_sale  INTEGER NOT NULL DEFAULT 0;
ALTER TABLE products ADD COLUMN featured INTEGER NOT NULL DEFAULT 0;

-- Rows already stored now read both flags as 0, and the catalogue pull only
-- fetches what changed since the watermark, so nothing would ever be marked.
-- Clearing the watermark makes the next sync a full one.
DELETE FROM settings WHERE key = 'last_sync_at';
