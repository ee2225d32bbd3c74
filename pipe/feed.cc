// Event feed: the calls' ring and end events, replayed and live, to up to 16 clients.
#include "pipe/feed.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/callevents.h"
#include "base/eventlog.h"
#include "base/options.h"
#include "pipename/pipename.h"
#include "text/json.h"
#include "text/visible.h"

std::atomic<ULONG> FeedThreadRunning;

namespace {

constexpr ULONG kStackSize = 65536;
// The socket's own buffer for each client; beyond it events wait in the client's share.
constexpr ULONG kSocketBuffer = 32768;
// Each call has a ring and at most one end.
constexpr int kReplayedEvents = 2 * kFeedReplayedCalls;

struct FeedClient {
  HPIPE pipe;
  bool connected;
  bool overflowed;    // its share filled up: dropped by the feed thread
  std::string queue;  // bytes not yet taken by the socket, from sent on
  size_t sent;
  size_t replayBytes;  // the replay at its start, which does not count against the share
};

struct ReplayedEvent {
  long long callId;
  std::string json;  // the object without its "replayed" key and closing brace
};

// Everything of the feed, made by the first StartEventFeed and kept for the process's
// life (so no late post meets a freed one). lock guards the history and the queues:
// the pump thread appends, the feed thread connects, sends and drops.
struct Feed {
  std::mutex lock;
  HEV wake;  // posted by the pipes, by each event and by StopEventFeed
  // Posted by the feed thread as it ends, after clearing FeedThreadRunning; reset before
  // the thread starts. StopEventFeed sleeps on it until the thread is gone.
  HEV ended;
  std::atomic<ULONG> stopRequested;
  std::string hello;  // the greeting line, with its line end
  ReplayedEvent history[kReplayedEvents];
  int historyStart;  // the oldest event in history (a ring buffer)
  int historyCount;
  long long lastCallId;  // the newest call in history
  FeedClient clients[kFeedClients];
};

// Written by StartEventFeed; read by the feed thread and, through the sink, the pump.
constinit Feed* TheFeed = nullptr;

void AppendEvent(std::string* out, const std::string& json, bool replayed) {
  *out += json;
  *out += replayed ? ",\"replayed\":true}\n" : ",\"replayed\":false}\n";
}

// Keeps the event in the history, without the events of calls older than the last
// 100; under lock.
void Remember(Feed* feed, long long callId, const char* json, size_t length) {
  if (callId > feed->lastCallId) feed->lastCallId = callId;
  long long oldest = feed->lastCallId - kFeedReplayedCalls + 1;
  while (feed->historyCount > 0 && feed->history[feed->historyStart].callId < oldest) {
    feed->historyStart = (feed->historyStart + 1) % kReplayedEvents;
    feed->historyCount--;
  }
  // The end of a call whose ring the history no longer holds is no use to a replay.
  if (callId < oldest) return;
  if (feed->historyCount == kReplayedEvents) {
    feed->historyStart = (feed->historyStart + 1) % kReplayedEvents;
    feed->historyCount--;
  }
  ReplayedEvent* slot = &feed->history[(feed->historyStart + feed->historyCount) % kReplayedEvents];
  slot->callId = callId;
  slot->json.assign(json, length);
  feed->historyCount++;
}

// The call monitor's events, on the pump thread: kept and queued, never sent here, so
// no client can hold up the pump.
void PostToFeed(long long callId, const char* json, size_t length) {
  Feed* feed = TheFeed;
  {
    std::lock_guard<std::mutex> hold(feed->lock);
    Remember(feed, callId, json, length);
    std::string line(json, length);
    for (FeedClient& client : feed->clients) {
      if (!client.connected || client.overflowed) continue;
      size_t waiting = client.queue.size() - client.sent;
      size_t allowed = kFeedClientShare +
                       (client.sent < client.replayBytes ? client.replayBytes - client.sent : 0);
      if (waiting + length + 20 > allowed) {
        client.overflowed = true;
        continue;
      }
      AppendEvent(&client.queue, line, false);
    }
  }
  DosPostEventSem(feed->wake);
}

constexpr CallEventSink kFeedSink = {PostToFeed};

// A newcomer gets the greeting, the replay and the mark of the live events at once, in
// one piece with the events that follow, under lock.
void Greet(Feed* feed, FeedClient* client) {
  client->connected = true;
  client->overflowed = false;
  client->sent = 0;
  client->queue = feed->hello;
  for (int i = 0; i < feed->historyCount; i++)
    AppendEvent(&client->queue, feed->history[(feed->historyStart + i) % kReplayedEvents].json,
                true);
  client->queue += "{\"event\":\"live\"}\n";
  client->replayBytes = client->queue.size();
}

void Disconnect(FeedClient* client) {
  DosDisConnectNPipe(client->pipe);
  client->connected = false;
  client->overflowed = false;
  client->queue.clear();
  client->queue.shrink_to_fit();
  client->sent = 0;
  client->replayBytes = 0;
}

// Sends what the client's socket takes now; under lock.
void Send(FeedClient* client) {
  while (client->sent < client->queue.size()) {
    ULONG written = 0;
    ULONG length = static_cast<ULONG>(client->queue.size() - client->sent);
    if (DosWrite(client->pipe, client->queue.data() + client->sent, length, &written) != NO_ERROR ||
        written == 0)
      break;
    client->sent += written;
  }
  if (client->sent == client->queue.size()) {
    client->queue.clear();
    client->replayBytes = 0;
    client->sent = 0;
  } else if (client->sent > 65536 && client->sent > client->queue.size() / 2) {
    client->queue.erase(0, client->sent);
    client->replayBytes =
        client->replayBytes > client->sent ? client->replayBytes - client->sent : 0;
    client->sent = 0;
  }
}

// One look at every instance: leavers and clients that did not read let go, newcomers
// greeted (after the leavers, so a newcomer finds the room a leaver made), and what
// waits sent.
void Serve(Feed* feed) {
  int dropped = 0;
  {
    std::lock_guard<std::mutex> hold(feed->lock);
    for (FeedClient& client : feed->clients) {
      if (!client.connected) continue;
      ULONG bytes = 0, state = 0;
      AVAILDATA available;
      if (DosPeekNPipe(client.pipe, nullptr, 0, &bytes, &available, &state) != NO_ERROR ||
          state != NP_STATE_CONNECTED) {
        Disconnect(&client);
      } else if (client.overflowed) {
        Disconnect(&client);
        dropped++;
      }
    }
    for (FeedClient& client : feed->clients)
      if (!client.connected && DosConnectNPipe(client.pipe) == NO_ERROR) Greet(feed, &client);
    for (FeedClient& client : feed->clients)
      if (client.connected) Send(&client);
  }
  // The console line comes without the lock, so the pump never waits for the console.
  for (int i = 0; i < dropped; i++)
    PostLogMessage({"Event feed client dropped: it did not read its events"}, 1);
}

// Says on the console why the feed is not served, unless the pipe says it already: a
// name that is no pipe name, a refused directory, a name in use are the pipe's too.
void ReportUnservedFeed(APIRET rc) {
  char path[128];
  char why[256];
  if (rc == ERROR_PIPE_BUSY || PipeSocketPath(PipeName, path, sizeof path) != NO_ERROR ||
      CheckServingDirectory(PipeName, why, sizeof why) != NO_ERROR)
    return;
  if (rc == ERROR_INVALID_NAME)
    std::snprintf(why, sizeof why, "the name is too long for the event socket beside the pipe");
  else if (rc == ERROR_ACCESS_DENIED && EventSocketPath(PipeName, path, sizeof path) == NO_ERROR)
    DescribeTakenSocket(path, why, sizeof why);
  else
    std::snprintf(why, sizeof why, "error %u", static_cast<unsigned>(rc));
  char line[512];
  std::snprintf(line, sizeof line, "Event feed of %.200s not served: %s", PipeName, why);
  char shown[4 * sizeof line];
  ShowControlCharacters(line, shown, sizeof shown);
  PostLogMessage({shown}, 1);
}

void CloseInstances(Feed* feed, ULONG count) {
  std::lock_guard<std::mutex> hold(feed->lock);
  for (ULONG i = 0; i < count; i++) {
    FeedClient& client = feed->clients[i];
    if (client.connected) Disconnect(&client);
    DosClose(client.pipe);
  }
}

// The thread's last act: whoever stops the feed sees the flag cleared when it wakes.
void EndFeedThread(Feed* feed) {
  FeedThreadRunning.store(0);
  DosPostEventSem(feed->ended);
}

void FeedThread(ULONG) {
  Feed* feed = TheFeed;
  ULONG made = 0;
  APIRET rc = NO_ERROR;
  for (; made < kFeedClients; made++) {
    FeedClient& client = feed->clients[made];
    rc = DosCreateEventPipe(PipeName, &client.pipe, kFeedClients, kSocketBuffer);
    if (rc == NO_ERROR && DosSetNPipeSem(client.pipe, feed->wake, made) != NO_ERROR) {
      DosClose(client.pipe);
      rc = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (rc != NO_ERROR) break;
  }
  if (rc != NO_ERROR) {
    SetCallEventSink(nullptr);
    CloseInstances(feed, made);
    ReportUnservedFeed(rc);
    EndFeedThread(feed);
    return;
  }
  while (!feed->stopRequested.load()) {
    Serve(feed);
    DosWaitEventSem(feed->wake, SEM_INDEFINITE_WAIT);
    ULONG posts = 0;
    DosResetEventSem(feed->wake, &posts);
  }
  SetCallEventSink(nullptr);
  // What waits for a client still goes out as far as its socket takes it, so a stop
  // right after a call still hands that call on.
  {
    std::lock_guard<std::mutex> hold(feed->lock);
    for (FeedClient& client : feed->clients)
      if (client.connected && !client.overflowed) Send(&client);
  }
  CloseInstances(feed, kFeedClients);
  EndFeedThread(feed);
}

}  // namespace

int StartEventFeed() {
  if (PipeName == nullptr || PipeName[0] == '\0') return 0;
  if (TheFeed == nullptr) {
    Feed* feed = new Feed();
    if (DosCreateEventSem(nullptr, &feed->wake, 0, 0) != NO_ERROR) {
      delete feed;
      return 0;
    }
    if (DosCreateEventSem(nullptr, &feed->ended, 0, 0) != NO_ERROR) {
      DosCloseEventSem(feed->wake);
      delete feed;
      return 0;
    }
    TheFeed = feed;
  }
  Feed* feed = TheFeed;
  feed->stopRequested.store(0);
  ULONG posts = 0;
  DosResetEventSem(feed->ended, &posts);
  {
    std::lock_guard<std::mutex> hold(feed->lock);
    DATETIME now;
    DosGetDateTime(&now);
    char started[40];
    FormatIsoTime(now, 1, started);
    feed->hello = "{\"event\":\"hello\"";
    AppendJsonKey(&feed->hello, "program");
    AppendJsonString(&feed->hello, ProgramTitle);
    AppendJsonKey(&feed->hello, "version");
    AppendJsonString(&feed->hello, ProgramVersion);
    AppendJsonKey(&feed->hello, "pipe");
    AppendJsonString(&feed->hello, PipeName);
    AppendJsonKey(&feed->hello, "started");
    AppendJsonString(&feed->hello, started);
    feed->hello += "}\n";
    feed->historyStart = 0;
    feed->historyCount = 0;
    feed->lastCallId = 0;
  }
  // From the start on, so that the replay holds every call of the run, also those that
  // come while the feed's socket is being made.
  SetCallEventSink(&kFeedSink);
  FeedThreadRunning.store(1);
  TID tid = 0;
  if (DosCreateThread(&tid, FeedThread, 0, 0, kStackSize) != NO_ERROR) {
    SetCallEventSink(nullptr);
    FeedThreadRunning.store(0);
    return 0;
  }
  return 1;
}

int StopEventFeed() {
  if (!FeedThreadRunning.load()) return 1;
  TheFeed->stopRequested.store(1);
  DosPostEventSem(TheFeed->wake);
  // The thread posts ended once, as it ends; it never blocks in a pipe call and sees the
  // stop at its next look.
  while (FeedThreadRunning.load()) DosWaitEventSem(TheFeed->ended, SEM_INDEFINITE_WAIT);
  return 1;
}
