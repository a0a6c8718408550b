-- The store's stock status: 'instock', 'outofstock' or 'onbackorder'.
-- stock_quantity only speaks of products that count units; the others are
-- simply marked out of stock, and without this column the till could neither
-- see nor change that. NULL marks rows stored before this and reads as
-- 'instock', the store's own default, until the next sync fills it.
ALTER TABLE products ADD COLUMN stock_status TEXT;

-- The pull is incremental: clear the watermark so that the next sync is a full
-- one and an already synchronised catalogue gets its status.
DELETE FROM settings WHERE key = 'last_sync_at';
