// The call history in SQLite: one writer connection owned by the follower's main thread,
// and a connection of its own for every reader.
#include "follow/history.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>

#include "clock/waits.h"
#include "phonebook/phonebook.h"

namespace {

// The schema, one step per version: version N is reached by running step N-1. A file
// written by an older follower is brought up to date when it is opened; steps are never
// changed once released, only added.
constexpr const char* kMigrations[] = {
    // 1: the calls, one row each, known by pipe, monitor start and id.
    "CREATE TABLE calls("
    " pipe TEXT NOT NULL, started TEXT NOT NULL, id INTEGER NOT NULL,"
    " time TEXT NOT NULL, ring_at INTEGER NOT NULL,"
    " number TEXT NOT NULL, shown TEXT NOT NULL, name TEXT, extension TEXT,"
    " eaz INTEGER, called TEXT NOT NULL, service INTEGER, line TEXT NOT NULL,"
    " outcome TEXT, end_time TEXT, rang_ms INTEGER,"
    " PRIMARY KEY(pipe, started, id))",
    // 2: the page and the list read newest first and by time.
    "CREATE INDEX calls_by_time ON calls(ring_at)",
    // 3: the chart counts the calls of each day from an index alone.
    "CREATE INDEX calls_by_day ON calls(substr(time, 1, 10), outcome)",
};
// The count of steps, now 3, so appending a step to kMigrations raises the version that Migrate
// writes and OpenReader demands.
constexpr int kSchemaVersion = sizeof kMigrations / sizeof kMigrations[0];

// Events that could not be stored (the file was locked or full) wait here, at most this
// many, and are tried again before the next event.
constexpr size_t kMaxPending = 10000;
// How long a write waits for another writer to let go of the file.
constexpr uint32_t kBusyWaitMs = 2000;
// Retention drops old calls at the open and then at most this often.
constexpr long long kPurgeEverySeconds = 3600;

// One event waiting to be stored. isEnd picks the half that counts, end when true and ring when
// false; the other half stays default-built.
struct Pending {
  bool isEnd;
  StoredCall ring;
  CallEnd end;
};

// The writer, all of it owned by the follower's main thread: set up by OpenHistory,
// used by StoreRing and StoreEnd, ended by CloseHistory.
struct Writer {
  // Null until OpenHistory has fully succeeded. Store refuses events and CloseHistory does nothing
  // while it is null.
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* update = nullptr;
  std::string file;
  // The monitor run of the events, from its last hello.
  std::string pipe;
  // Call ids are told apart by run: together with the pipe and the id this forms the primary key,
  // so the same id from a later monitor start is a new row.
  std::string started;
  // Zero or less keeps calls forever.
  int keepDays = 0;
  long long lastPurge = 0;
  // Oldest first. The order matters because the UPDATE for an end finds nothing to change unless
  // its ring was inserted before it.
  std::deque<Pending> pending;
  // Events turned away because pending was full; CloseHistory adds them to the number it reports.
  unsigned long dropped = 0;
  bool failing = false;  // a failure was reported and no store has worked since
};
Writer History;

// The order is shared by three places: the parameters 1 to 16 in WriteRing, the placeholders in
// OpenHistory and the columns 0 to 15 in ReadCalls. A new column must be added to all of them at
// the same position.
const char* kColumns =
    "pipe, started, id, time, ring_at, number, shown, name, extension, eaz, called, service, "
    "line, outcome, end_time, rang_ms";

// The reason a file cannot be used, as a user can act on it.
std::string Reason(sqlite3* db, int rc) {
  // The low byte is SQLite's primary result code, so extended codes fall in with their family:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "is locked by another writer";
    case SQLITE_NOTADB:
      return "is not a database";
    case SQLITE_CORRUPT:
      return "is corrupt";
    case SQLITE_READONLY:
      return "is read-only";
    case SQLITE_FULL:
      return "cannot grow: the disk is full";
    case SQLITE_CANTOPEN: {
      // The handle can be null when SQLite could not even allocate it, and then there is no system
      // error to ask for.
      int error = db != nullptr ? sqlite3_system_errno(db) : 0;
      return std::string("cannot be opened") + (error != 0 ? ": " : "") +
             (error != 0 ? std::strerror(error) : "");
    }
    default:
      return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  }
}

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The single value of a one-row query; rc of the step, *text gets the first column.
int QueryText(sqlite3* db, const char* sql, std::string* text) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    // The pointer belongs to the statement and dies with sqlite3_finalize, so the text is copied
    // out first.
    const unsigned char* value = sqlite3_column_text(statement, 0);
    *text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    // A query without a row counts as success with an empty text.
    text->clear();
    rc = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  return rc;
}

