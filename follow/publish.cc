// The follower's --mqtt through libmosquitto: one thread of its own owns the client,
// connects, reconnects with a back-off, and sends the queued calls in order at QoS 1.
#include "follow/publish.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "follow/waits.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls sent but not yet acknowledged at one time: enough to fill a slow link, few
// enough to resend after a reconnection.
constexpr size_t kWindow = 20;
constexpr int kKeepAliveSeconds = 30;

struct Queued {
  std::string json;
  std::string what;
  int mid = 0;  // the message id on the current connection, 0 before it is sent
  bool acknowledged = false;
};

// Set by StartPublisher before the thread starts; read-only afterwards.
BrokerSettings Settings;
std::string BrokerName;  // host:port, for reports
// The eventfd that wakes the thread: written by PublishCall and StopPublisher.
int WakeFd = -1;
std::thread Thread;

// Under QueueLock: the calls not yet acknowledged, oldest first, and the counts the thread
// and the main thread share. Queue[0, Sent) went out on the current connection.
std::mutex QueueLock;
std::condition_variable Finished;
std::deque<Queued> Queue;
size_t Sent;
size_t InFlight;
unsigned long NotSent;  // calls dropped because the queue was full
bool StopRequested;
bool ThreadEnded;

// The thread's own: the client, whether the broker accepted the connection, and the id
// of the last "offline" message.
mosquitto* Client;
bool Accepted;
int OfflineMid = -1;
bool OfflineAcknowledged;
int LastRefusal;  // the CONNACK code last reported, so a refusal is told once
// Set when the broker has taken the connection: "online" is published next, outside the
// library's callback (publishing from inside it nests the library's own locks badly).
bool OnlinePending;

void Wake() {
  uint64_t one = 1;
  if (write(WakeFd, &one, sizeof one) < 0) {
    // The counter is only full after 2^64 wake-ups; the thread is awake then anyway.
  }
}

void OnConnect(mosquitto*, void*, int rc) {
  if (rc != 0) {
    if (rc != LastRefusal)
      std::fprintf(stderr, "ringwatch-follow: mqtt %s refused the connection: %s\n",
                   BrokerName.c_str(), mosquitto_connack_string(rc));
    LastRefusal = rc;
    return;
  }
  LastRefusal = 0;
  Accepted = true;
  size_t queued;
  {
    std::lock_guard<std::mutex> hold(QueueLock);
    queued = Queue.size();
  }
  std::fprintf(stderr, "ringwatch-follow: mqtt connected to %s (%zu calls queued)\n",
               BrokerName.c_str(), queued);
  OnlinePending = true;
}

void OnPublish(mosquitto*, void*, int mid) {
  if (mid == OfflineMid) OfflineAcknowledged = true;
  std::lock_guard<std::mutex> hold(QueueLock);
  for (size_t i = 0; i < Sent; i++) {
    if (Queue[i].mid != mid || Queue[i].acknowledged) continue;
    Queue[i].acknowledged = true;
    InFlight--;
    break;
  }
  while (Sent > 0 && Queue.front().acknowledged) {
    Queue.pop_front();
    Sent--;
  }
}

