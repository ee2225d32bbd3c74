// The call history: feed events to rows, restart with replay, refused files, the schema's
// migration, retention, the list's filters and its three forms.
#include "follow/history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "follow/event.h"
#include "follow/listing.h"
#include "tests/support/helpers.h"

namespace {

// A ring carries neither pipe nor start, so each stored row takes both from the hello before it.
// That is why every feed in these tests begins with a hello: pipe, start and id together tell one
// call from another.
constexpr char kHello[] =
    R"({"event":"hello","program":"ISDN Ringwatch for VIO","version":"1.7",)"
    R"("pipe":"\\PIPE\\RINGWATCH","started":"2026-12-18T23:00:00.123+01:00"})";
// Same pipe as kHello but a later start, so only the start can keep call 1 of this run apart from
// call 1 of the earlier one.
constexpr char kHelloRestarted[] =
    R"({"event":"hello","program":"ISDN Ringwatch for VIO","version":"1.7",)"
    R"("pipe":"\\PIPE\\RINGWATCH","started":"2026-12-19T08:00:00.001+01:00"})";
// Same start as kHello down to the millisecond, so only the pipe's name can tell the two monitors'
// calls apart.
constexpr char kHelloOtherPipe[] =
    R"({"event":"hello","program":"ISDN Ringwatch for VIO","version":"1.7",)"
    R"("pipe":"\\PIPE\\OFFICE","started":"2026-12-18T23:00:00.123+01:00"})";

// A ring of the contract's form; number goes in as JSON text.
std::string Ring(int id, const std::string& number, const std::string& time,
                 bool replayed = false) {
  // The number is spliced into three members, number, shown and line, without any escaping. An
  // argument with a bare quote or backslash would break the JSON, which is why the tests with odd
  // bytes write their own ring instead.
  return R"({"event":"ring","id":)" + std::to_string(id) + R"(,"time":")" + time +
         R"(","number":")" + number + R"(","shown":")" + number +
         R"(","name":null,"extension":null,"eaz":1,"called":"Office","service":1,"line":")" +
         number + R"( calling Office","replayed":)" + (replayed ? "true" : "false") + "}";
}

// The end time is fixed whatever ring it belongs to; only the id ties an end to its call. The CSV
// and JSON tests expect this very time as end_time.
std::string End(int id, const std::string& outcome, int rangMs, bool replayed = false) {
  return R"({"event":"end","id":)" + std::to_string(id) +
         R"(,"time":"2026-12-18T23:06:05+01:00","outcome":")" + outcome + R"(","rang_ms":)" +
         std::to_string(rangMs) + R"(,"replayed":)" + (replayed ? "true" : "false") + "}";
}

// The ring with each optional field filled: name, extension, eaz and service. Its counterpart
// kBareRing has them all null and an empty number, so the two together cover both sides of every
// null check.
constexpr char kNamedRing[] =
    R"({"event":"ring","id":7,"time":"2026-12-18T23:06:01+01:00","number":"0301239",)"
    R"("shown":"0301239","name":"Berlin head office","extension":"9","eaz":1,)"
    R"("called":"Office","service":1,"line":"Berlin head office (ext 9) calling Office",)"
    R"("replayed":false})";
// An empty number is a withheld one and differs from a null: number and shown stay strings, while
// name, extension, eaz and service are null.
constexpr char kBareRing[] =
    R"({"event":"ring","id":8,"time":"2026-12-18T23:07:00+01:00","number":"",)"
    R"("shown":"","name":null,"extension":null,"eaz":null,"called":"EAZ/MSN ?","service":null,)"
    R"("line":" calling EAZ/MSN ?","replayed":false})";

// Feeds lines to the open history; "reopen" closes and opens the file again, as a
// follower that ends and starts does.
void Feed(const std::string& file, const std::vector<std::string>& lines) {
  // An ASSERT in this helper ends Feed alone, not the test that called it; the test goes on to its
  // own checks, which then fail on the rows.
  std::string why;
  ASSERT_EQ(OpenHistory(file.c_str(), 0, &why), 0) << why;
  for (const std::string& line : lines) {
    // The marker is no JSON, so it has to be caught before ParseFeedEvent sees it. After
    // reopening, the lines that follow must find their calls by what the file holds, as a new
    // follower would.
    if (line == "reopen") {
      CloseHistory();
      ASSERT_EQ(OpenHistory(file.c_str(), 0, &why), 0) << why;
      continue;
    }
    // A fresh event for each line, so no field of an earlier line can show through in a later one.
    FeedEvent event;
    ASSERT_EQ(ParseFeedEvent(line, &event), 0) << line;
    EXPECT_EQ(StoreEvent(event), 0) << line;
  }
  // Closed before returning, so that the caller can read, alter or lock the file through a
  // connection of its own.
  CloseHistory();
}