// Brings the schema up to date inside one write transaction. 0, or nonzero with *why.
int Migrate(sqlite3* db, std::string* why) {
  // IMMEDIATE takes the write lock before the version is read. Two followers opening one old file
  // therefore cannot both run the same step: the second waits, then reads the version the first
  // has committed.
  int rc = Exec(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) {
    *why = Reason(db, rc);
    return 1;
  }
  std::string version, tables;
  rc = QueryText(db, "PRAGMA user_version", &version);
  if (rc == SQLITE_OK) rc = QueryText(db, "SELECT count(*) FROM sqlite_schema", &tables);
  if (rc != SQLITE_OK) {
    *why = Reason(db, rc);
    Exec(db, "ROLLBACK");
    return 1;
  }
  // A new file has version 0 and no tables, and passes. Version 0 with tables present means the
  // file was made by something else, and it is left untouched.
  int have = std::atoi(version.c_str());
  if (have == 0 && std::atoi(tables.c_str()) != 0) {
    *why = "holds another program's tables, not a call history";
  } else if (have > kSchemaVersion) {
    *why = "was written by a newer ringwatch-follow (schema " + version + ", this one knows " +
           std::to_string(kSchemaVersion) + ")";
  } else {
    // The version is also the index of the next step: a file at version 1 runs kMigrations[1] and
    // [2] and ends at 3, while one already at 3 runs none.
    for (int step = have; step < kSchemaVersion && rc == SQLITE_OK; step++)
      rc = Exec(db, kMigrations[step]);
    // user_version lives in the database file and is part of the transaction, so a rollback takes
    // back the tables and the number together.
    if (rc == SQLITE_OK && have < kSchemaVersion)
      rc = Exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    if (rc == SQLITE_OK) rc = Exec(db, "COMMIT");
    if (rc == SQLITE_OK) return 0;
    *why = Reason(db, rc);
  }
  // Reached by the refusals as well as by a failed step. The reason is fetched before this, since
  // another statement on the connection replaces SQLite's error message.
  Exec(db, "ROLLBACK");
  return 1;
}

// Deletes calls that rang more than keepDays days ago. The time is noted first, so a purge that
// fails or is switched off is also not tried again until the interval has passed.
void Purge(long long now) {
  History.lastPurge = now;
  if (History.keepDays <= 0) return;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(History.db, "DELETE FROM calls WHERE ring_at < ?", -1, &statement,
                         nullptr) != SQLITE_OK)
    return;
  // With keepDays 30 the limit is now - 2592000 seconds. The cast makes the product long long, so
  // a large number of days cannot overflow int.
  sqlite3_bind_int64(statement, 1, now - static_cast<long long>(History.keepDays) * 86400);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
}

// SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so the string must stay alive
// and unchanged until the statement has been stepped. Never pass a temporary here.
void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void BindOptional(sqlite3_stmt* statement, int index, bool present, const std::string& text) {
  if (present)
    BindText(statement, index, text);
  else
    sqlite3_bind_null(statement, index);
}

void BindNumber(sqlite3_stmt* statement, int index, bool present, long long value) {
  if (present)
    sqlite3_bind_int64(statement, index, value);
  else
    sqlite3_bind_null(statement, index);
}

