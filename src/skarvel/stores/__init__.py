"""Model, results and history stores (SQLite, PostgreSQL by URL) and their schema versions."""