// A call as a row of the test: "pipe|started-day|id|number|outcome|rang".
std::string Row(const StoredCall& call) {
  // The start is cut to its date to keep the expected rows short. A call without an end has an
  // empty outcome and a rangMs of -1, so its row ends in "||-1".
  return call.pipe + "|" + call.started.substr(0, 10) + "|" + std::to_string(call.id) + "|" +
         call.number + "|" + call.outcome + "|" + std::to_string(call.rangMs);
}

// The rows keep the order ReadCalls gave them, so comparing against a list checks the order,
// newest first, along with the contents.
std::vector<std::string> Rows(const std::string& file, const CallFilter& filter = {}) {
  std::vector<StoredCall> calls;
  std::string why;
  EXPECT_EQ(ReadCalls(file.c_str(), filter, &calls, &why), 0) << why;
  std::vector<std::string> rows;
  for (const StoredCall& call : calls) rows.push_back(Row(call));
  return rows;
}

// The three times rise from kT1 to kT3, which fixes the order expected of rows that use different
// ones.
const std::string kT1 = "2026-12-18T23:06:01+01:00";
const std::string kT2 = "2026-12-18T23:08:00+01:00";
const std::string kT3 = "2026-12-18T23:09:00+01:00";

// Each case feeds a list of lines to a file of its own and compares all rows read back, so an
// extra row fails a case just as a missing or changed one does.
TEST(HistoryStore, EventsBecomeOneRowPerCall) {
  struct Case {
    const char* why;
    std::vector<std::string> lines;
    std::vector<std::string> rows;  // newest first
  };
  // The front part of each row fed under kHello: its pipe and the day of its start, as Row writes
  // them.
  const std::string rw = "\\PIPE\\RINGWATCH|2026-12-18|";
  // In the first case Ring(1) makes a row with no outcome and End(1) fills it in, giving
  // "1|0301|caller hung up|4200". In the replay case five further lines repeat the hello and the
  // stored events; if they were not matched by pipe, start and id, two calls would turn into four
  // rows. With two ends for one call the first stays, so the row keeps "unknown|10".
  const Case cases[] = {
      {"a ring and its end",
       {kHello, Ring(1, "0301", kT1), End(1, "caller hung up", 4200)},
       {rw + "1|0301|caller hung up|4200"}},
      {"a ring whose end has not come", {kHello, Ring(1, "0301", kT1)}, {rw + "1|0301||-1"}},
      {"the replay of stored calls adds nothing",
       {kHello, Ring(1, "0301", kT1), End(1, "answered elsewhere", 900), Ring(2, "0302", kT2),
        kHello, Ring(1, "0301", kT1, true), End(1, "answered elsewhere", 900, true),
        Ring(2, "0302", kT2, true)},
       {rw + "2|0302||-1", rw + "1|0301|answered elsewhere|900"}},
      {"restart: the replay brings the end that came while the follower was away",
       {kHello, Ring(1, "0301", kT1), "reopen", kHello, Ring(1, "0301", kT1, true),
        End(1, "caller hung up", 3000, true), Ring(2, "0302", kT2)},
       {rw + "2|0302||-1", rw + "1|0301|caller hung up|3000"}},
      {"a second end of a call changes nothing",
       {kHello, Ring(1, "0301", kT1), End(1, "unknown", 10), End(1, "caller hung up", 20)},
       {rw + "1|0301|unknown|10"}},
      {"the same id of a restarted monitor is another call",
       {kHello, Ring(1, "0301", kT1), kHelloRestarted, Ring(1, "0309", kT3)},
       {"\\PIPE\\RINGWATCH|2026-12-19|1|0309||-1", rw + "1|0301||-1"}},
      {"the same id and start of another pipe is another call",
       {kHello, Ring(1, "0301", kT1), kHelloOtherPipe, Ring(1, "0309", kT2)},
       {"\\PIPE\\OFFICE|2026-12-18|1|0309||-1", rw + "1|0301||-1"}},
      {"an end whose ring was never seen is no call", {kHello, End(5, "caller hung up", 1)}, {}},
      {"hello, live and unknown kinds store nothing",
       {kHello, R"({"event":"live"})", Ring(3, "0303", kT1)},
       {rw + "3|0303||-1"}},
  };
  for (const Case& c : cases) {
    // A new directory per case, removed with the scope, so no row of one case can be taken for a
    // replay in the next.
    harness::ScopedTempDir dir;
    std::string file = dir.File("calls.db");
    Feed(file, c.lines);
    EXPECT_EQ(Rows(file), c.rows) << c.why;
  }
}