// Inserts one call. A call already in the table also gives SQLITE_DONE, because the statement says
// ON CONFLICT DO NOTHING, so storing the same ring twice succeeds and leaves the first row as it
// is.
int WriteRing(const StoredCall& call) {
  sqlite3_stmt* s = History.insert;
  sqlite3_reset(s);
  BindText(s, 1, call.pipe);
  BindText(s, 2, call.started);
  sqlite3_bind_int64(s, 3, call.id);
  BindText(s, 4, call.time);
  sqlite3_bind_int64(s, 5, call.ringAt);
  BindText(s, 6, call.number);
  BindText(s, 7, call.shown);
  BindOptional(s, 8, call.hasName, call.name);
  BindOptional(s, 9, call.hasExtension, call.extension);
  // A negative number stands for "not given" and becomes NULL; ReadCalls turns NULL back into -1.
  BindNumber(s, 10, call.eaz >= 0, call.eaz);
  BindText(s, 11, call.called);
  BindNumber(s, 12, call.service >= 0, call.service);
  BindText(s, 13, call.line);
  // An empty outcome means the call has not ended, so all three end columns stay NULL. WriteEnd
  // looks for exactly that NULL.
  BindOptional(s, 14, !call.outcome.empty(), call.outcome);
  BindOptional(s, 15, !call.outcome.empty(), call.endTime);
  BindNumber(s, 16, !call.outcome.empty(), call.rangMs);
  int rc = sqlite3_step(s);
  // Resetting keeps the bindings, whose pointers may soon be stale; that is harmless only because
  // each run binds every parameter again before stepping.
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Fills in the end of a stored call. An UPDATE that matches no row is still SQLITE_DONE, so an end
// for an unknown or already ended call counts as stored and does not block the queue.
int WriteEnd(const CallEnd& end) {
  sqlite3_stmt* s = History.update;
  sqlite3_reset(s);
  BindText(s, 1, end.outcome);
  BindText(s, 2, end.time);
  sqlite3_bind_int64(s, 3, end.rangMs);
  BindText(s, 4, end.pipe);
  BindText(s, 5, end.started);
  sqlite3_bind_int64(s, 6, end.id);
  int rc = sqlite3_step(s);
  sqlite3_reset(s);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int Write(const Pending& event) {
  return event.isEnd ? WriteEnd(event.end) : WriteRing(event.ring);
}

// Stores the events kept from before; true when none is left.
bool Drain() {
  // An event leaves the queue only after its write has worked, and the first failure stops the
  // loop, so nothing is lost or overtaken.
  while (!History.pending.empty()) {
    if (Write(History.pending.front()) != SQLITE_OK) return false;
    History.pending.pop_front();
  }
  return true;
}

// Stores one event after all that wait before it, or queues it. Returns 0 when it is in the file,
// 1 when it was queued, dropped, or no history is open.
int Store(Pending event) {
  if (History.db == nullptr) return 1;
  long long now = std::time(nullptr);
  if (now - History.lastPurge >= kPurgeEverySeconds) Purge(now);
  // When older events are still stuck the new one is not even tried, as it would overtake them.
  // SQLITE_BUSY only marks the failure here: a non-empty queue means failing is already set, so
  // this code is not printed.
  int rc = Drain() ? Write(event) : SQLITE_BUSY;
  if (rc == SQLITE_OK) {
    if (History.failing)
      std::fprintf(stderr, "ringwatch-follow: history %s: storing calls again\n",
                   History.file.c_str());
    History.failing = false;
    return 0;
  }
  // One message per outage, not one per call; the flag is cleared by the next store that works.
  if (!History.failing)
    std::fprintf(stderr,
                 "ringwatch-follow: history %s: cannot store a call: the file %s; calls are "
                 "kept in memory (up to %zu) and stored once it can be written\n",
                 History.file.c_str(), Reason(History.db, rc).c_str(), kMaxPending);
  History.failing = true;
  // At the limit the newest event is given up and the older ones keep their places.
  if (History.pending.size() < kMaxPending)
    History.pending.push_back(std::move(event));
  else
    History.dropped++;
  return 1;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years too. An era is 400 years, always 146097 days.
  long long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before a month counted from March: 0 for March, (153 + 2) / 5 = 31
  // for April.
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 is 719468, so the result is 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years.
void CivilFromDays(long long z, int* year, unsigned* month, unsigned* day) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. For day 0, doe is 135080: (135080 - 92 + 3 -
  // 0) / 365 gives 369, the yoe of 1970-01-01.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March, 0 to 11. A doy of 306 gives 1532 / 153 = 10, which is January, and
  // the year is then raised by one.
  unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (*month <= 2));
}

// Reads width digits at text[at]; -1 when they are not all there.
int Number(const std::string& text, size_t at, size_t width) {
  if (at + width > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + width; i++) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// number_matches(number, pattern): the phone book's own rule, for --number and the page.
void NumberMatches(sqlite3_context* context, int, sqlite3_value** values) {
  // An SQL NULL arrives as a null pointer and matches nothing.
  const unsigned char* number = sqlite3_value_text(values[0]);
  const unsigned char* pattern = sqlite3_value_text(values[1]);
  sqlite3_result_int(context, number != nullptr && pattern != nullptr &&
                                  MatchNumberPattern(reinterpret_cast<const char*>(number),
                                                     reinterpret_cast<const char*>(pattern), 0));
}

// A connection for reading alone; null with *why when the file cannot be read.
sqlite3* OpenReader(const char* file, std::string* why) {
  // The caller closes the returned connection. SQLite usually hands out a handle even when opening
  // fails, so the error paths close it too; closing null does nothing.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file, &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, static_cast<int>(DesignedWaitMs(kBusyWaitMs)));
    std::string version;
    // Opening alone does not read the file. This query does, so a file that is not a database is
    // found here.
    rc = QueryText(db, "PRAGMA user_version", &version);
    // Only the exact version will do, older or newer: a read-only connection cannot run the
    // missing steps.
    if (rc == SQLITE_OK && std::atoi(version.c_str()) != kSchemaVersion) {
      *why = version == "0" ? "is not a call history"
                            : "holds schema " + version +
                                  "; run the follower with --history "
                                  "on it once to bring it up to date";
      sqlite3_close(db);
      return nullptr;
    }
  }
  if (rc != SQLITE_OK) {
    *why = Reason(db, rc);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_create_function(db, "number_matches", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                          NumberMatches, nullptr, nullptr);
  return db;
}

std::string ColumnText(sqlite3_stmt* s, int column) {
  // Taking the bytes with their length keeps text with embedded zeros whole. NULL comes back as an
  // empty string, so callers that must tell the two apart check the column type.
  const void* value = sqlite3_column_blob(s, column);
  return value != nullptr ? std::string(static_cast<const char*>(value),
                                        static_cast<size_t>(sqlite3_column_bytes(s, column)))
                          : std::string();
}

}  // namespace

// Turns a time such as 2024-03-10T12:00:00.5+01:00 into seconds since 1970, here 1710068400, which
// is 11:00 UTC. Returns 1 and leaves *seconds alone when the text has another form.
int ParseIsoTime(const std::string& text, long long* seconds) {
  int year = Number(text, 0, 4), month = Number(text, 5, 2), day = Number(text, 8, 2);
  int hour = Number(text, 11, 2), minute = Number(text, 14, 2), second = Number(text, 17, 2);
  // The number checks must come before the separators: a second that could be read proves at least
  // 19 characters, so text[4] to text[16] exist. Second 60 is let through for leap seconds.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60 || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return 1;
  // A fraction of any length is skipped, not rounded.
  size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    at++;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') at++;
  }
  long long offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    at++;
  } else {
    // A zone is required. At the end of the text both numbers are -1 and the time is refused.
    int hours = Number(text, at + 1, 2), minutes = Number(text, at + 4, 2);
    if (at >= text.size() || (text[at] != '+' && text[at] != '-') || hours < 0 || hours > 23 ||
        text[at + 3] != ':' || minutes < 0 || minutes > 59)
      return 1;
    // East of Greenwich is positive and is subtracted below: +01:00 gives 3600, -05:30 gives
    // -19800.
    offset = (hours * 60 + minutes) * 60 * (text[at] == '-' ? -1 : 1);
    at += 6;
  }
  // Anything after the zone makes the whole text invalid.
  if (at != text.size()) return 1;
  *seconds =
      (DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
       hour * 3600 + minute * 60 + second) -
      offset;
  return 0;
}