// A fresh client for every connection, so that nothing of a lost one is sent twice
// by the library: what was not acknowledged is sent again from the queue, in order.
int NewClient() {
  if (Client == nullptr)
    Client = mosquitto_new(nullptr, true, nullptr);
  else if (mosquitto_reinitialise(Client, nullptr, true, nullptr) != MOSQ_ERR_SUCCESS)
    return 1;
  if (Client == nullptr) return 1;
  mosquitto_connect_callback_set(Client, OnConnect);
  mosquitto_publish_callback_set(Client, OnPublish);
  mosquitto_max_inflight_messages_set(Client, 0);  // the window is ours
  mosquitto_will_set(Client, Settings.statusTopic.c_str(), 7, "offline", 1, true);
  if (!Settings.user.empty() &&
      mosquitto_username_pw_set(Client, Settings.user.c_str(), Settings.password.c_str()) !=
          MOSQ_ERR_SUCCESS)
    return 1;
  if (!Settings.cafile.empty() && mosquitto_tls_set(Client, Settings.cafile.c_str(), nullptr,
                                                    nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
    return 1;
  Accepted = false;
  OnlinePending = false;
  OfflineMid = -1;
  OfflineAcknowledged = false;
  std::lock_guard<std::mutex> hold(QueueLock);
  for (Queued& entry : Queue) entry.mid = 0;
  Sent = 0;
  InFlight = 0;
  return 0;
}

// Sends queued calls while the window has room. 0, or nonzero when the connection failed.
int SendQueued() {
  for (;;) {
    std::string json;
    {
      std::lock_guard<std::mutex> hold(QueueLock);
      // Calls acknowledged behind an unacknowledged one are not sent again.
      while (Sent < Queue.size() && Queue[Sent].acknowledged) Sent++;
      if (Sent >= Queue.size() || InFlight >= kWindow) return 0;
      json = Queue[Sent].json;
    }
    int mid = 0;
    int rc = mosquitto_publish(Client, &mid, Settings.callTopic.c_str(),
                               static_cast<int>(json.size()), json.data(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
    std::lock_guard<std::mutex> hold(QueueLock);
    Queue[Sent].mid = mid;
    Sent++;
    InFlight++;
  }
}

bool StopIsRequested() {
  std::lock_guard<std::mutex> hold(QueueLock);
  return StopRequested;
}

// Waits ms at most for a wake-up; true when a stop is requested.
bool Pause(uint32_t ms) {
  pollfd wake = {WakeFd, POLLIN, 0};
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (StopIsRequested()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    if (poll(&wake, 1, static_cast<int>(left.count())) > 0) {
      uint64_t count;
      if (read(WakeFd, &count, sizeof count) < 0) continue;
    }
  }
}

// The errno of the last failure of the thread's own socket work, for reports.
int LastError;

// A library result as words; errno's words for a system call that failed.
const char* Reason(int rc) {
  return rc == MOSQ_ERR_ERRNO ? std::strerror(LastError) : mosquitto_strerror(rc);
}

// Runs a library call's result through: nonzero, with errno kept, when it failed.
int Failed(int rc) {
  if (rc != MOSQ_ERR_SUCCESS) LastError = errno;
  return rc;
}

// One connection, from the TCP connect to its loss or the end. MOSQ_ERR_SUCCESS after a
// clean end at a stop request, else what made the connection fail.
int Session() {
  bool stopping = false;
  Clock::time_point stopBy;
  for (;;) {
    if (OnlinePending) {
      OnlinePending = false;
      if (int rc = Failed(mosquitto_publish(Client, nullptr, Settings.statusTopic.c_str(), 6,
                                            "online", 1, true));
          rc != MOSQ_ERR_SUCCESS)
        return rc;
    }
    if (Accepted) {
      if (int rc = Failed(SendQueued()); rc != MOSQ_ERR_SUCCESS) return rc;
    }
    if (!stopping && StopIsRequested()) {
      if (!Accepted) return MOSQ_ERR_SUCCESS;  // nothing was sent on this connection yet
      stopping = true;
      stopBy = Clock::now() + DesignedWait(kStopWaitMs);
      mosquitto_publish(Client, &OfflineMid, Settings.statusTopic.c_str(), 7, "offline", 1, true);
    }
    if (stopping) {
      bool empty;
      {
        std::lock_guard<std::mutex> hold(QueueLock);
        empty = Queue.empty();
      }
      if ((empty && OfflineAcknowledged) || Clock::now() >= stopBy) {
        mosquitto_disconnect(Client);
        mosquitto_loop_write(Client, 1);
        return MOSQ_ERR_SUCCESS;
      }
    }
    int socket = mosquitto_socket(Client);
    if (socket < 0) return MOSQ_ERR_NO_CONN;
    pollfd ready[2] = {
        {socket, static_cast<short>(POLLIN | (mosquitto_want_write(Client) ? POLLOUT : 0)), 0},
        {WakeFd, POLLIN, 0}};
    // A TLS layer can hold data that poll does not see: read at least every 100 ms then.
    int timeout = stopping || !Settings.cafile.empty() ? 100 : 1000;
    if (poll(ready, 2, timeout) < 0 && errno != EINTR) return Failed(MOSQ_ERR_ERRNO);
    if (ready[1].revents & POLLIN) {
      uint64_t count;
      if (read(WakeFd, &count, sizeof count) < 0) {
        // Another wake-up took the count first; nothing is lost.
      }
    }
    if (int rc = Failed(mosquitto_loop_read(Client, 1)); rc != MOSQ_ERR_SUCCESS) return rc;
    if (mosquitto_want_write(Client)) {
      if (int rc = Failed(mosquitto_loop_write(Client, 1)); rc != MOSQ_ERR_SUCCESS) return rc;
    }
    if (int rc = Failed(mosquitto_loop_misc(Client)); rc != MOSQ_ERR_SUCCESS) return rc;
  }
}

void ReportUnsent() {
  std::lock_guard<std::mutex> hold(QueueLock);
  if (!Queue.empty())
    std::fprintf(stderr,
                 "ringwatch-follow: mqtt %s: %zu queued calls were not sent: the follower ends\n",
                 BrokerName.c_str(), Queue.size());
  if (NotSent > 0)
    std::fprintf(stderr, "ringwatch-follow: mqtt %s: %lu calls in all were not sent (queue full)\n",
                 BrokerName.c_str(), NotSent);
}

void PublisherThread() {
  uint32_t backOff = DesignedWaitMs(kFirstBackOffMs);
  bool toldUnreachable = false;
  for (;;) {
    if (StopIsRequested()) break;
    if (NewClient() != 0) {
      std::fprintf(stderr, "ringwatch-follow: mqtt %s: cannot set up the client\n",
                   BrokerName.c_str());
      break;
    }
    int rc =
        Failed(mosquitto_connect(Client, Settings.host.c_str(), Settings.port, kKeepAliveSeconds));
    if (rc == MOSQ_ERR_SUCCESS) {
      rc = Session();
      if (rc == MOSQ_ERR_SUCCESS) break;
      if (Accepted) {
        backOff = DesignedWaitMs(kFirstBackOffMs);
        toldUnreachable = false;
        size_t queued;
        {
          std::lock_guard<std::mutex> hold(QueueLock);
          queued = Queue.size();
        }
        std::fprintf(stderr,
                     "ringwatch-follow: mqtt lost the connection to %s; calls are queued (at "
                     "most %zu, %zu now) until it is back\n",
                     BrokerName.c_str(), kMaxQueued, queued);
      }
    }
    // Not taken: no connection, a failed TLS handshake, or a refusal (told by OnConnect).
    if (!Accepted && LastRefusal == 0 && !toldUnreachable) {
      toldUnreachable = true;
      std::fprintf(stderr,
                   "ringwatch-follow: mqtt cannot reach %s: %s; trying again with a back-off of "
                   "up to %d s, calls are queued meanwhile\n",
                   BrokerName.c_str(), Reason(rc), kLastBackOffMs / 1000);
    }
    if (Pause(backOff)) break;
    backOff = std::min(backOff * 2, DesignedWaitMs(kLastBackOffMs));
  }
  ReportUnsent();
  if (Client != nullptr) mosquitto_destroy(Client);
  Client = nullptr;
  std::lock_guard<std::mutex> hold(QueueLock);
  ThreadEnded = true;
  Finished.notify_all();
}

}  // namespace

int ReadBrokerAddress(const char* text, bool tls, BrokerSettings* settings) {
  std::string address = text;
  std::string port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return 1;
    if (close + 1 < address.size()) {
      if (address[close + 1] != ':') return 1;
      port = address.substr(close + 2);
    }
    address = address.substr(1, close - 1);
  } else if (size_t colon = address.find(':'); colon != std::string::npos) {
    if (address.find(':', colon + 1) != std::string::npos) return 1;  // a bare IPv6 address
    port = address.substr(colon + 1);
    address.resize(colon);
  }
  if (address.empty()) return 1;
  int number = tls ? 8883 : 1883;
  if (!port.empty() || (text[0] != '\0' && text[std::strlen(text) - 1] == ':')) {
    char* end = nullptr;
    long value = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || value < 1 || value > 65535) return 1;
    number = static_cast<int>(value);
  }
  settings->host = address;
  settings->port = number;
  return 0;
}

int ReadBrokerAuth(const char* file, BrokerSettings* settings) {
  int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "ringwatch-follow: --mqtt-auth %s: %s\n", file, std::strerror(errno));
    return 1;
  }
  struct stat info;
  const char* refusal = nullptr;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    refusal = "is not a regular file";
  else if (info.st_uid != geteuid())
    refusal = "belongs to another user";
  else if ((info.st_mode & 077) != 0)
    refusal = "can be read or changed by others; make it owner-only (chmod 600)";
  if (refusal != nullptr) {
    std::fprintf(stderr, "ringwatch-follow: --mqtt-auth %s %s\n", file, refusal);
    close(fd);
    return 1;
  }
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n < 0 || n == static_cast<ssize_t>(sizeof buffer)) {
    std::fprintf(stderr, "ringwatch-follow: --mqtt-auth %s cannot be read (or is over %zu bytes)\n",
                 file, sizeof buffer - 1);
    return 1;
  }
  std::string content(buffer, static_cast<size_t>(n));
  std::memset(buffer, 0, sizeof buffer);
  auto takeLine = [&content](std::string* line) {
    size_t end = content.find('\n');
    *line = content.substr(0, end);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    content.erase(0, end == std::string::npos ? content.size() : end + 1);
  };
  takeLine(&settings->user);
  takeLine(&settings->password);
  if (settings->user.empty()) {
    std::fprintf(stderr, "ringwatch-follow: --mqtt-auth %s holds no user name on its first line\n",
                 file);
    return 1;
  }
  return 0;
}