// Three rings go through parser, database and reader, and the fields are checked one by one,
// because Row leaves out most of them.
TEST(HistoryStore, EveryFieldAndEveryByteComesBack) {
  harness::ScopedTempDir dir;
  std::string file = dir.File("calls.db");
  // A number with an escape sequence, markup, a quote, a NUL and a byte that is no UTF-8.
  std::string hostile = R"({"event":"ring","id":9,"time":"2026-12-18T23:10:00.250-05:30",)"
                        R"("number":"\u001b[2J<script>\"\u0000\u00ff","shown":"x",)"
                        R"("name":null,"extension":null,"eaz":15,"called":"c","service":2,)"
                        R"("line":"l","replayed":false})";
  // Fed in the order 7, 8, 9 and read back as 9, 8, 7. The last ring's local clock says 23:10, but
  // its offset puts it more than six hours after the others.
  Feed(file, {kHello, kNamedRing, kBareRing, hostile});
  std::vector<StoredCall> calls;
  std::string why;
  ASSERT_EQ(ReadCalls(file.c_str(), {}, &calls, &why), 0) << why;
  // An ASSERT, since the lines below index the vector and would read past its end if a call were
  // absent.
  ASSERT_EQ(calls.size(), 3u);
  // Newest first by the instant: 23:10 at -05:30 is 04:40 the next day in UTC.
  const StoredCall& h = calls[0];
  EXPECT_EQ(h.number, std::string("\x1b[2J<script>\"\0\xff", 15));
  EXPECT_EQ(h.eaz, 15);
  EXPECT_EQ(h.service, 2);
  const StoredCall& bare = calls[1];
  EXPECT_EQ(bare.number, "");
  // A null text is told by its flag and a null number by -1, so an absent name cannot be confused
  // with an empty one.
  EXPECT_FALSE(bare.hasName);
  EXPECT_FALSE(bare.hasExtension);
  EXPECT_EQ(bare.eaz, -1);
  EXPECT_EQ(bare.service, -1);
  const StoredCall& named = calls[2];
  EXPECT_EQ(named.pipe, "\\PIPE\\RINGWATCH");
  EXPECT_EQ(named.started, "2026-12-18T23:00:00.123+01:00");
  EXPECT_EQ(named.id, 7);
  EXPECT_EQ(named.time, "2026-12-18T23:06:01+01:00");
  // ringAt is the instant in whole seconds since 1970, which orders calls with different offsets;
  // the text in time stays as the ring sent it.
  EXPECT_EQ(named.ringAt, 1797631561);  // 22:06:01 UTC
  EXPECT_TRUE(named.hasName);
  EXPECT_EQ(named.name, "Berlin head office");
  EXPECT_TRUE(named.hasExtension);
  EXPECT_EQ(named.extension, "9");
  EXPECT_EQ(named.eaz, 1);
  EXPECT_EQ(named.called, "Office");
  EXPECT_EQ(named.line, "Berlin head office (ext 9) calling Office");
}