// Opens or creates the file, checks it, migrates it and prepares the two statements. Returns 1
// with *why on failure, and History.db is set only after every check has passed.
int OpenHistory(const char* file, int keepDays, std::string* why) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::string mode;
  if (rc == SQLITE_OK) {
    // Set before the first statement, so that the switch to WAL and the migration also wait for a
    // lock instead of failing at once.
    sqlite3_busy_timeout(db, static_cast<int>(DesignedWaitMs(kBusyWaitMs)));
    // SQLite falls back to reading alone when the file cannot be written.
    if (sqlite3_db_readonly(db, "main") == 1) rc = SQLITE_READONLY;
  }
  if (rc == SQLITE_OK) rc = QueryText(db, "PRAGMA journal_mode = WAL", &mode);
  if (rc == SQLITE_OK && mode != "wal") {
    *why = "cannot be switched to WAL mode (it stays in " + mode + " mode)";
    sqlite3_close(db);
    return 1;
  }
  // Every call is one transaction; in WAL mode NORMAL keeps every committed call through
  // a crash of the follower (only a power cut may lose the last ones).
  if (rc == SQLITE_OK) rc = Exec(db, "PRAGMA synchronous = NORMAL");
  std::string check;
  // Stops at the first problem found; a sound file answers with the single word ok.
  if (rc == SQLITE_OK) rc = QueryText(db, "PRAGMA quick_check(1)", &check);
  if (rc == SQLITE_OK && check != "ok") {
    *why = "is corrupt (" + check + ")";
    sqlite3_close(db);
    return 1;
  }
  if (rc != SQLITE_OK) {
    *why = Reason(db, rc);
    sqlite3_close(db);
    return 1;
  }
  if (Migrate(db, why) != 0) {
    sqlite3_close(db);
    return 1;
  }
  std::string insert = std::string("INSERT INTO calls(") + kColumns +
                       ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT DO NOTHING";
  // The parameters follow the binding order in WriteEnd. Because of outcome IS NULL the first end
  // wins, and a repeated one changes nothing.
  const char* update =
      "UPDATE calls SET outcome = ?, end_time = ?, rang_ms = ? "
      "WHERE pipe = ? AND started = ? AND id = ? AND outcome IS NULL";
  if (sqlite3_prepare_v2(db, insert.c_str(), -1, &History.insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, update, -1, &History.update, nullptr) != SQLITE_OK) {
    *why = sqlite3_errmsg(db);
    sqlite3_finalize(History.insert);
    sqlite3_finalize(History.update);
    sqlite3_close(db);
    return 1;
  }
  History.db = db;
  History.file = file;
  History.keepDays = keepDays;
  // Must come after History.db and keepDays are set, as Purge works on both. It also starts the
  // hourly interval.
  Purge(std::time(nullptr));
  return 0;
}

