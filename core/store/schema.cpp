#include "core/store/schema.hpp"

namespace tavro {
namespace {

constexpr std::string_view SCRIPT1 = R"sql(
CREATE TABLE sources (
  id INTEGER PRIMARY KEY,
  root_path TEXT NOT NULL UNIQUE,
  exclusions TEXT NOT NULL DEFAULT '[]',
  watch_state TEXT NOT NULL DEFAULT 'inactive',
  reliability TEXT NOT NULL DEFAULT 'local',
  last_scan INTEGER
);
CREATE TABLE source_folders (
  id INTEGER PRIMARY KEY,
  source_id INTEGER NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  included INTEGER NOT NULL DEFAULT 1,
  recursive INTEGER NOT NULL DEFAULT 1,
  state TEXT NOT NULL DEFAULT 'active',
  UNIQUE (source_id, relative_path)
);
CREATE TABLE documents (
  id INTEGER PRIMARY KEY,
  source_id INTEGER NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  media_type TEXT NOT NULL DEFAULT '',
  availability TEXT NOT NULL DEFAULT 'available',
  size INTEGER,
  mtime INTEGER,
  hash TEXT,
  status TEXT NOT NULL DEFAULT 'queued',
  UNIQUE (source_id, rel_path)
);
CREATE INDEX documents_hash ON documents(hash);
CREATE TABLE chunks (
  id INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL REFERENCES documents(id) ON DELETE CASCADE,
  ordinal INTEGER NOT NULL,
  text TEXT NOT NULL,
  locator_json TEXT NOT NULL DEFAULT '{}',
  heading_path TEXT NOT NULL DEFAULT '',
  token_count INTEGER NOT NULL DEFAULT 0,
  UNIQUE (document_id, ordinal)
);
CREATE VIRTUAL TABLE chunks_fts USING fts5(
  text, content = 'chunks', content_rowid = 'id', tokenize = 'unicode61'
);
CREATE TRIGGER chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER chunks_au AFTER UPDATE OF text ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO chunks_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TABLE embedding_profiles (
  id INTEGER PRIMARY KEY,
  model TEXT NOT NULL,
  revision TEXT NOT NULL,
  quantization TEXT NOT NULL,
  dimensions INTEGER NOT NULL,
  normalized INTEGER NOT NULL,
  instruction TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE TABLE embeddings (
  chunk_id INTEGER PRIMARY KEY REFERENCES chunks(id) ON DELETE CASCADE,
  profile_id INTEGER NOT NULL REFERENCES embedding_profiles(id),
  vector BLOB NOT NULL
);
CREATE TABLE conversations (
  id INTEGER PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  settings_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL DEFAULT (strftime('%s','now'))
);
CREATE TABLE message_sources (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  chunk_id INTEGER REFERENCES chunks(id) ON DELETE SET NULL,
  document_hash TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL,
  PRIMARY KEY (message_id, label)
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

constexpr std::string_view SCRIPT2 =
    "ALTER TABLE documents ADD COLUMN error TEXT NOT NULL DEFAULT '';";

constexpr std::string_view SCRIPT3 = R"sql(
CREATE TABLE memories (
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL,
  profile_id INTEGER NOT NULL REFERENCES embedding_profiles(id),
  vector BLOB NOT NULL,
  created_ms INTEGER NOT NULL,
  last_used_ms INTEGER NOT NULL,
  use_count INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX memories_last_used ON memories(last_used_ms);
)sql";

constexpr std::string_view SCRIPT4 = R"sql(
CREATE TABLE turn_vectors (
  id INTEGER PRIMARY KEY,
  conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  question TEXT NOT NULL,
  digest TEXT NOT NULL,
  profile_id INTEGER NOT NULL REFERENCES embedding_profiles(id),
  vector BLOB NOT NULL
);
CREATE INDEX turn_vectors_conversation ON turn_vectors(conversation_id);
)sql";

constexpr std::string_view SCRIPT5 = R"sql(
CREATE TABLE answer_stats (
  id INTEGER PRIMARY KEY,
  created_ms INTEGER NOT NULL,
  first_token_ms INTEGER NOT NULL,
  gen_ms INTEGER NOT NULL,
  prompt_tokens INTEGER NOT NULL,
  completion_tokens INTEGER NOT NULL
);
)sql";

// The change log of the document list, so the page can ask what changed since its last
// list instead of reading every row again: one row per document id ever listed, with the
// number of its latest change. The numbers only grow (a row is never deleted, and a
// change takes one more than the greatest), and SQLite has one writer at a time, so a
// reader that saw every change up to n will find each later one above n. The triggers
// run inside the writing transaction, cascades included, so no change escapes the log.
// An update that leaves every listed column alone (a new modification time, a hash) is
// not a change of the list; a document's chunks change only together with its status.
// (An index on the status, which would spare the counts by status their walk of the
// table, made every insert of a document with these triggers four times slower.)
// Script 7 replaces this log with a cheaper one; it stays here because a file at
// version 5 takes every script in turn.
#define TAVRO_NOTE_DOCUMENT_CHANGE(id)                                                       \
  "  UPDATE document_changes SET seq = (SELECT MAX(seq) + 1 FROM document_changes)\n"      \
  "    WHERE document_id = " id ";\n"                                                      \
  "  INSERT INTO document_changes(document_id, seq)\n"                                     \
  "    SELECT " id ", (SELECT IFNULL(MAX(seq), 0) + 1 FROM document_changes)\n"            \
  "    WHERE NOT EXISTS (SELECT 1 FROM document_changes WHERE document_id = " id ");\n"

constexpr std::string_view SCRIPT6 =
    "CREATE TABLE document_changes (\n"
    "  document_id INTEGER PRIMARY KEY,\n"
    "  seq INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX document_changes_seq ON document_changes(seq);\n"
    "CREATE TRIGGER documents_list_ai AFTER INSERT ON documents BEGIN\n"
    TAVRO_NOTE_DOCUMENT_CHANGE("new.id")
    "END;\n"
    "CREATE TRIGGER documents_list_au AFTER UPDATE ON documents\n"
    "  WHEN old.id IS NOT new.id OR old.rel_path IS NOT new.rel_path\n"
    "    OR old.title IS NOT new.title OR old.status IS NOT new.status\n"
    "    OR old.error IS NOT new.error OR old.availability IS NOT new.availability\n"
    "    OR old.size IS NOT new.size BEGIN\n"
    TAVRO_NOTE_DOCUMENT_CHANGE("old.id")
    TAVRO_NOTE_DOCUMENT_CHANGE("new.id")
    "END;\n"
    "CREATE TRIGGER documents_list_ad AFTER DELETE ON documents BEGIN\n"
    TAVRO_NOTE_DOCUMENT_CHANGE("old.id")
    "END;\n";

#undef TAVRO_NOTE_DOCUMENT_CHANGE

// The same change log at a fraction of the cost to the writes it follows. Indexing
// writes each document in a transaction of its own, and the first log wrote three pages
// besides the document's own in each (the document's row of the log, and the old and
// the new place of its number in the index on `seq`), each page a frame of the WAL.
// Now a change is one row appended at the end of the log, numbered as its rowid (one
// more than the greatest), so a transaction adds one page, the log's last.
// A document changed again has several rows; the reader takes each once.
//
// So that the log does not grow for ever, every 4096th change trims it to the last
// 65 536 changes (never the newest, so the numbers keep growing). A reader then knows
// every change numbered above one less than the oldest row kept (a mark below that
// answers the whole list); the first log's rows, one per document with its latest
// number, are copied and keep that true for the marks it gave (a change it dropped was
// followed by another of the same document).
// An update notes its id once; one that changes the id (never done by the program) also
// notes the old id, by a trigger that other updates do not fire.
constexpr std::string_view SCRIPT7 = R"sql(
DROP TRIGGER documents_list_ai;
DROP TRIGGER documents_list_au;
DROP TRIGGER documents_list_ad;
ALTER TABLE document_changes RENAME TO document_changes_6;
CREATE TABLE document_changes (
  seq INTEGER PRIMARY KEY,
  document_id INTEGER NOT NULL
);
INSERT INTO document_changes(seq, document_id)
  SELECT seq, document_id FROM document_changes_6 ORDER BY seq;
DROP TABLE document_changes_6;
CREATE TRIGGER documents_list_ai AFTER INSERT ON documents BEGIN
  INSERT INTO document_changes(document_id) VALUES (new.id);
END;
CREATE TRIGGER documents_list_au AFTER UPDATE ON documents
  WHEN old.id IS NOT new.id OR old.rel_path IS NOT new.rel_path
    OR old.title IS NOT new.title OR old.status IS NOT new.status
    OR old.error IS NOT new.error OR old.availability IS NOT new.availability
    OR old.size IS NOT new.size BEGIN
  INSERT INTO document_changes(document_id) VALUES (new.id);
END;
CREATE TRIGGER documents_list_au_id AFTER UPDATE OF id ON documents
  WHEN old.id IS NOT new.id BEGIN
  INSERT INTO document_changes(document_id) VALUES (old.id);
END;
CREATE TRIGGER documents_list_ad AFTER DELETE ON documents BEGIN
  INSERT INTO document_changes(document_id) VALUES (old.id);
END;
CREATE TRIGGER document_changes_trim AFTER INSERT ON document_changes
  WHEN new.seq % 4096 = 0 BEGIN
  DELETE FROM document_changes WHERE seq <= new.seq - 65536;
END;
)sql";

// Indexes on the child keys that a delete follows. Without one, every deleted chunk has
// SQLite read all of message_sources to clear the passages that cite it, and every
// deleted message all of turn_vectors: a delete of a few hundred orphans behind some
// thousand stored answers held the write lock for seconds, past the other writers' busy
// timeout.
constexpr std::string_view SCRIPT8 =
    "CREATE INDEX message_sources_chunk ON message_sources(chunk_id);\n"
    "CREATE INDEX turn_vectors_message ON turn_vectors(message_id);\n";

}  // namespace

const std::array<std::string_view, SCHEMA_VERSION> MIGRATIONS = {
    SCRIPT1, SCRIPT2, SCRIPT3, SCRIPT4, SCRIPT5, SCRIPT6, SCRIPT7, SCRIPT8};

}  // namespace tavro