// The first four texts name one instant in four ways and must give one number: 17:36:01 at -04:30
// is 22:06:01 UTC, and the fraction .999 is dropped, not rounded up. A text without an offset is
// refused, since it names no single instant.
TEST(HistoryStore, ReadsIsoTimesWithTheirOffsets) {
  struct Case {
    const char* text;
    int rc;
    long long seconds;
  };
  const Case cases[] = {
      {"2026-12-18T23:06:01+01:00", 0, 1797631561},
      {"2026-12-18T22:06:01Z", 0, 1797631561},
      {"2026-12-18T22:06:01.999+00:00", 0, 1797631561},
      {"2026-12-18T17:36:01-04:30", 0, 1797631561},
      {"2026-10-25T02:30:00+02:00", 0, 1792888200},  // the first of Berlin's two 02:30s
      {"2026-10-25T02:30:00+01:00", 0, 1792891800},  // and the second, an hour later
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2026-12-18T23:06:01", 1, 0},
      {"2026-12-18 23:06:01+01:00", 1, 0},
      {"2026-13-18T23:06:01+01:00", 1, 0},
      {"2026-12-18T23:06:01+01:00x", 1, 0},
      {"2026-12-18T23:06:01+0100", 1, 0},
      {"", 1, 0},
  };
  for (const Case& c : cases) {
    long long seconds = 0;
    EXPECT_EQ(ParseIsoTime(c.text, &seconds), c.rc) << c.text;
    // The seconds are compared only on success. Zero is a valid result, that of
    // 1970-01-01T00:00:00Z, so the return code alone tells a failure.
    if (c.rc == 0) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
}

// Runs SQL over its own connection, past the history code, to build files that the code did not
// write itself.
void Sql(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // On success error stays null, and streaming a null char pointer is not allowed, hence the empty
  // string in its place. sqlite3_free accepts null as well.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

void WriteText(const std::string& file, const std::string& text) {
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
}

// Each case makes one kind of unusable file and expects OpenHistory to fail with a reason that
// begins with the given text. The locked file comes after the table, because its other connection
// must stay open during the attempt.
TEST(HistoryStore, RefusesFilesItCannotUseAndSaysWhy) {
  // A writer that holds the file is waited for only briefly here.
  setenv("RINGWATCH_WAIT_SCALE", "0.01", 1);
  struct Case {
    const char* why;
    bool asRoot;  // root writes to any file, so a read-only one cannot be shown to it
    // A plain function pointer is enough, as the lambdas in the table capture nothing.
    void (*make)(const std::string& file);
    const char* reason;
  };
  const Case cases[] = {
      {"a text file", true, [](const std::string& f) { WriteText(f, std::string(4096, 'x')); },
       "is not a database"},
      {"a database with a page overwritten", true,
       [](const std::string& f) {
         // 2000 rows of 100 random bytes come to some 200,000 bytes, so the junk written below,
         // from byte 12288 to 28672, falls well inside the file. The start of the file is left
         // alone, so it still looks like a database, unlike the text file above.
         Sql(f,
             "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
             "FROM n WHERE i < 2000) INSERT INTO t SELECT randomblob(100) FROM n;");
         // Mode r+b changes bytes in place; wb would empty the file first and leave no database to
         // be corrupt.
         FILE* out = std::fopen(f.c_str(), "r+b");
         std::fseek(out, 4096 * 3, SEEK_SET);
         std::string junk(4096 * 4, '\x5a');
         std::fwrite(junk.data(), 1, junk.size(), out);
         std::fclose(out);
       },
       "is corrupt"},
      {"another program's database", true,
       [](const std::string& f) { Sql(f, "CREATE TABLE contacts(name)"); },
       "holds another program's tables, not a call history"},
      {"a history of a newer follower", true,
       [](const std::string& f) { Sql(f, "CREATE TABLE calls(x); PRAGMA user_version = 99"); },
       "was written by a newer ringwatch-follow (schema 99, this one knows 3)"},
      {"a directory", true, [](const std::string& f) { mkdir(f.c_str(), 0700); },
       "cannot be opened"},
      {"a read-only file", false,
       [](const std::string& f) {
         // The mode is changed last, since the SQL has to write first. The table t belongs to no
         // call history either, yet the expected reason is that the file is read-only.
         Sql(f, "PRAGMA journal_mode = WAL; CREATE TABLE t(x)");
         chmod(f.c_str(), 0400);
       },
       "is read-only"},
  };
  for (const Case& c : cases) {
    // Skips the one case that root would see succeed at writing, so the other cases still run for
    // root.
    if (!c.asRoot && geteuid() == 0) continue;
    harness::ScopedTempDir dir;
    std::string file = dir.File("calls.db");
    c.make(file);
    std::string why;
    EXPECT_NE(OpenHistory(file.c_str(), 0, &why), 0) << c.why;
    // Only the start is compared, which lets a reason go on with further detail after the words in
    // the table.
    EXPECT_EQ(why.substr(0, std::string(c.reason).size()), c.reason) << c.why << ": " << why;
    // Called after a refused open too, so that each case starts with no history open.
    CloseHistory();
  }

  // Locked: another writer holds the file in a transaction that does not end.
  harness::ScopedTempDir dir;
  std::string file = dir.File("calls.db");
  // A proper history with a call in it, so the lock is the only thing left to refuse the file for.
  Feed(file, {kHello, Ring(1, "0301", kT1)});
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // The transaction is left open on purpose and holds the lock while OpenHistory tries. Closing
  // the connection below rolls the DELETE back.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; DELETE FROM calls", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::string why;
  EXPECT_NE(OpenHistory(file.c_str(), 0, &why), 0);
  EXPECT_EQ(why, "is locked by another writer");
  sqlite3_close(other);
}

// The history is opened before the lock is taken, so here it is StoreEvent that meets the lock,
// not OpenHistory as in the test above.
TEST(HistoryStore, KeepsCallsThatMeetALockedFileUntilItIsFree) {
  setenv("RINGWATCH_WAIT_SCALE", "0.01", 1);
  harness::ScopedTempDir dir;
  std::string file = dir.File("calls.db");
  std::string why;
  ASSERT_EQ(OpenHistory(file.c_str(), 0, &why), 0) << why;
  FeedEvent event;
  ASSERT_EQ(ParseFeedEvent(kHello, &event), 0);
  // The hello goes in while the file is still free, so the rings that follow already have their
  // pipe and start.
  StoreEvent(event);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first change, so the two
  // rings below are sure to meet it.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Descriptor 2 is standard error, where the history tells of its failures; it goes to a file
  // until Restore.
  harness::CapturedOutput errors(2, dir.File("errors"));
  for (int id : {1, 2}) {
    ASSERT_EQ(ParseFeedEvent(Ring(id, "030" + std::to_string(id), kT1), &event), 0);
    // Nonzero says that the ring did not reach the file. It must not be lost, though: nobody sends
    // it again in this test.
    EXPECT_NE(StoreEvent(event), 0);
  }
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // One event after the lock is gone has to bring everything in. The end of call 1 can find its
  // row only if the held ring 1 is stored before it, and ring 2 must follow without an event of
  // its own.
  ASSERT_EQ(ParseFeedEvent(End(1, "caller hung up", 5), &event), 0);
  EXPECT_EQ(StoreEvent(event), 0);
  CloseHistory();
  // Restored before the checks, so that their own messages reach the real standard error and not
  // the file.
  errors.Restore();
  // The failure is told once, and once more when the calls are stored again.
  EXPECT_EQ(harness::Count(errors.Text(), "is locked by another writer"), 1u) << errors.Text();
  EXPECT_EQ(harness::Count(errors.Text(), "storing calls again"), 1u) << errors.Text();
  const std::string rw = "\\PIPE\\RINGWATCH|2026-12-18|";
  // Both rings carry the time kT1, so this also fixes the order of calls that rang in the same
  // second: the higher id comes first.
  EXPECT_EQ(Rows(file),
            (std::vector<std::string>{rw + "2|0302||-1", rw + "1|0301|caller hung up|5"}));
}

// Builds a file of schema 1 by hand, then shows that reading refuses it, that opening it to store
// events upgrades it, and that the old call can still take its end.
TEST(HistoryStore, BringsAnOlderSchemaUpToDateAndKeepsItsCalls) {
  harness::ScopedTempDir dir;
  std::string file = dir.File("calls.db");
  // The first schema as a follower of that version left it, with one call.
  Sql(file,
      "CREATE TABLE calls(pipe TEXT NOT NULL, started TEXT NOT NULL, id INTEGER NOT NULL,"
      " time TEXT NOT NULL, ring_at INTEGER NOT NULL, number TEXT NOT NULL, shown TEXT NOT NULL,"
      " name TEXT, extension TEXT, eaz INTEGER, called TEXT NOT NULL, service INTEGER,"
      " line TEXT NOT NULL, outcome TEXT, end_time TEXT, rang_ms INTEGER,"
      " PRIMARY KEY(pipe, started, id));"
      "INSERT INTO calls VALUES('\\PIPE\\RINGWATCH', '2026-12-18T23:00:00.123+01:00', 1,"
      " '2026-12-18T23:06:01+01:00', 1797631561, '0301', '0301', NULL, NULL, 1, 'Office', 1,"
      " '0301 calling Office', NULL, NULL, NULL);"
      "PRAGMA user_version = 1;");
  // A reader does not take a file of another schema for its own.
  std::vector<StoredCall> calls;
  std::string why;
  // ReadCalls leaves the upgrade to OpenHistory and fails, so a reader started before the follower
  // gets an error and not a list.
  EXPECT_NE(ReadCalls(file.c_str(), {}, &calls, &why), 0);
  // No ring is sent, only the end. It must match the old row by pipe, start and id, so that row
  // carries the same pipe and start as kHello. The number 0301 in the result can come only from
  // before the upgrade.
  Feed(file, {kHello, End(1, "caller hung up", 700)});
  EXPECT_EQ(Rows(file),
            std::vector<std::string>{"\\PIPE\\RINGWATCH|2026-12-18|1|0301|caller hung up|700"});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  // One row with three values: the schema's number, how many of the two named indexes exist, and
  // the journal mode. They are read over a separate connection, so they show what is in the file.
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT (SELECT user_version FROM pragma_user_version),"
                               " (SELECT count(*) FROM sqlite_schema"
                               "  WHERE name IN ('calls_by_time', 'calls_by_day')),"
                               " (SELECT journal_mode FROM pragma_journal_mode)",
                               -1, &s, nullptr),
            SQLITE_OK);
  // Column values may be read only while the statement stands on a row, hence the ASSERT.
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 3);
  EXPECT_EQ(sqlite3_column_int(s, 1), 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 2)), "wal");
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(s);
  sqlite3_close(db);
}

