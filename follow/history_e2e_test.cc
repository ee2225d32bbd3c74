// The follower's history with real monitors: every call stored once through a SIGKILL in a
// flood and a restart with replay, a refused file that leaves the other outputs, the list
// command, and the web server's answers to bad, oversized and too many requests.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "follow/history.h"
#include "tests/support/harness.h"

namespace {

using harness::Process;

// A monitor on \PIPE\RINGWATCH with the simulated adapter in a directory of its own.
struct HistoryRun : harness::MonitorRun {
  // The monitor and each follower of a test get this same environment, so both work in one runtime
  // directory that no other test shares.
  std::vector<std::string> Env() const {
    return {"XDG_RUNTIME_DIR=" + dir.path, "CAPI_SIM_CONTROL=" + dir.File("control")};
  }
  // The book must be there before the monitor starts, since -PB names it. True comes only once the
  // monitor has reported its interface as started and is listening, so a test may start a follower
  // or ring right after. The book's single line is why 0301234 shows as Office in the tests below.
  bool Start() {
    dir.Write("book", "0301234;Office\n");
    return MonitorRun::Start({"-PB:" + dir.File("book"), "-LE:1", "-LS:1", "-PN:\\PIPE\\RINGWATCH"},
                             "", Env()) &&
           monitor.WaitForOutput("ISDN-Interface started") && WaitUntilListening();
  }
  std::string Db() const { return dir.File("calls.db"); }
  // True means only that the process was started. The history file may not be there yet, so a test
  // has to wait for a message or for stored calls before it relies on one.
  bool StartFollower(Process& follower, std::vector<std::string> args) {
    std::vector<std::string> argv = {harness::Program("ringwatch-follow"), "\\PIPE\\RINGWATCH"};
    argv.insert(argv.end(), args.begin(), args.end());
    return follower.Start(argv, Env());
  }
};

// The default filter lets every call through, newest first. The result of the read is dropped, so
// a test that reads before the follower has made the file has to poll, as the WaitUntil calls
// below do.
std::vector<StoredCall> Stored(const std::string& db) {
  std::vector<StoredCall> calls;
  std::string why;
  ReadCalls(db.c_str(), {}, &calls, &why);
  return calls;
}

// An outcome stays empty until the call's end is stored, so each call with one adds 1 here and a
// call that is still ringing adds 0.
size_t Ended(const std::vector<StoredCall>& calls) {
  size_t n = 0;
  for (const StoredCall& call : calls) n += !call.outcome.empty();
  return n;
}

// The ids from 1 to count that calls lack, and those without an end, for a failure.
std::string Missing(const std::vector<StoredCall>& calls, int count) {
  // Sets are enough because only presence matters here; a call stored twice is caught by the size
  // check of the caller. With count 3, call 1 ended and call 3 still open, the text is "missing:
  // 2; not ended: 3".
  std::set<long long> ids, ended;
  for (const StoredCall& call : calls) {
    ids.insert(call.id);
    if (!call.outcome.empty()) ended.insert(call.id);
  }
  std::string text = "missing:";
  for (int id = 1; id <= count; id++)
    if (!ids.count(id)) text += " " + std::to_string(id);
  text += "; not ended:";
  // Only stored ids are looked at, so a call that is missing altogether is named once, in the
  // first part, and not again as one without an end.
  for (long long id : ids)
    if (!ended.count(id)) text += " " + std::to_string(id);
  return text;
}

// The same file passes through two followers of one monitor run: the first dies without any chance
// to close it, the second must add just what is lacking. Calls are told apart by id alone, which
// works because the monitor is never restarted here.
TEST(HistoryE2e, KeepsEveryCallOnceThroughAKillMidFloodAndARestart) {
  HistoryRun run;
  ASSERT_TRUE(run.Start());
  Process first;
  ASSERT_TRUE(run.StartFollower(first, {"--quiet", "--history", run.Db()}));
  // More than the 100 calls a replay holds: after the flood it covers calls 21 to 120, so calls 1
  // to 20 can only come from what the first follower had already written. With at least 40 calls
  // ended at the kill, at most 80 are left to fetch, which fits in the replay.
  constexpr int kCalls = 120;
  std::string flood;
  // Each call has a number of its own, tied to its id: i = 0 rings as 03011000 and becomes call 1,
  // i = 119 rings as 03011119 and becomes call 120. The check after the restart relies on this.
  for (int i = 0; i < kCalls; i++)
    flood += "ring 0301" + std::to_string(1000 + i) + " hangup=20 cause=caller\nwait 2\n";
  // The flood runs on its own thread so that this one can watch the file and kill the follower in
  // the middle of it. The script is captured by reference and so has to outlive the join below.
  std::thread ringing([&] { run.Ring(flood); });
  // Killed once a third of the flood is stored with its ends, while the rest is still
  // coming: the replay (the rings and ends of the monitor's last 100 calls) then holds
  // every call the follower had not stored.
  std::vector<StoredCall> before;
  // Each poll replaces the snapshot, so it ends up as the last state read before the kill.
  ASSERT_TRUE(harness::WaitUntil([&] {
    before = Stored(run.Db());
    return Ended(before) >= kCalls / 3;
  }));
  // SIGKILL cannot be caught, so CloseHistory does not run and only what had already reached the
  // file survives.
  kill(first.pid, SIGKILL);
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  // Had all 120 calls been stored by now, the restart would have nothing to add and the rest of
  // the test would prove nothing.
  EXPECT_LT(Stored(run.Db()).size(), static_cast<size_t>(kCalls)) << "killed after the flood";
  ringing.join();
  // All 120 rings have to be out before the second follower starts, so that it meets the rings it
  // lacks in the replay and not as live events.
  ASSERT_TRUE(run.monitor.WaitForOutput(" calling EAZ/MSN 1\r\n", 60000, kCalls));
  // Every call stored before the kill is still there, with what it had.
  std::vector<StoredCall> after = Stored(run.Db());
  // The first follower may have stored more calls between the last snapshot and the kill, so the
  // file may hold more than the snapshot but must not hold less.
  std::set<long long> kept;
  for (const StoredCall& call : after) kept.insert(call.id);
  for (const StoredCall& call : before) EXPECT_EQ(kept.count(call.id), 1u) << call.id;

  // The restart takes the calls of the replay and stores none twice.
  Process second;
  ASSERT_TRUE(run.StartFollower(second, {"--quiet", "--history", run.Db()}));
  // Both counts are needed, as a ring is stored before its end comes. A call stored twice would
  // push the size past 120 and keep this from coming true. The last read stays in the variable for
  // the failure text.
  ASSERT_TRUE(harness::WaitUntil([&] {
    after = Stored(run.Db());
    return after.size() == kCalls && Ended(after) == kCalls;
  })) << after.size()
      << " calls, " << Ended(after) << " ended; " << Missing(after, kCalls);
  std::set<long long> ids;
  for (const StoredCall& call : after) {
    ids.insert(call.id);
    EXPECT_EQ(call.outcome, "caller hung up") << call.id;
    EXPECT_EQ(call.number, "0301" + std::to_string(1000 + call.id - 1));
  }
  // 120 different ids with 1 as the lowest and 120 as the highest leave room for no gap and no
  // double.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kCalls);
  // The count is taken again after a further while, so that a double stored late would still show.
  second.Drain(200);
  EXPECT_EQ(Stored(run.Db()).size(), static_cast<size_t>(kCalls));
  kill(second.pid, SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(run.Quit(), 0);
}

// The follower runs without --quiet here, because the proof that it goes on is the call on its
// standard output.
TEST(HistoryE2e, ARefusedFileIsToldAndTheCallsStillShow) {
  HistoryRun run;
  ASSERT_TRUE(run.Start());
  // A full block of plain text, which lacks the header an SQLite file begins with.
  std::string notADatabase = run.dir.Write("notes.db", std::string(4096, 'x'));
  Process follower;
  ASSERT_TRUE(run.StartFollower(follower, {"--history", notADatabase}));
  // Waiting for the message first makes sure that the file has been refused before the call rings.
  ASSERT_TRUE(follower.WaitForErrors("ringwatch-follow: history " + notADatabase +
                                     " is not a database; following without a history\n"));
  ASSERT_TRUE(run.Ring("ring 0301234 hangup=0"));
  EXPECT_TRUE(follower.WaitForOutput("  Office calling EAZ/MSN 1\n"));
  // The refused file must keep every byte: it may be something of the user's, named by mistake.
  EXPECT_EQ(harness::ReadFile(notADatabase), std::string(4096, 'x'));
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
  EXPECT_EQ(run.Quit(), 0);
}

// One missed call from a number in the book and one answered elsewhere from a number that is not,
// so that the filters and the name each have a call to show and a call to leave out.
TEST(HistoryE2e, ListsTheStoredCallsInEachForm) {
  HistoryRun run;
  ASSERT_TRUE(run.Start());
  Process follower;
  ASSERT_TRUE(run.StartFollower(follower, {"--quiet", "--history", run.Db()}));
  ASSERT_TRUE(
      run.Ring("ring 0301234 hangup=10 cause=caller\nring 0891717 hangup=10 "
               "cause=elsewhere\n"));
  // Both ends must be stored before the follower stops, or the lists would show calls without an
  // outcome.
  ASSERT_TRUE(harness::WaitUntil([&] { return Ended(Stored(run.Db())) == 2; }));
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // found in standard output (or, for a failure, standard error)
  };
  const std::string db = run.Db();
  // Status 1 stands for a history that cannot be read, status 2 for arguments that are refused.
  // The start in 2999 lies after every ring, so that list succeeds and is empty.
  const Case cases[] = {
      {{"--history", db, "--list"}, 0, "  0891717  for EAZ/MSN 1  answered elsewhere  "},
      {{"--history", db, "--list", "--missed"}, 0, "  Office 0301234  for EAZ/MSN 1  missed  "},
      {{"--history", db, "--list", "--number", "089*", "--format", "csv"},
       0,
       "\"0891717\",\"0891717\",\"\",\"\",\"1\",\"EAZ/MSN 1\",\"1\",\"answered elsewhere\""},
      {{"--history", db, "--list", "--since", "1h", "--format", "json"},
       0,
       R"("number":"0301234","shown":"0301234","name":"Office","extension":null,"eaz":1,)"},
      {{"--history", db, "--list", "--since", "2999-01-01"}, 0, ""},
      {{"--history", run.dir.File("none.db"), "--list"},
       1,
       "ringwatch-follow: --list: history " + run.dir.File("none.db") + " cannot be opened"},
      {{"--history", db, "--list", "--format", "xml"},
       2,
       "ringwatch-follow: --format xml: is text, csv or json\n"},
      {{"--list"}, 2, "ringwatch-follow: --list, --keep-days and --http need --history FILE\n"},
      {{"--history", db, "--number", "030*"},
       2,
       "ringwatch-follow: --since, --number and --format need --list\n"},
      {{"--history", db, "--list", "--since", "last week"}, 2, "--since last week: takes"},
  };
  // No pipe is given and the follower has already ended: the list is made from the file alone.
  for (const Case& c : cases) {
    Process list;
    std::vector<std::string> argv = {harness::Program("ringwatch-follow")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(list.Start(argv, run.Env()));
    EXPECT_EQ(list.Wait(), c.status) << c.args.back();
    const std::string& seen = c.status == 0 ? list.output : list.errors;
    EXPECT_NE(seen.find(c.out), std::string::npos) << c.args.back() << ":\n" << seen;
    // An empty text is found in any output, so the check above cannot fail for such a case;
    // emptiness has to be tested by itself.
    if (c.out.empty()) {
      EXPECT_EQ(list.output, "");
    }
  }
  EXPECT_EQ(run.Quit(), 0);
}

// The port the follower says it serves on, from its standard error.
int ServedPort(Process& follower) {
  // The tests serve on port 0, which lets the system pick a free port, so the real one is known
  // only from this message. The number is read up to the first character that is no digit; -1 if
  // the message does not come.
  const std::string mark = "the call history is on http://127.0.0.1:";
  if (!follower.WaitForErrors(mark)) return -1;
  return std::atoi(follower.errors.c_str() + follower.errors.find(mark) + mark.size());
}

// Returns a connected socket that the caller has to close, or -1 with nothing left open.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  // A server that never answers makes recv fail after 20 seconds, so the test fails instead of
  // hanging.
  timeval limit = {20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends request and reads until the answer's headers are in (or the server closes).
std::string Ask(int port, const std::string& request, int* kept = nullptr) {
  int fd = Connect(port);
  if (fd < 0) return "no connection";
  // One send may take only part of a long request. An error ends the loop but not the function:
  // the server may refuse an oversized request before it has read it all, and its answer is still
  // wanted. MSG_NOSIGNAL turns a write to a closed connection into such an error; otherwise
  // SIGPIPE would end the test program.
  for (size_t done = 0; done < request.size();) {
    ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  // Reading stops at the blank line after the headers, as an event stream has no end to wait for.
  // The last read may bring some of the body along, which does no harm to callers that compare
  // only the status.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  // A caller that passes kept gets the open socket and must close it; without a connection, *kept
  // is left as it was.
  if (kept != nullptr)
    *kept = fd;
  else
    close(fd);
  return answer;
}

// The Host line names the address and port being served, which the server insists on. Anything in
// extra must be whole header lines, each with its own line end, because the blank line that closes
// the request follows directly.
std::string Get(int port, const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra +
         "\r\n";
}

TEST(HistoryE2e, TheWebServerAnswersBadRequestsAndKeepsServing) {
  HistoryRun run;
  ASSERT_TRUE(run.Start());
  Process follower;
  ASSERT_TRUE(
      run.StartFollower(follower, {"--quiet", "--history", run.Db(), "--http", "127.0.0.1:0"}));
  int port = ServedPort(follower);
  ASSERT_GT(port, 0) << follower.errors;
  struct Case {
    const char* why;
    std::string request;
    const char* status;
  };
  // In the second case, "GET / HTTP/1.1" and its line end take 16 characters and "Host: " takes 6,
  // so the address starts at 22 and is 9 long. Only the name is replaced; the port stays right.
  const Case cases[] = {
      {"the page", Get(port, "/"), "HTTP/1.1 200 "},
      {"another site's name for this address", Get(port, "/").replace(22, 9, "evil.test"),
       "HTTP/1.1 421 "},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 421 "},
      {"a method that changes things",
       "POST /calls.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: 2\r\n\r\nxx",
       "HTTP/1.1 405 "},
      {"a header line without a colon", Get(port, "/", "NoColon\r\n"), "HTTP/1.1 400 "},
      {"an unknown HTTP version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 505 "},
      {"headers larger than a request may be",
       Get(port, "/", "X-Big: " + std::string(20000, 'a') + "\r\n"), "HTTP/1.1 431 "},
      {"a day that is no date", Get(port, "/calls.json?day=2026-02-30x"), "HTTP/1.1 400 "},
      {"a limit out of range", Get(port, "/calls.json?limit=0"), "HTTP/1.1 400 "},
      {"a pattern longer than any number", Get(port, "/calls.csv?number=" + std::string(101, '1')),
       "HTTP/1.1 400 "},
      {"a path that is not there", Get(port, "/../../etc/passwd"), "HTTP/1.1 404 "},
  };
  // "HTTP/1.1 200 " is 13 characters long, so the comparison covers the version and the whole
  // status code. Each case has a connection of its own, and so also shows that the server outlived
  // the one before.
  for (const Case& c : cases) EXPECT_EQ(Ask(port, c.request).substr(0, 13), c.status) << c.why;

  // Sixteen live pages at once; the seventeenth is told to come back later.
  std::vector<int> streams;
  // The sockets are kept open after the headers, which is what keeps all sixteen streams live at
  // the same time.
  for (int i = 0; i < 16; i++) {
    int fd = -1;
    EXPECT_EQ(Ask(port, Get(port, "/events"), &fd).substr(0, 13), "HTTP/1.1 200 ") << i;
    streams.push_back(fd);
  }
  EXPECT_EQ(Ask(port, Get(port, "/events")).substr(0, 13), "HTTP/1.1 503 ");
  // A stream hears of a call at once.
  ASSERT_TRUE(run.Ring("ring 0301234 hangup=0"));
  std::string heard;
  char buffer[512];
  // An event may arrive in pieces, so the search runs over all that has been read so far. The
  // socket's time limit ends the loop if nothing comes.
  while (heard.find("data: ") == std::string::npos) {
    ssize_t n = recv(streams[0], buffer, sizeof buffer, 0);
    if (n <= 0) break;
    heard.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_NE(heard.find("data: "), std::string::npos) << heard;
  for (int fd : streams) close(fd);
  EXPECT_EQ(Ask(port, Get(port, "/days.json")).substr(0, 13), "HTTP/1.1 200 ");
  // Word of a call on a stream does not tell that it is in the file yet, hence the wait.
  EXPECT_TRUE(harness::WaitUntil([&] { return Stored(run.Db()).size() == 1; }));
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
  EXPECT_EQ(run.Quit(), 0);
}

TEST(HistoryE2e, TwoDownloadsOfTheWholeHistoryGoAtOnceAndAThirdWaits) {
  harness::ScopedTempDir dir;
  std::string db = dir.File("calls.db");
  // 40,000 calls: some 14 MB as JSON, more than the sockets between hold.
  std::string why;
  // Opening and closing once makes the file with its schema, so that the rows can be put in
  // directly instead of ringing 40,000 times.
  ASSERT_EQ(OpenHistory(db.c_str(), 0, &why), 0) << why;
  CloseHistory();
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // The recursive query counts i from 1 to 40000 and makes one call of each. ring_at starts from
  // 09:00:00+01:00 on that day and grows by a second per call, which gives the calls a clear order
  // although their time text is the same. Every call is a missed one.
  ASSERT_EQ(sqlite3_exec(handle,
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                         " WHERE i < 40000) INSERT INTO calls(pipe, started, id, time, ring_at,"
                         " number, shown, called, service, line, outcome, end_time, rang_ms)"
                         " SELECT '\\PIPE\\X', '2026-12-18T08:00:00.000+01:00', i,"
                         " '2026-12-18T09:00:00+01:00', 1797580800 + i, '0301' || i, '0301' || i,"
                         " 'Office', 1, '0301' || i || ' calling Office', 'caller hung up',"
                         " '2026-12-18T09:00:05+01:00', 5000 FROM n",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(handle);
  // No monitor runs in this test; the web server answers from the file alone.
  Process follower;
  // At full length the idle close (30 s) cannot end the slow clients' answers before the
  // third request, however long the lists take to make (a sanitizer's build needs seconds).
  ASSERT_TRUE(follower.Start(
      {harness::Program("ringwatch-follow"), "\\PIPE\\X", "--history", db, "--http", "127.0.0.1:0"},
      {"XDG_RUNTIME_DIR=" + dir.path, "RINGWATCH_WAIT_SCALE=1"}));
  int port = ServedPort(follower);
  ASSERT_GT(port, 0) << follower.errors;
  // Two clients that take the headers and then read no more hold their answers in flight.
  int slow[2] = {-1, -1};
  EXPECT_EQ(Ask(port, Get(port, "/calls.json"), &slow[0]).substr(0, 13), "HTTP/1.1 200 ");
  EXPECT_EQ(Ask(port, Get(port, "/calls.csv"), &slow[1]).substr(0, 13), "HTTP/1.1 200 ");
  // All the stored calls are missed ones and no limit is given, so this is a third download of the
  // full length.
  EXPECT_EQ(Ask(port, Get(port, "/calls.json?missed=1")).substr(0, 13), "HTTP/1.1 503 ");
  // The page's own lists are not held up by them.
  EXPECT_EQ(Ask(port, Get(port, "/calls.json?limit=500")).substr(0, 13), "HTTP/1.1 200 ");
  for (int fd : slow) close(fd);
  // The server notices the closed sockets in its own time, so the first tries may still be
  // refused. The number is that of row 1: "0301" followed by "1".
  EXPECT_TRUE(harness::WaitUntil([&] {
    return Ask(port, Get(port, "/calls.csv?number=03011")).substr(0, 13) == "HTTP/1.1 200 ";
  }));
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
}

// The refusals all come at the start, with status 2 and before anything is served; the last part
// then serves on loopback with a password.
TEST(HistoryE2e, APageBeyondLoopbackNeedsAPasswordFromAnOwnerOnlyFile) {
  harness::ScopedTempDir dir;
  std::string auth = dir.Write("auth", "anna\nsecret\n");
  // Readable by everyone, which the third case needs; the mode is narrowed before the follower
  // that is to accept the file starts.
  chmod(auth.c_str(), 0644);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first two cases differ only in the kind of address, IPv4 and IPv6 in brackets. 65536 is
  // one more than the highest port there is.
  const Case refused[] = {
      {{"--http", "192.0.2.1:8080"},
       "ringwatch-follow: --http on an address other than loopback needs --http-auth FILE"},
      {{"--http", "[2001:db8::1]:8080"}, "needs --http-auth FILE"},
      {{"--http", "127.0.0.1:8080", "--http-auth", auth},
       "ringwatch-follow: --http-auth " + auth + " is open to other users"},
      {{"--http", "host.example:80"}, "ringwatch-follow: --http host.example:80: not PORT"},
      {{"--http", "127.0.0.1:65536"}, "not PORT, ADDRESS:PORT or [ADDRESS]:PORT"},
      {{"--http-auth", auth}, "--http-auth needs --http"},
  };
  for (const Case& c : refused) {
    Process follower;
    std::vector<std::string> argv = {harness::Program("ringwatch-follow"), "\\PIPE\\X", "--history",
                                     dir.File("calls.db")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(follower.Start(argv, {"XDG_RUNTIME_DIR=" + dir.path}));
    EXPECT_EQ(follower.Wait(), 2) << c.args[1];
    EXPECT_NE(follower.errors.find(c.error), std::string::npos) << follower.errors;
  }

  // With a password the page asks for it, and takes only the right one.
  chmod(auth.c_str(), 0600);
  Process follower;
  ASSERT_TRUE(follower.Start({harness::Program("ringwatch-follow"), "\\PIPE\\X", "--history",
                              dir.File("calls.db"), "--http", "127.0.0.1:0", "--http-auth", auth},
                             {"XDG_RUNTIME_DIR=" + dir.path}));
  int port = ServedPort(follower);
  ASSERT_GT(port, 0) << follower.errors;
  // Loopback alone would need no password, but once a file is given it is asked for there too.
  EXPECT_EQ(Ask(port, Get(port, "/calls.json")).substr(0, 13), "HTTP/1.1 401 ");
  // anna:wrong and anna:secret in Basic form.
  EXPECT_EQ(Ask(port, Get(port, "/calls.json", "Authorization: Basic YW5uYTp3cm9uZw==\r\n"))
                .substr(0, 13),
            "HTTP/1.1 401 ");
  EXPECT_EQ(Ask(port, Get(port, "/calls.json", "Authorization: Basic YW5uYTpzZWNyZXQ=\r\n"))
                .substr(0, 13),
            "HTTP/1.1 200 ");
  // The password must not turn up in the follower's messages, even after a wrong and a right
  // login.
  EXPECT_EQ(follower.errors.find("secret"), std::string::npos);
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
}

}  // namespace
