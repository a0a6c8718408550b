-- The tax rate in percent that the store applies to the product, resolved at
-- sync time from its tax class and the store's rates. It is stored resolved,
-- like the price: the local catalogue is a snapshot, and a changed rate needs
-- a new sync exactly as a changed price does. NULL: no rate was resolved, and
-- the fallback rate of the settings applies; 0 means untaxed.
ALTER TABLE products ADD COLUMN tax_rate REAL;
