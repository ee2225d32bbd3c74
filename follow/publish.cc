// The follower's --mqtt through libmosquitto: one thread of its own owns the client,
// connects, reconnects with a back-off, and sends the queued calls in order at QoS 1.
#include "follow/publish.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "follow/secret.h"
#include "follow/waits.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls sent but not yet acknowledged at one time: enough to fill a slow link, few
// enough to resend after a reconnection.
constexpr size_t kWindow = 20;
constexpr int kKeepAliveSeconds = 30;
// The longest packet taken from a broker. The follower subscribes to nothing, so all a
// broker sends are acknowledgements of a few bytes; libmosquitto would set aside as much
// memory as any packet announces (up to 256 MB) before a byte of it has come.
constexpr uint32_t kMaxBrokerPacket = 4096;

struct Queued {
  std::string topic;
  std::string json;
  bool retain = false;
  std::string what;
  int mid = 0;  // the message id on the current connection, 0 before it is sent
  bool acknowledged = false;
};

// Set by StartPublisher before the thread starts; read-only afterwards.
BrokerSettings Settings;
std::string BrokerName;  // host:port, for reports
// The eventfd that wakes the thread: written by PublishMessage, SetMonitorLive and
// StopPublisher.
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
// Set when the broker has taken the connection: the status is published next, outside
// the library's callback (publishing from inside it nests the library's own locks badly).
bool OnlinePending;
// Whether the follower is connected to a live monitor: written by SetMonitorLive on the
// main thread, read by the publisher thread, which publishes "online" only then.
std::atomic<bool> MonitorLive;
// The status last published on this connection (-1 none yet, 0 offline, 1 online); the
// thread's own.
int PublishedStatus = -1;
// Set by OnMessage when Home Assistant says it is back (its birth message): the
// discovery message is queued again. Read and cleared by the thread.
bool DiscoveryPending;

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

void OnMessage(mosquitto*, void*, const mosquitto_message* message) {
  if (message->topic != nullptr && message->topic == Settings.birthTopic &&
      message->payloadlen == 6 && std::memcmp(message->payload, "online", 6) == 0)
    DiscoveryPending = true;
}

void QueueMessage(Queued entry) {
  {
    std::lock_guard<std::mutex> hold(QueueLock);
    if (Queue.size() >= kMaxQueued) {
      NotSent++;
      std::fprintf(stderr, "ringwatch-follow: mqtt %s: queue full (%zu calls); not sent: %s\n",
                   BrokerName.c_str(), kMaxQueued, entry.what.c_str());
      return;
    }
    Queue.push_back(std::move(entry));
  }
  Wake();
}

void QueueDiscovery() {
  if (!Settings.discoveryTopic.empty())
    QueueMessage(
        {Settings.discoveryTopic, Settings.discoveryPayload, true, "the discovery message"});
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

// What the last TLS handshake found wrong with the broker's certificate (X509_V_OK:
// nothing), written inside the relay's handshake on the thread.
int CertificateError;
// The TLS context of every connection, made once: the CA file, the broker's name and the
// check that records its verdict, all of them the follower's own settings.
SSL_CTX* TlsContext;

// Runs the certificate checks as OpenSSL would, and keeps their verdict for the report.
int CheckCertificate(X509_STORE_CTX* store, void*) {
  int ok = X509_verify_cert(store);
  if (ok <= 0 && CertificateError == X509_V_OK) CertificateError = X509_STORE_CTX_get_error(store);
  return ok;
}

// Says which check of the broker's certificate failed, or null when none did.
const char* CertificateReason() {
  static char reason[300];
  switch (CertificateError) {
    case X509_V_OK:
      return nullptr;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      std::snprintf(reason, sizeof reason, "the broker's certificate is not made out to %s",
                    Settings.host.c_str());
      return reason;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the broker's certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the broker's certificate is not valid yet";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      std::snprintf(reason, sizeof reason, "the broker's certificate is not vouched for by %s",
                    Settings.cafile.c_str());
      return reason;
    default:
      std::snprintf(reason, sizeof reason, "the broker's certificate: %s",
                    X509_verify_cert_error_string(CertificateError));
      return reason;
  }
}

