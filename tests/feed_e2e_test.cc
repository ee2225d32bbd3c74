// The monitor's event feed as its clients see it: the real program and the simulated
// adapter, with clients that read, one that never reads, and one too many.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/harness.h"

using harness::FeedClient;
using harness::Process;

namespace {

struct FeedRun : harness::MonitorRun {
  std::vector<std::string> Env() const { return {"XDG_RUNTIME_DIR=" + dir.path}; }
  std::string FeedSocket() const { return dir.path + "/ringwatch-pipes/RINGWATCH.events"; }

  bool Start(const std::string& book = "030123*;Berlin head office\n0555;Anna\n") {
    dir.Write("book", book);
    return MonitorRun::Start({"-PB:" + dir.File("book"), "-LE:1", "-LE:3", "-LS:1", "-LS:7",
                              "-EI:1:Office", "-PN:\\PIPE\\RINGWATCH"},
                             "", Env()) &&
           monitor.WaitForOutput("ISDN-Interface started") &&
           harness::WaitUntil([&] { return std::filesystem::exists(FeedSocket()); });
  }
  // Connects a client; it has read the greeting, the replay and the live mark when
  // expected lines have come.
  bool Connect(FeedClient* client, size_t expected) {
    client->fd = harness::ConnectUnixSocket(FeedSocket());
    return client->fd >= 0 && client->WaitForLines(expected);
  }
};

TEST(EventFeed, SixteenClientsGetTheReplayAndEveryCallAndTheSeventeenthIsTurnedAway) {
  FeedRun run;
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(run.WaitUntilListening());
  // The first call ends before the second rings, so the replay's order is fixed.
  ASSERT_TRUE(
      run.Ring("ring 0301239 eaz=1 hangup=0 plci=0x221\ndisconnect 0x221 reason=0x349A\n"
               "ring 0555 eaz=3 si=7 hangup=0 plci=0x222\n"));
  ASSERT_TRUE(run.WaitForLine("Anna calling EAZ/MSN 3"));

  std::vector<FeedClient> clients(16);
  // A greeting, two rings and the first call's end, the live mark.
  for (FeedClient& client : clients) ASSERT_TRUE(run.Connect(&client, 5));
  const std::vector<std::string>& first = clients[0].lines;
  EXPECT_TRUE(std::regex_match(
      first[0], std::regex("\\{\"event\":\"hello\",\"program\":\"ISDN Ringwatch for VIO\","
                           "\"version\":\"1.7\",\"pipe\":\"\\\\\\\\PIPE\\\\\\\\RINGWATCH\","
                           "\"started\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}"
                           "[+-]\\d\\d:\\d\\d\"\\}")))
      << first[0];
  EXPECT_TRUE(std::regex_match(
      first[1],
      std::regex("\\{\"event\":\"ring\",\"id\":1,\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
                 "\\d\\d[+-]\\d\\d:\\d\\d\",\"number\":\"0301239\",\"shown\":\"0301239\","
                 "\"name\":\"Berlin head office\",\"extension\":\"9\",\"eaz\":1,\"called\":"
                 "\"Office\",\"service\":1,\"line\":\"Berlin head office \\(ext 9\\) calling "
                 "Office\",\"replayed\":true\\}")))
      << first[1];
  EXPECT_EQ(harness::JsonField(first[3], "event"), "\"ring\"");
  EXPECT_EQ(harness::JsonField(first[3], "name"), "\"Anna\"");
  EXPECT_EQ(harness::JsonField(first[3], "extension"), "null") << "a pattern without *";
  EXPECT_EQ(harness::JsonField(first[3], "eaz"), "3");
  EXPECT_EQ(harness::JsonField(first[3], "called"), "\"EAZ/MSN 3\"");
  EXPECT_EQ(harness::JsonField(first[3], "service"), "7");
  EXPECT_TRUE(
      std::regex_match(first[2], std::regex("\\{\"event\":\"end\",\"id\":1,\"time\":\"[^\"]+\","
                                            "\"outcome\":\"answered elsewhere\",\"rang_ms\":"
                                            "\\d+,\"replayed\":true\\}")))
      << first[2];
  EXPECT_EQ(first[4], "{\"event\":\"live\"}");
  for (const FeedClient& client : clients) EXPECT_EQ(client.lines, first) << "all alike";

  FeedClient seventeenth;
  seventeenth.fd = harness::ConnectUnixSocket(run.FeedSocket());
  ASSERT_GE(seventeenth.fd, 0);
  ASSERT_TRUE(seventeenth.WaitForEnd());
  EXPECT_TRUE(seventeenth.lines.empty() && seventeenth.pending.empty()) << "not a byte";

  // How each end is told, from the Info word of the DISCONNECT_IND.
  struct Row {
    const char* reason;
    const char* outcome;
  };
  const Row kRows[] = {
      {"0x3490", "caller hung up"},
      {"0x349A", "answered elsewhere"},
      {"0x3304", "answered elsewhere"},
      {"0", "unknown"},
      {"0x3301", "unknown"},
  };
  size_t expected = 5;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.reason);
    ASSERT_TRUE(
        run.Ring(std::string("ring 0301234 eaz=1 hangup=0 plci=0x300\ndisconnect 0x300 reason=") +
                 row.reason));
    expected += 2;
    for (FeedClient& client : clients) ASSERT_TRUE(client.WaitForLines(expected));
    const std::string& ring = clients[15].lines[expected - 2];
    const std::string& end = clients[15].lines[expected - 1];
    EXPECT_EQ(harness::JsonField(ring, "event"), "\"ring\"");
    EXPECT_EQ(harness::JsonField(ring, "replayed"), "false");
    EXPECT_EQ(harness::JsonField(end, "id"), harness::JsonField(ring, "id"));
    EXPECT_EQ(harness::JsonField(end, "outcome"), std::string("\"") + row.outcome + "\"");
    EXPECT_EQ(harness::JsonField(end, "replayed"), "false");
  }
  // A call the monitor never reported has no end.
  ASSERT_TRUE(run.Ring("disconnect 0x777 reason=0x3490\ndisconnect 0x222 reason=0x3490"));
  for (FeedClient& client : clients) ASSERT_TRUE(client.WaitForLines(expected + 1));
  EXPECT_EQ(harness::JsonField(clients[3].lines[expected], "id"), "2");

  // Leaving one makes room for one more.
  close(clients[0].fd);
  clients[0].fd = -1;
  FeedClient late;
  ASSERT_TRUE(run.Connect(&late, 5));
  EXPECT_EQ(run.Quit(), 0);
  EXPECT_EQ(harness::Count(run.monitor.output, "Event feed"), 0u)
      << "the feed says nothing on the console while all is well: " << run.monitor.output;
  for (size_t i = 1; i < clients.size(); i++) EXPECT_TRUE(clients[i].WaitForEnd());
  EXPECT_TRUE(late.WaitForEnd());
  EXPECT_FALSE(std::filesystem::exists(run.FeedSocket())) << "removed at the end";
}

