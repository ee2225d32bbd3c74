// The follower's --mqtt: each ring and end as JSON messages to a broker, in order,
// queued in memory while the broker is away, and the Home Assistant discovery message.
#pragma once

#include <string>

// Calls held while the broker is away; one beyond this is reported and not sent.
constexpr size_t kMaxQueued = 10000;

struct BrokerSettings {
  std::string host;
  int port = 0;
  std::string prefix;       // the topics are PREFIX/ring, PREFIX/end, PREFIX/status...
  std::string statusTopic;  // online while a live monitor is followed, else offline
  // Home Assistant: the retained discovery message (no topic: none), sent at start and
  // again whenever the birth topic says "online" (no topic: not listened to).
  std::string discoveryTopic;
  std::string discoveryPayload;
  std::string birthTopic;
  std::string user;      // empty: no user name and password
  std::string password;  // never printed
  std::string cafile;    // empty: no TLS
};

// Reads HOST, HOST:PORT or [V6ADDRESS]:PORT into *settings (port 1883, 8883 with TLS,
// when none is given); 0, or nonzero for a malformed address.
int ReadBrokerAddress(const char* text, bool tls, BrokerSettings* settings);
// Reads the user name (first line) and password (second line) from file, which must be
// a regular file of the user's own that nobody else can read or write. 0, or nonzero
// with a message on standard error.
int ReadBrokerAuth(const char* file, BrokerSettings* settings);
// Starts the thread that connects in the background and sends the queued calls.
// 0, or nonzero with a message on standard error.
int StartPublisher(const BrokerSettings& settings);
// Queues one message for the broker, at QoS 1; what names it in a report should it not
// be sent.
void PublishMessage(const std::string& topic, const std::string& payload, bool retain,
                    const std::string& what);
// Waits at most ms for the broker to take every queued message; 0 when it has.
int WaitUntilSent(int ms);
// Whether the follower is connected to a live monitor; the status topic follows it.
void SetMonitorLive(bool live);
// Publishes "offline", waits a few seconds at most for the queued calls to be taken,
// reports those that were not, and disconnects. 0 when the thread has ended.
int StopPublisher();
