-- The tamper-evident fiscal ledger: an append-only record of sales and an
-- append-only event log beside it, each hash-chained. orders and order_items
-- stay operational (stock, upload); these two tables are the immutable record,
-- and the triggers make the database itself refuse to alter or delete a row.

CREATE TABLE fiscal_records (
    seq        INTEGER PRIMARY KEY AUTOINCREMENT, -- position in the chain
    type       TEXT    NOT NULL,                  -- 'alta'; 'anulacion' is reserved
    order_id   TEXT,                              -- orders.id, not a declared reference
    payload    TEXT    NOT NULL,                  -- canonical JSON the hash covers
    prev_hash  TEXT    NOT NULL,                  -- 64 '0' characters for the first
    hash       TEXT    NOT NULL,                  -- SHA-256 of prev_hash then payload
    created_at TEXT    NOT NULL
);

CREATE TRIGGER fiscal_records_no_update
BEFORE UPDATE ON fiscal_records
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'fiscal_records is append-only');
END;

CREATE TRIGGER fiscal_records_no_delete
BEFORE DELETE ON fiscal_records
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'fiscal_records is append-only');
END;

CREATE TABLE fiscal_events (
    seq        INTEGER PRIMARY KEY AUTOINCREMENT, -- position in the chain
    type       TEXT    NOT NULL,                  -- 'startup', 'integrity-alert', ...
    detail     TEXT,
    payload    TEXT    NOT NULL,                  -- canonical JSON the hash covers
    prev_hash  TEXT    NOT NULL,                  -- 64 '0' characters for the first
    hash       TEXT    NOT NULL,                  -- SHA-256 of prev_hash then payload
    created_at TEXT    NOT NULL
);

CREATE TRIGGER fiscal_events_no_update
BEFORE UPDATE ON fiscal_events
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'fiscal_events is append-only');
END;

CREATE TRIGGER fiscal_events_no_delete
BEFORE DELETE ON fiscal_events
FOR EACH ROW
BEGIN
    SELECT RAISE(ABORT, 'fiscal_events is append-only');
END;
