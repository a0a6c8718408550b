-- The fields needed to edit a category at the till. The watermark stays: the
-- categories are always pulled in full, so the next pull fills these in.
ALTER TABLE categories ADD COLUMN slug        TEXT;
ALTER TABLE categories ADD COLUMN description TEXT;