// Turns a feed event into a stored one. A hello stores nothing but names the run that later rings
// and ends belong to, so it must come before them.
int StoreEvent(const FeedEvent& event) {
  if (event.kind == FeedEventKind::kHello) {
    History.pipe = event.pipe;
    History.started = event.started;
    return 0;
  }
  if (event.kind == FeedEventKind::kEnd)
    return Store(
        {true,
         {},
         {History.pipe, History.started, event.id, event.time, event.outcome, event.rangMs}});
  // Other kinds of event are not part of the history and count as handled.
  if (event.kind != FeedEventKind::kRing) return 0;
  // The end fields are not filled in here; they come with the end event, through WriteEnd.
  StoredCall call;
  call.pipe = History.pipe;
  call.started = History.started;
  call.id = event.id;
  call.time = event.time;
  // The monitor always sends a time it can be read from; should one ever not be, the
  // call still counts, as of now.
  if (ParseIsoTime(event.time, &call.ringAt) != 0) call.ringAt = std::time(nullptr);
  call.number = event.number;
  call.shown = event.shown;
  call.hasName = event.name.has_value();
  call.name = event.name.value_or("");
  call.hasExtension = event.extension.has_value();
  call.extension = event.extension.value_or("");
  call.eaz = event.eaz.value_or(-1);
  call.called = event.called;
  call.service = event.service.value_or(-1);
  call.line = event.line;
  return Store({false, std::move(call), {}});
}

void CloseHistory() {
  if (History.db == nullptr) return;
  // One last try for the queue. If it stops with 3 events left and 2 had been dropped earlier, 5
  // are reported.
  size_t lost = Drain() ? 0 : History.pending.size();
  lost += History.dropped;
  if (lost != 0)
    std::fprintf(stderr, "ringwatch-follow: history %s: %zu events were not stored\n",
                 History.file.c_str(), lost);
  History.pending.clear();
  // The statements go first: sqlite3_close refuses to close a connection that still has some.
  sqlite3_finalize(History.insert);
  sqlite3_finalize(History.update);
  sqlite3_close(History.db);
  // Back to the initial state, so a second close does nothing and a new OpenHistory starts with an
  // empty queue.
  History = Writer{};
}