TEST(EventFeed, AClientThatNeverReadsIsDroppedAndTheOthersGetEveryCall) {
  FeedRun run;
  ASSERT_TRUE(run.Start());
  FeedClient idle;
  idle.fd = harness::ConnectUnixSocket(run.FeedSocket());
  ASSERT_GE(idle.fd, 0);
  FeedClient reader;
  ASSERT_TRUE(run.Connect(&reader, 2));
  ASSERT_TRUE(run.WaitUntilListening());

  // Long numbers make the events big, so the idle client's share fills soon. The calls
  // go in batches that the driver's queue of 40 messages holds.
  const std::string digits(150, '7');
  constexpr int kCalls = 600;
  for (int call = 1; call <= kCalls; call += 10) {
    std::string batch;
    for (int i = call; i < call + 10; i++)
      batch += "ring " + digits + std::to_string(1000 + i) + " eaz=1 hangup=1\n";
    ASSERT_TRUE(run.Ring(batch));
    ASSERT_TRUE(run.WaitForLine(digits + std::to_string(1000 + call + 9) + " calling Office"));
    ASSERT_TRUE(reader.WaitForLines(2 + 2 * static_cast<size_t>(call + 9)));
  }
  ASSERT_TRUE(
      run.monitor.WaitForOutput("  Event feed client dropped: it did not read its events\r\n"));
  EXPECT_EQ(harness::Count(run.monitor.output, "Event feed client dropped"), 1u);
  ASSERT_TRUE(idle.WaitForEnd()) << "its stream ends";
  size_t rings = 0;
  for (const std::string& line : reader.lines)
    rings += harness::JsonField(line, "event") == "\"ring\"";
  EXPECT_EQ(rings, static_cast<size_t>(kCalls));
  EXPECT_EQ(harness::Count(run.monitor.output, " calling Office\r\n"), static_cast<size_t>(kCalls));

  // The replay holds the last 100 calls, each with its ring and its end.
  FeedClient late;
  ASSERT_TRUE(run.Connect(&late, 202));
  EXPECT_EQ(harness::JsonField(late.lines[1], "id"), std::to_string(kCalls - 99));
  EXPECT_EQ(late.lines[201], "{\"event\":\"live\"}");
  EXPECT_EQ(run.Quit(), 0);
}

}  // namespace