// Counts back in steps of 86400 seconds and writes the result in UTC with a Z, so neither the
// machine's time zone nor a clock change shifts it.
std::string IsoDaysAgo(int days) {
  time_t when = std::time(nullptr) - days * 86400L;
  tm utc{};
  gmtime_r(&when, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Retention is measured from the present, so the rings are dated relative to now. With a limit of
// 30 days the call of 40 days ago goes, and that of 29 days ago stays with a day to spare for the
// time the test takes.
TEST(HistoryStore, KeepDaysDropsOlderCallsWhenOpened) {
  harness::ScopedTempDir dir;
  std::string file = dir.File("calls.db");
  Feed(file, {kHello, Ring(1, "0301", IsoDaysAgo(40)), Ring(2, "0302", IsoDaysAgo(29)),
              Ring(3, "0303", IsoDaysAgo(0))});
  std::string why;
  // No event is fed here: opening alone has to drop the old call.
  ASSERT_EQ(OpenHistory(file.c_str(), 30, &why), 0) << why;
  CloseHistory();
  const std::string rw = "\\PIPE\\RINGWATCH|2026-12-18|";
  // The date in these rows is that of the hello's start, not of the rings. All three calls share
  // it, so it cannot be what retention goes by.
  EXPECT_EQ(Rows(file), (std::vector<std::string>{rw + "3|0303||-1", rw + "2|0302||-1"}));
}

// The list's fixture: six calls over three days, two of them missed.
const std::vector<std::string> kListCalls = {
    kHello,
    Ring(1, "0301234", "2026-12-16T09:00:00+01:00"),
    End(1, "caller hung up", 5000),
    Ring(2, "0891717", "2026-12-16T23:30:00+01:00"),
    End(2, "answered elsewhere", 3000),
    Ring(3, "0301999", "2026-12-17T08:00:00+01:00"),
    End(3, "unknown", 100),
    Ring(4, "+49301", "2026-12-17T12:00:00+01:00"),
    Ring(5, "0301234", "2026-12-18T00:10:00+01:00"),
    End(5, "caller hung up", 7000),
    Ring(6, "SIP:alice", "2026-12-18T10:00:00+01:00"),
};

// Runs each filter over the same six calls and compares ids in order. Calls 1 and 5 are the missed
// ones: 2 was answered elsewhere, 3 ended as unknown, and 4 and 6 have no end at all.
TEST(HistoryList, FiltersPickTheCallsNewestFirst) {
  harness::ScopedTempDir dir;
  std::string file = dir.File("calls.db");
  Feed(file, kListCalls);
  long long dec17 = 0;
  // Midnight at +01:00 falls between call 2, at 23:30 on the 16th, and call 3, at 08:00 on the
  // 17th, so this bound leaves 6, 5, 4 and 3.
  ParseIsoTime("2026-12-17T00:00:00+01:00", &dec17);
  struct Case {
    const char* why;
    CallFilter filter;
    std::vector<long long> ids;
  };
  // The values false, -1, "", "" and 0 each leave their condition out, so a case shows just the
  // conditions it sets.
  auto filter = [](bool missed, long long since, const char* number, const char* day, long limit) {
    CallFilter f;
    f.missed = missed;
    f.since = since;
    f.number = number;
    f.day = day;
    f.limit = limit;
    return f;
  };
  // Conditions add up: of the three calls that "0301*" finds, 5, 3 and 1, call 3 was not missed
  // and call 1 came before the 17th, which leaves 5. Call 5 rang at 00:10 at +01:00, still the
  // 17th in UTC, yet it belongs to the 18th, because the day is read as the ring wrote it.
  const Case cases[] = {
      {"all", filter(false, -1, "", "", 0), {6, 5, 4, 3, 2, 1}},
      {"missed: rang and nobody answered", filter(true, -1, "", "", 0), {5, 1}},
      {"since a time", filter(false, dec17, "", "", 0), {6, 5, 4, 3}},
      {"a number exactly", filter(false, -1, "0301234", "", 0), {5, 1}},
      {"a star for any run", filter(false, -1, "0301*", "", 0), {5, 3, 1}},
      {"a star in front", filter(false, -1, "*1717", "", 0), {2}},
      {"a star matches nothing too", filter(false, -1, "0301234*", "", 0), {5, 1}},
      {"letters without regard to case", filter(false, -1, "sip:ALICE", "", 0), {6}},
      {"a plus is an ordinary character", filter(false, -1, "+49*", "", 0), {4}},
      {"a prefix alone is no match", filter(false, -1, "0301", "", 0), {}},
      {"a day, by the ring's own date", filter(false, -1, "", "2026-12-16", 0), {2, 1}},
      {"missed on a day", filter(true, -1, "", "2026-12-18", 0), {5}},
      {"missed from a number since a time", filter(true, dec17, "0301*", "", 0), {5}},
      {"the newest few", filter(false, -1, "", "", 2), {6, 5}},
  };
  for (const Case& c : cases) {
    std::vector<StoredCall> calls;
    std::string why;
    ASSERT_EQ(ReadCalls(file.c_str(), c.filter, &calls, &why), 0) << why;
    std::vector<long long> ids;
    for (const StoredCall& call : calls) ids.push_back(call.id);
    EXPECT_EQ(ids, c.ids) << c.why;
  }
}

TEST(HistoryList, CountsCallsAndMissedCallsPerDay) {
  harness::ScopedTempDir dir;
  std::string file = dir.File("calls.db");
  Feed(file, kListCalls);
  // The caller names the days and gets the counts filled in. The 15th has no calls and must stay
  // in the list with 0/0.
  std::vector<DayCount> days = {{"2026-12-15"}, {"2026-12-16"}, {"2026-12-17"}, {"2026-12-18"}};
  std::string why;
  ASSERT_EQ(CountCallsPerDay(file.c_str(), &days, &why), 0) << why;
  std::vector<std::string> counts;
  for (const DayCount& d : days)
    counts.push_back(d.day + " " + std::to_string(d.calls) + "/" + std::to_string(d.missed));
  // Each entry reads day, calls/missed. The 17th has calls 3 and 4, neither of them missed, hence
  // 2/0.
  EXPECT_EQ(counts, (std::vector<std::string>{"2026-12-15 0/0", "2026-12-16 2/1", "2026-12-17 2/0",
                                              "2026-12-18 2/1"}));
}

TEST(HistoryList, LastDaysEndTodayAcrossMonthsAndYears) {
  // LastDays goes by local dates, so the zone is fixed here. The setting holds for the whole
  // process, and tzset makes the C library take it up.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  long long now = 0;
  // Half past midnight in Berlin is still 23:30 on 1 January in UTC, so a list built from UTC
  // dates would end a day early.
  ParseIsoTime("2027-01-02T00:30:00+01:00", &now);
  std::vector<DayCount> days = LastDays(30, now);
  // Today counts as one of the 30: 4 to 31 December are 28 days, and 1 and 2 January make 30.
  // Index 28 is therefore New Year's Day.
  ASSERT_EQ(days.size(), 30u);
  EXPECT_EQ(days.front().day, "2026-12-04");
  EXPECT_EQ(days[28].day, "2027-01-01");
  EXPECT_EQ(days.back().day, "2027-01-02");
}

TEST(HistoryList, ReadsSinceValues) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 23:06:01 on 18 December 2026 in Berlin. A fixed now gives "7d" and "3h" exact results.
  long long now = 1797631561;
  struct Case {
    const char* text;
    int rc;
    long long seconds;
  };
  // A value without seconds means second 0, so "T23:06" gives one less than now. "d" has no count,
  // "7w" no known unit, and "T23" stops before the minutes; each is refused outright, not read in
  // part.
  const Case cases[] = {
      {"2026-12-18", 0, 1797548400},  // midnight in Berlin, 23:00 UTC the day before
      {"2026-12-18T23:06", 0, 1797631560},
      {"2026-12-18T23:06:01", 0, 1797631561},
      {"7d", 0, now - 7 * 86400},
      {"3h", 0, now - 3 * 3600},
      {"d", 1, 0},
      {"7w", 1, 0},
      {"-7d", 1, 0},
      {"2026-12-18T23", 1, 0},
      {"2026-12-18 23:06", 1, 0},
      {"2026-12-32", 1, 0},
      {"yesterday", 1, 0},
  };
  for (const Case& c : cases) {
    long long seconds = 0;
    EXPECT_EQ(ReadSince(c.text, now, &seconds), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
  }
}

// One set of calls goes through all three writers, and the whole output is compared, so
// separators, line ends and escapes count too.
TEST(HistoryList, WritesTextCsvAndJson) {
  harness::ScopedTempDir dir;
  std::string file = dir.File("calls.db");
  // The number holds a real escape byte, while shown holds the four characters \x1B in its place.
  // It also starts with = and has a quote in it, to reach the CSV and JSON escapes.
  std::string hostile = R"({"event":"ring","id":9,"time":"2026-12-18T23:10:00+01:00",)"
                        R"("number":"=cmd\u001b<b>\"","shown":"=cmd\\x1B<b>\"","name":null,)"
                        R"("extension":null,"eaz":1,"called":"Office","service":1,)"
                        R"("line":"x","replayed":false})";
  // Read back newest first, calls[0] is id 10, calls[1] the hostile ring, calls[2] the bare one
  // and calls[3] the named one, the only call with an end.
  Feed(file, {kHello, kNamedRing, End(7, "caller hung up", 4250), kBareRing,
              Ring(10, "+4930", "2026-12-18T23:11:00+01:00"), hostile});
  std::vector<StoredCall> calls;
  std::string why;
  ASSERT_EQ(ReadCalls(file.c_str(), {}, &calls, &why), 0) << why;

  std::string text;
  AppendCallsText(&text, calls);
  // The text uses shown, not number, so no raw escape byte appears. The 4250 ms are cut to 4.2 s,
  // not rounded.
  EXPECT_EQ(text,
            "2026-12-18 23:11:00  +4930  for Office  -\n"
            "2026-12-18 23:10:00  =cmd\\x1B<b>\"  for Office  -\n"
            "2026-12-18 23:07:00  withheld  for EAZ/MSN ?  -\n"
            "2026-12-18 23:06:01  Berlin head office (ext 9) 0301239  for Office  missed  4.2 s\n");

  std::string csv;
  AppendCallsCsv(&csv, {calls[0], calls[1], calls[3]});
  // +4930 stays as it is, while =cmd gets a ' in front and its quote is doubled. The escape byte
  // in number passes through unchanged.
  EXPECT_EQ(csv,
            "time,number,shown,name,extension,eaz,called,service,outcome,rang_ms,end_time,pipe,"
            "started,id\r\n"
            "\"2026-12-18T23:11:00+01:00\",\"+4930\",\"+4930\",\"\",\"\",\"1\",\"Office\",\"1\","
            "\"\",\"\",\"\",\"\\PIPE\\RINGWATCH\",\"2026-12-18T23:00:00.123+01:00\",\"10\"\r\n"
            "\"2026-12-18T23:10:00+01:00\",\"'=cmd\x1b<b>\"\"\",\"'=cmd\\x1B<b>\"\"\",\"\",\"\","
            "\"1\",\"Office\",\"1\",\"\",\"\",\"\",\"\\PIPE\\RINGWATCH\","
            "\"2026-12-18T23:00:00.123+01:00\",\"9\"\r\n"
            "\"2026-12-18T23:06:01+01:00\",\"0301239\",\"0301239\",\"Berlin head office\",\"9\","
            "\"1\",\"Office\",\"1\",\"caller hung up\",\"4250\",\"2026-12-18T23:06:05+01:00\","
            "\"\\PIPE\\RINGWATCH\",\"2026-12-18T23:00:00.123+01:00\",\"7\"\r\n");

  std::string json;
  AppendCallsJson(&json, {calls[1], calls[3]});
  EXPECT_EQ(json,
            R"([{"time":"2026-12-18T23:10:00+01:00","number":"=cmd\u001b<b>\"",)"
            R"("shown":"=cmd\\x1B<b>\"","name":null,"extension":null,"eaz":1,"called":"Office",)"
            R"("service":1,"line":"x","outcome":null,"missed":false,"rang_ms":null,)"
            R"("end_time":null,"pipe":"\\PIPE\\RINGWATCH",)"
            R"("started":"2026-12-18T23:00:00.123+01:00","id":9},)"
            R"({"time":"2026-12-18T23:06:01+01:00","number":"0301239","shown":"0301239",)"
            R"("name":"Berlin head office","extension":"9","eaz":1,"called":"Office",)"
            R"("service":1,"line":"Berlin head office (ext 9) calling Office",)"
            R"("outcome":"caller hung up","missed":true,"rang_ms":4250,)"
            R"("end_time":"2026-12-18T23:06:05+01:00","pipe":"\\PIPE\\RINGWATCH",)"
            R"("started":"2026-12-18T23:00:00.123+01:00","id":7}])"
            "\n");
}

}  // namespace