// True when host is an IPv4 or IPv6 address rather than a name.
bool IsAddress(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Makes the follower's TLS context once. 0, or nonzero.
int MakeTlsContext() {
  if (TlsContext != nullptr) return 0;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return 1;
  X509_VERIFY_PARAM* name = SSL_CTX_get0_param(context);
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_load_verify_locations(context, Settings.cafile.c_str(), nullptr) != 1 ||
      (IsAddress(Settings.host)
           ? X509_VERIFY_PARAM_set1_ip_asc(name, Settings.host.c_str())
           : X509_VERIFY_PARAM_set1_host(name, Settings.host.c_str(), 0)) != 1) {
    SSL_CTX_free(context);
    return 1;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(context, CheckCertificate, nullptr);
  // No renegotiation, so that a write never has to wait for the broker's bytes.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE);
  TlsContext = context;
  return 0;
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
  mosquitto_message_callback_set(Client, OnMessage);
  mosquitto_max_inflight_messages_set(Client, 0);  // the window is ours
  mosquitto_will_set(Client, Settings.statusTopic.c_str(), 7, "offline", 1, true);
  if (!Settings.user.empty() &&
      mosquitto_username_pw_set(Client, Settings.user.c_str(), Settings.password.c_str()) !=
          MOSQ_ERR_SUCCESS)
    return 1;
  if (!Settings.cafile.empty() && MakeTlsContext() != 0) return 1;
  Accepted = false;
  OnlinePending = false;
  PublishedStatus = -1;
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
    std::string topic, json;
    bool retain;
    {
      std::lock_guard<std::mutex> hold(QueueLock);
      // Calls acknowledged behind an unacknowledged one are not sent again.
      while (Sent < Queue.size() && Queue[Sent].acknowledged) Sent++;
      if (Sent >= Queue.size() || InFlight >= kWindow) return 0;
      topic = Queue[Sent].topic;
      json = Queue[Sent].json;
      retain = Queue[Sent].retain;
    }
    int mid = 0;
    int rc = mosquitto_publish(Client, &mid, topic.c_str(), static_cast<int>(json.size()),
                               json.data(), 1, retain);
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
// Why the follower itself ended a connection or could not make one (null: neither), for
// reports.
const char* OwnReason;
// The getaddrinfo result of the last failed look-up of the broker's name, for reports.
int LookupError;
// What OpenSSL said of the last TLS failure that was not a certificate's (empty: none).
char TlsTrouble[200];

// A library result as words; errno's words for a system call that failed.
const char* Reason(int rc) {
  if (OwnReason != nullptr) return OwnReason;
  if (rc == MOSQ_ERR_TLS && CertificateReason() != nullptr) return CertificateReason();
  if (rc == MOSQ_ERR_TLS && TlsTrouble[0] != '\0') return TlsTrouble;
  if (rc == MOSQ_ERR_EAI) return gai_strerror(LookupError);
  return rc == MOSQ_ERR_ERRNO ? std::strerror(LastError) : mosquitto_strerror(rc);
}

// libmosquitto never touches the network: it speaks plain MQTT to the relay over a local
// connection, and the relay carries its bytes to the broker (through TLS with --cafile)
// and the broker's back, so that libmosquitto reads only packets whose fixed header has
// been checked against kMaxBrokerPacket, sealed on the wire or not.
struct BrokerRelay {
  int network = -1;            // the TCP connection to the broker
  SSL* tls = nullptr;          // the TLS session on it, with --cafile
  bool handshaking = false;    // the TLS handshake is not done yet
  bool tlsWantsWrite = false;  // TLS waits for room on network before it can go on
  int inner = -1;              // the relay's end of libmosquitto's connection
  // The broker closed its end: what it sent before goes on to libmosquitto, then
  // libmosquitto's connection is closed for writing, so that it reads a refusal (a
  // CONNACK) before it learns that the connection is gone.
  bool brokerEnded = false;
  bool innerShut = false;
  uint8_t down[4096];  // checked bytes from the broker, down[downAt, downEnd) not yet passed on
  size_t downAt = 0, downEnd = 0;
  uint8_t up[4096];  // bytes from libmosquitto, up[upAt, upEnd) not yet sent
  size_t upAt = 0, upEnd = 0;
  // The broker's stream: -1 before a packet's type byte, else the count of its length
  // bytes read so far; the length as far as read; the payload bytes still to come.
  int lengthBytes = -1;
  uint32_t length = 0;
  uint32_t left = 0;
};
BrokerRelay Relay;  // the publisher thread's own

void CloseRelay() {
  if (Relay.tls != nullptr) SSL_free(Relay.tls);
  if (Relay.network >= 0) close(Relay.network);
  if (Relay.inner >= 0) close(Relay.inner);
  Relay = BrokerRelay();
}

// Connects Relay.network to the broker, trying each of its addresses. 0, or what failed.
int ConnectToBroker() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(Settings.port);
  LookupError = getaddrinfo(Settings.host.c_str(), port.c_str(), &hints, &found);
  if (LookupError != 0) return MOSQ_ERR_EAI;
  for (addrinfo* at = found; at != nullptr && Relay.network < 0; at = at->ai_next) {
    int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd >= 0 && connect(fd, at->ai_addr, at->ai_addrlen) == 0 &&
        fcntl(fd, F_SETFL, O_NONBLOCK) == 0) {
      Relay.network = fd;
      break;
    }
    LastError = errno;
    if (fd >= 0) close(fd);
  }
  freeaddrinfo(found);
  return Relay.network >= 0 ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ERRNO;
}