int StartPublisher(const BrokerSettings& settings) {
  Settings = settings;
  BrokerName =
      settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host;
  BrokerName += ":" + std::to_string(settings.port);
  if (!settings.cafile.empty() && access(settings.cafile.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "ringwatch-follow: --cafile %s: %s\n", settings.cafile.c_str(),
                 std::strerror(errno));
    return 1;
  }
  mosquitto_lib_init();
  WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (WakeFd < 0) {
    std::fprintf(stderr, "ringwatch-follow: mqtt: %s\n", std::strerror(errno));
    return 1;
  }
  Thread = std::thread(PublisherThread);
  return 0;
}

void PublishCall(const std::string& json, const std::string& what) {
  {
    std::lock_guard<std::mutex> hold(QueueLock);
    if (Queue.size() >= kMaxQueued) {
      NotSent++;
      std::fprintf(stderr, "ringwatch-follow: mqtt %s: queue full (%zu calls); not sent: %s\n",
                   BrokerName.c_str(), kMaxQueued, what.c_str());
      return;
    }
    Queue.push_back({json, what});
  }
  Wake();
}

int StopPublisher() {
  if (!Thread.joinable()) return 0;
  std::unique_lock<std::mutex> hold(QueueLock);
  StopRequested = true;
  Wake();
  // The thread may sit in a connect that the system lets take minutes: give up on it
  // after a while, and let the process end without it.
  if (!Finished.wait_for(hold, DesignedWait(kStopWaitMs + kStopSlackMs),
                         [] { return ThreadEnded; })) {
    std::fprintf(stderr,
                 "ringwatch-follow: mqtt %s: %zu queued calls were not sent: the follower ends\n",
                 BrokerName.c_str(), Queue.size());
    return 1;
  }
  hold.unlock();
  Thread.join();
  mosquitto_lib_cleanup();
  return 0;
}