// Appends the matching calls to *calls, newest first. When reading fails halfway it returns 1, and
// the rows read so far stay in the vector.
int ReadCalls(const char* file, const CallFilter& filter, std::vector<StoredCall>* calls,
              std::string* why) {
  sqlite3* db = OpenReader(file, why);
  if (db == nullptr) return 1;
  // The constant condition lets every filter be added with AND, whichever comes first.
  std::string sql = std::string("SELECT ") + kColumns + " FROM calls WHERE 1";
  if (filter.missed) sql += " AND outcome = ?1";
  if (filter.since >= 0) sql += " AND ring_at >= ?2";
  if (!filter.number.empty()) sql += " AND number_matches(number, ?3)";
  // The same expression as in the calls_by_day index, which SQLite can use only if it is written
  // alike.
  if (!filter.day.empty()) sql += " AND substr(time, 1, 10) = ?4";
  // Calls of the same second are ordered by run and id, so the list does not change between reads.
  sql += " ORDER BY ring_at DESC, started DESC, id DESC";
  if (filter.limit > 0) sql += " LIMIT ?5";
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  if (rc == SQLITE_OK) {
    // The numbered parameters allow all five to be bound whatever the filters: one that the query
    // does not use has no effect, and the error for a number past the last is ignored.
    sqlite3_bind_text(s, 1, kMissedOutcome, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, filter.since);
    BindText(s, 3, filter.number);
    BindText(s, 4, filter.day);
    sqlite3_bind_int64(s, 5, filter.limit);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      StoredCall call;
      call.pipe = ColumnText(s, 0);
      call.started = ColumnText(s, 1);
      call.id = sqlite3_column_int64(s, 2);
      call.time = ColumnText(s, 3);
      call.ringAt = sqlite3_column_int64(s, 4);
      call.number = ColumnText(s, 5);
      call.shown = ColumnText(s, 6);
      // Keeps a missing name apart from an empty one, since both give an empty string.
      call.hasName = sqlite3_column_type(s, 7) != SQLITE_NULL;
      call.name = ColumnText(s, 7);
      call.hasExtension = sqlite3_column_type(s, 8) != SQLITE_NULL;
      call.extension = ColumnText(s, 8);
      call.eaz = sqlite3_column_type(s, 9) != SQLITE_NULL ? sqlite3_column_int(s, 9) : -1;
      call.called = ColumnText(s, 10);
      call.service = sqlite3_column_type(s, 11) != SQLITE_NULL ? sqlite3_column_int(s, 11) : -1;
      call.line = ColumnText(s, 12);
      call.outcome = ColumnText(s, 13);
      call.endTime = ColumnText(s, 14);
      call.rangMs = sqlite3_column_type(s, 15) != SQLITE_NULL ? sqlite3_column_int64(s, 15) : -1;
      calls->push_back(std::move(call));
    }
  }
  // The message belongs to the connection, so it is read before the statement and the connection
  // go.
  if (rc != SQLITE_DONE) *why = Reason(db, rc);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rc == SQLITE_DONE ? 0 : 1;
}

// The last count days up to the local date of now, oldest first, with zero counts. With count 3 on
// 2024-03-01 these are 2024-02-28, 2024-02-29 and 2024-03-01; a count of zero or less gives none.
std::vector<DayCount> LastDays(int count, long long now) {
  time_t when = static_cast<time_t>(now);
  tm local{};
  localtime_r(&when, &local);
  long long today = DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                  static_cast<unsigned>(local.tm_mday));
  std::vector<DayCount> days;
  // Stepping through day numbers and not through seconds keeps days of 23 or 25 hours from being
  // skipped or repeated.
  for (long long day = today - count + 1; day <= today; day++) {
    int year;
    unsigned month, dayOfMonth;
    CivilFromDays(day, &year, &month, &dayOfMonth);
    char text[48];
    // Zero-padded like the first ten characters of a stored time, so CountCallsPerDay can compare
    // the two as text.
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", year, month, dayOfMonth);
    days.push_back({text, 0, 0});
  }
  return days;
}

// Fills in the counts of the given days, which must be sorted oldest first because the first and
// last bound the query. Days without calls get no row and keep the counts they came with.
int CountCallsPerDay(const char* file, std::vector<DayCount>* days, std::string* why) {
  if (days->empty()) return 0;
  sqlite3* db = OpenReader(file, why);
  if (db == nullptr) return 1;
  sqlite3_stmt* s = nullptr;
  // The day is the date as written in the call's time, not one computed from ring_at. IS gives 0
  // for a call without an outcome, where = would give NULL.
  int rc = sqlite3_prepare_v2(db,
                              "SELECT substr(time, 1, 10), count(*), sum(outcome IS ?3) "
                              "FROM calls WHERE substr(time, 1, 10) BETWEEN ?1 AND ?2 GROUP BY 1",
                              -1, &s, nullptr);
  if (rc == SQLITE_OK) {
    BindText(s, 1, days->front().day);
    BindText(s, 2, days->back().day);
    sqlite3_bind_text(s, 3, kMissedOutcome, -1, SQLITE_STATIC);
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::string day = ColumnText(s, 0);
      for (DayCount& count : *days) {
        if (count.day != day) continue;
        count.calls = sqlite3_column_int64(s, 1);
        count.missed = sqlite3_column_int64(s, 2);
      }
    }
  }
  if (rc != SQLITE_DONE) *why = Reason(db, rc);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rc == SQLITE_DONE ? 0 : 1;
}