// Starts TLS on the broker's connection; the handshake goes on in PumpRelay. 0, or nonzero.
int StartTls() {
  Relay.tls = SSL_new(TlsContext);
  // A name goes to the broker (SNI) so that it can choose its certificate; an address not.
  if (Relay.tls == nullptr || SSL_set_fd(Relay.tls, Relay.network) != 1 ||
      (!IsAddress(Settings.host) &&
       SSL_set_tlsext_host_name(Relay.tls, Settings.host.c_str()) != 1))
    return MOSQ_ERR_TLS;
  SSL_set_connect_state(Relay.tls);
  Relay.handshaking = true;
  return MOSQ_ERR_SUCCESS;
}

// libmosquitto connects to the relay through a Unix socket in a directory of the
// follower's own (mode 0700, so nobody else can connect), removed as soon as the
// connection stands. 0, or what failed.
int ConnectClient() {
  static char trouble[200];
  const char* tmp = std::getenv("TMPDIR");
  // A long TMPDIR would not leave room for the name in a socket address.
  std::string dir = tmp != nullptr && tmp[0] == '/' && std::strlen(tmp) < 64 ? tmp : "/tmp";
  dir += "/ringwatch-follow.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::snprintf(trouble, sizeof trouble, "cannot make a directory in %s: %s",
                  dir.substr(0, dir.rfind('/')).c_str(), std::strerror(errno));
    OwnReason = trouble;
    return MOSQ_ERR_ERRNO;
  }
  std::string path = dir + "/mqtt";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int rc = MOSQ_ERR_ERRNO;
  if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      listen(listener, 1) == 0) {
    rc = mosquitto_connect(Client, path.c_str(), 0, kKeepAliveSeconds);
    if (rc == MOSQ_ERR_SUCCESS) {
      Relay.inner = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (Relay.inner < 0) rc = MOSQ_ERR_ERRNO;
    }
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    std::snprintf(trouble, sizeof trouble, "cannot connect libmosquitto to the follower: %s",
                  rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    OwnReason = trouble;
  }
  if (listener >= 0) close(listener);
  unlink(path.c_str());
  rmdir(dir.c_str());
  return rc;
}

