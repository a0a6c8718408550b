-- A human-readable, correlative number per sale. The ticket prefix is not
-- stored; it is added only when the number is shown.
ALTER TABLE orders ADD COLUMN ticket_number INTEGER;