// Before each TLS call, so that OpenSSL's error queue and errno tell only what it found.
void ClearTlsErrors() {
  ERR_clear_error();
  errno = 0;
}

// What a TLS call's result (result) means: 0 when it is to be tried again once the
// broker's connection is ready, else why the connection ends.
int TlsOutcome(int result) {
  int error = SSL_get_error(Relay.tls, result);
  unsigned long detail = ERR_peek_error();
  if (error == SSL_ERROR_WANT_READ) return 0;
  if (error == SSL_ERROR_WANT_WRITE) {
    Relay.tlsWantsWrite = true;
    return 0;
  }
  if (error == SSL_ERROR_ZERO_RETURN ||
      (error == SSL_ERROR_SSL && ERR_GET_REASON(detail) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
      (error == SSL_ERROR_SYSCALL && errno == 0)) {
    LastError = ECONNRESET;
    return MOSQ_ERR_CONN_LOST;
  }
  if (error == SSL_ERROR_SYSCALL) {
    LastError = errno;
    return MOSQ_ERR_ERRNO;
  }
  const char* said = ERR_reason_error_string(detail);
  if (said != nullptr) std::snprintf(TlsTrouble, sizeof TlsTrouble, "TLS failed: %s", said);
  return MOSQ_ERR_TLS;
}

// Checks the packet headers in bytes (count of them) from the broker; 0, or nonzero with
// OwnReason set for a packet that is not taken.
int CheckBrokerBytes(const uint8_t* bytes, size_t count) {
  static char refusal[160];
  for (size_t i = 0; i < count;) {
    if (Relay.left > 0) {
      size_t skipped = std::min<size_t>(Relay.left, count - i);
      Relay.left -= static_cast<uint32_t>(skipped);
      i += skipped;
      continue;
    }
    uint8_t byte = bytes[i++];
    if (Relay.lengthBytes < 0) {
      Relay.lengthBytes = 0;
      Relay.length = 0;
      continue;
    }
    Relay.length |= static_cast<uint32_t>(byte & 0x7F) << (7 * Relay.lengthBytes);
    Relay.lengthBytes++;
    if (byte & 0x80) {
      if (Relay.lengthBytes < 4) continue;
      OwnReason = "the broker sent a malformed packet";
      return 1;
    }
    if (Relay.length > kMaxBrokerPacket) {
      std::snprintf(refusal, sizeof refusal,
                    "the broker announced a packet of %u bytes; the follower takes at most %u "
                    "(it only needs acknowledgements)",
                    static_cast<unsigned>(Relay.length), static_cast<unsigned>(kMaxBrokerPacket));
      OwnReason = refusal;
      return 1;
    }
    Relay.left = Relay.length;
    Relay.lengthBytes = -1;
  }
  return 0;
}

// Reads what the broker sent into Relay.down once its headers are checked. 0 (with or
// without bytes), or why the connection ends.
int ReadBroker() {
  ssize_t n;
  if (Relay.tls == nullptr) {
    n = recv(Relay.network, Relay.down, sizeof Relay.down, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n < 0) {
      LastError = errno;
      return MOSQ_ERR_CONN_LOST;
    }
    if (n == 0) {
      Relay.brokerEnded = true;
      return 0;
    }
  } else {
    ClearTlsErrors();
    n = SSL_read(Relay.tls, Relay.down, sizeof Relay.down);
    if (n <= 0) {
      int rc = TlsOutcome(static_cast<int>(n));
      if (rc == MOSQ_ERR_CONN_LOST) {
        Relay.brokerEnded = true;
        return 0;
      }
      return rc;
    }
  }
  if (CheckBrokerBytes(Relay.down, static_cast<size_t>(n)) != 0) return MOSQ_ERR_PROTOCOL;
  Relay.downAt = 0;
  Relay.downEnd = static_cast<size_t>(n);
  return 0;
}

// Sends what the relay holds of libmosquitto's bytes, as far as the broker's connection
// takes them. 0, or why the connection ends.
int WriteBroker() {
  const uint8_t* from = Relay.up + Relay.upAt;
  size_t count = Relay.upEnd - Relay.upAt;
  ssize_t n;
  if (Relay.tls == nullptr) {
    n = send(Relay.network, from, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n < 0) {
      LastError = errno;
      return MOSQ_ERR_ERRNO;
    }
  } else {
    ClearTlsErrors();
    n = SSL_write(Relay.tls, from, static_cast<int>(count));
    if (n <= 0) return TlsOutcome(static_cast<int>(n));
  }
  Relay.upAt += static_cast<size_t>(n);
  return 0;
}

// Moves what can be moved without waiting, both ways, once the TLS handshake (if any) is
// done. 0, or nonzero when the connection ended or a packet is refused.
int PumpRelay() {
  Relay.tlsWantsWrite = false;
  if (Relay.handshaking) {
    ClearTlsErrors();
    int done = SSL_connect(Relay.tls);
    if (done != 1) return TlsOutcome(done);
    Relay.handshaking = false;
  }
  for (;;) {
    bool moved = false;
    if (Relay.downAt == Relay.downEnd && !Relay.brokerEnded) {
      if (int rc = ReadBroker(); rc != 0) return rc;
    }
    if (Relay.downAt < Relay.downEnd) {
      ssize_t n = send(Relay.inner, Relay.down + Relay.downAt, Relay.downEnd - Relay.downAt,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        Relay.downAt += static_cast<size_t>(n);
        moved = true;
      }
    }
    if (Relay.brokerEnded && Relay.downAt == Relay.downEnd && !Relay.innerShut) {
      LastError = ECONNRESET;
      shutdown(Relay.inner, SHUT_WR);
      Relay.innerShut = true;
    }
    if (Relay.upAt == Relay.upEnd) {
      ssize_t n = recv(Relay.inner, Relay.up, sizeof Relay.up, MSG_DONTWAIT);
      if (n == 0) return MOSQ_ERR_CONN_LOST;  // libmosquitto closed its end
      if (n > 0) {
        Relay.upAt = 0;
        Relay.upEnd = static_cast<size_t>(n);
      }
    }
    if (Relay.upAt < Relay.upEnd) {
      size_t before = Relay.upAt;
      if (int rc = WriteBroker(); rc != 0) return rc;
      moved = moved || Relay.upAt != before;
    }
    if (!moved) return 0;
  }
}

// What the relay waits for: the broker's bytes while it holds none of them (and whatever
// the handshake needs), libmosquitto's once the handshake is done and while it holds none,
// and room for what it holds.
void RelayWaits(pollfd* network, pollfd* inner) {
  bool holdingDown = Relay.downAt < Relay.downEnd, holdingUp = Relay.upAt < Relay.upEnd;
  *network = {Relay.network,
              static_cast<short>((holdingDown || Relay.brokerEnded ? 0 : POLLIN) |
                                 (holdingUp || Relay.tlsWantsWrite ? POLLOUT : 0)),
              0};
  *inner = {Relay.inner,
            static_cast<short>((holdingUp || Relay.handshaking ? 0 : POLLIN) |
                               (holdingDown ? POLLOUT : 0)),
            0};
}

// The broker's connection, with TLS when asked for, and libmosquitto's to the relay.
// 0, or what failed.
int OpenRelay() {
  CloseRelay();
  int rc = ConnectToBroker();
  if (rc == MOSQ_ERR_SUCCESS && !Settings.cafile.empty()) rc = StartTls();
  if (rc == MOSQ_ERR_SUCCESS) rc = ConnectClient();
  if (rc == MOSQ_ERR_SUCCESS) rc = PumpRelay();  // the handshake's first message goes out now
  return rc;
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
  Clock::time_point acceptBy = Clock::now() + DesignedWait(kConnackWaitMs);
  for (;;) {
    if (!Accepted && Clock::now() >= acceptBy) {
      // The production length in the words, so that a test with shortened waits still
      // reads the default.
      static char late[100];
      std::snprintf(
          late, sizeof late, "the broker took the connection but %s in %u s",
          Relay.handshaking ? "did not finish the TLS handshake" : "did not accept it (no CONNACK)",
          static_cast<unsigned>(kConnackWaitMs / 1000));
      OwnReason = late;
      return MOSQ_ERR_PROTOCOL;
    }
    if (OnlinePending) {
      OnlinePending = false;
      if (!Settings.birthTopic.empty()) {
        if (int rc = Failed(mosquitto_subscribe(Client, nullptr, Settings.birthTopic.c_str(), 1));
            rc != MOSQ_ERR_SUCCESS)
          return rc;
      }
    }
    // The status says online only while a live monitor is followed.
    if (Accepted && !stopping && PublishedStatus != (MonitorLive.load() ? 1 : 0)) {
      bool live = MonitorLive.load();
      if (int rc = Failed(mosquitto_publish(Client, nullptr, Settings.statusTopic.c_str(),
                                            live ? 6 : 7, live ? "online" : "offline", 1, true));
          rc != MOSQ_ERR_SUCCESS)
        return rc;
      PublishedStatus = live ? 1 : 0;
    }
    if (DiscoveryPending) {
      DiscoveryPending = false;
      QueueDiscovery();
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
        PumpRelay();  // the DISCONNECT on to the broker, so that no will is sent
        if (Relay.tls != nullptr) SSL_shutdown(Relay.tls);
        return MOSQ_ERR_SUCCESS;
      }
    }
    int socket = mosquitto_socket(Client);
    if (socket < 0) return MOSQ_ERR_NO_CONN;
    pollfd ready[4] = {
        {socket, static_cast<short>(POLLIN | (mosquitto_want_write(Client) ? POLLOUT : 0)), 0},
        {WakeFd, POLLIN, 0}};
    RelayWaits(&ready[2], &ready[3]);
    int timeout = stopping || !Accepted ? 100 : 1000;
    if (poll(ready, 4, timeout) < 0 && errno != EINTR) return Failed(MOSQ_ERR_ERRNO);
    if (int rc = PumpRelay(); rc != MOSQ_ERR_SUCCESS) return rc;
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
    if (int rc = PumpRelay(); rc != MOSQ_ERR_SUCCESS) return rc;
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
    OwnReason = nullptr;
    CertificateError = X509_V_OK;
    TlsTrouble[0] = '\0';
    int rc = OpenRelay();
    if (rc == MOSQ_ERR_SUCCESS) {
      rc = Session();
      if (rc == MOSQ_ERR_SUCCESS) break;
      if (Accepted && OwnReason != nullptr)
        std::fprintf(stderr, "ringwatch-follow: mqtt %s: %s; the connection is ended\n",
                     BrokerName.c_str(), OwnReason);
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
    CloseRelay();
    if (Pause(backOff)) break;
    backOff = std::min(backOff * 2, DesignedWaitMs(kLastBackOffMs));
  }
  CloseRelay();
  ReportUnsent();
  if (Client != nullptr) mosquitto_destroy(Client);
  Client = nullptr;
  if (TlsContext != nullptr) SSL_CTX_free(TlsContext);
  TlsContext = nullptr;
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
  return ReadSecretFile("--mqtt-auth", file, &settings->user, &settings->password);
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
  QueueDiscovery();
  Thread = std::thread(PublisherThread);
  return 0;
}

void PublishMessage(const std::string& topic, const std::string& payload, bool retain,
                    const std::string& what) {
  QueueMessage({topic, payload, retain, what});
}

int WaitUntilSent(int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(QueueLock);
      if (Queue.empty()) return 0;
    }
    if (Clock::now() >= until) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void SetMonitorLive(bool live) {
  MonitorLive.store(live);
  if (WakeFd >= 0) Wake();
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
