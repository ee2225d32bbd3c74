// The web page of the call history through libmicrohttpd: a thread per connection, each
// request reading the history on a connection of its own, and the live streams woken by
// the follower's main thread when it has stored an event.
#include "follow/web.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "clock/waits.h"
#include "follow/history.h"
#include "follow/listing.h"
#include "follow/webpage.h"
#include "text/json.h"

namespace {

// Connections at once, and live streams among them; a stream beyond the limit gets 503,
// a connection beyond the other is closed at once by the library.
constexpr unsigned kMaxConnections = 64;
constexpr unsigned kMaxStreams = 16;
// A request's line and headers must fit in this (the library answers 431 otherwise).
constexpr size_t kRequestMemory = 16384;
// An idle connection is closed after this; a live stream sends a comment more often.
constexpr uint32_t kIdleMs = 30000;
constexpr uint32_t kKeepAliveMs = 5000;
// The page shows the newest calls up to this; the downloads hold all of them.
constexpr long kMaxLimit = 100000;
// Lists longer than the page's own that are read or sent at once; one more gets 503.
constexpr long kPageLimit = 500;
constexpr unsigned kMaxLargeLists = 2;
constexpr size_t kMaxPattern = 100;

// Set by StartWeb before the daemon starts; read-only afterwards, by every thread.
WebSettings Settings;
// The Host headers that name this server: written by StartWeb once the port is known,
// which may be after the first request came; HostsKnown tells the request threads.
std::vector<std::string> AllowedHosts;
std::atomic<bool> HostsKnown;
MHD_Daemon* Daemon;

// Under StreamLock: how often the history changed, and whether the server is stopping.
// Written by the main thread (WebCallsChanged, StopWeb); waited for by the streams.
std::mutex StreamLock;
std::condition_variable StreamWake;
unsigned long long Changes;
bool Stopping;
// Live streams open now: counted up by the request threads, down by the library's
// free callback.
std::atomic<unsigned> Streams;
// Large lists being read or sent: counted up by the request threads, down when the
// library frees the answer.
std::atomic<unsigned> LargeLists;

// The library's messages are about what remote peers sent; they would let anyone who can
// reach the port fill the follower's log, so they are dropped. What the user must know
// (the address cannot be served) the follower says itself.
void Quiet(void*, const char*, va_list) {}

void AddSafetyHeaders(MHD_Response* response) {
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  // Only the program's own script and style run; nothing inline, nothing from elsewhere.
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; "
                          "connect-src 'self'; img-src 'self'; base-uri 'none'; "
                          "form-action 'none'; frame-ancestors 'none'");
}

// A response's body, owned by the library until the answer is sent; a large list counts
// among the lists being sent until then.
struct Body {
  std::string text;
  bool large;
};

void FreeBody(void* cls) {
  Body* body = static_cast<Body*>(cls);
  if (body->large) LargeLists--;
  delete body;
}

MHD_Result Send(MHD_Connection* connection, unsigned status, std::string text, const char* type,
                const char* disposition = nullptr, bool large = false) {
  Body* body = new Body{std::move(text), large};
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      body->text.size(), body->text.data(), FreeBody, body);
  if (response == nullptr) {
    FreeBody(body);
    return MHD_NO;
  }
  MHD_add_response_header(response, "Content-Type", type);
  if (disposition != nullptr) MHD_add_response_header(response, "Content-Disposition", disposition);
  AddSafetyHeaders(response);
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
    MHD_add_response_header(response, "Allow", "GET, HEAD");
  MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result SendError(MHD_Connection* connection, unsigned status, const std::string& text) {
  return Send(connection, status, text + "\n", "text/plain; charset=utf-8");
}

// Compares without stopping at the first difference, so the time taken tells nothing.
bool SameSecret(const char* given, const std::string& expected) {
  size_t length = std::strlen(given);
  unsigned char differ = length != expected.size();
  for (size_t i = 0; i < expected.size(); i++)
    differ |= static_cast<unsigned char>(given[i < length ? i : 0] ^ expected[i]);
  return differ == 0;
}

bool Authorised(MHD_Connection* connection) {
  if (Settings.user.empty()) return true;
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(connection, &password);
  bool good = user != nullptr && password != nullptr && SameSecret(user, Settings.user) &&
              SameSecret(password, Settings.password);
  if (password != nullptr) {
    std::memset(password, 0, std::strlen(password));
    MHD_free(password);
  }
  if (user != nullptr) MHD_free(user);
  return good;
}

bool IsDay(const char* text) {
  long long ignored;
  return std::strlen(text) == 10 && ParseIsoTime(std::string(text) + "T00:00:00Z", &ignored) == 0;
}

// The filter a request's query asks for; nonzero with *why for a malformed one.
int ReadFilter(MHD_Connection* connection, CallFilter* filter, std::string* why) {
  const char* missed = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "missed");
  const char* number = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "number");
  const char* day = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "day");
  const char* limit = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "limit");
  if (missed != nullptr && std::strcmp(missed, "1") != 0 && std::strcmp(missed, "0") != 0 &&
      *missed != '\0') {
    *why = "missed is 1 or 0";
    return 1;
  }
  filter->missed = missed != nullptr && std::strcmp(missed, "1") == 0;
  if (number != nullptr) {
    if (std::strlen(number) > kMaxPattern) {
      *why = "number is a pattern of at most " + std::to_string(kMaxPattern) + " bytes";
      return 1;
    }
    filter->number = number;
  }
  if (day != nullptr && *day != '\0') {
    if (!IsDay(day)) {
      *why = "day is YYYY-MM-DD";
      return 1;
    }
    filter->day = day;
  }
  if (limit != nullptr && *limit != '\0') {
    char* end = nullptr;
    long value = std::strtol(limit, &end, 10);
    if (*end != '\0' || value < 1 || value > kMaxLimit) {
      *why = "limit is 1 to " + std::to_string(kMaxLimit);
      return 1;
    }
    filter->limit = value;
  }
  return 0;
}

// A live stream: a retry hint at once, then one message per change, and a comment now
// and then so that the connection is not idle.
struct Stream {
  unsigned long long seen = 0;
  bool greeted = false;
};

ssize_t ReadStream(void* cls, uint64_t, char* buffer, size_t max) {
  Stream* stream = static_cast<Stream*>(cls);
  std::string text;
  {
    std::unique_lock<std::mutex> lock(StreamLock);
    if (stream->greeted) {
      StreamWake.wait_for(lock, std::chrono::milliseconds(DesignedWaitMs(kKeepAliveMs)),
                          [stream] { return Stopping || Changes != stream->seen; });
    }
    if (Stopping) return MHD_CONTENT_READER_END_OF_STREAM;
    if (!stream->greeted) {
      text = "retry: 1000\n\n";
      stream->greeted = true;
      stream->seen = Changes;
    } else if (Changes != stream->seen) {
      stream->seen = Changes;
      text = "data: " + std::to_string(Changes) + "\n\n";
    } else {
      text = ": still here\n\n";
    }
  }
  size_t length = text.size() < max ? text.size() : max;
  std::memcpy(buffer, text.data(), length);
  return static_cast<ssize_t>(length);
}

void FreeStream(void* cls) {
  delete static_cast<Stream*>(cls);
  Streams--;
}

MHD_Result SendStream(MHD_Connection* connection) {
  if (++Streams > kMaxStreams) {
    Streams--;
    return SendError(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many live pages at once");
  }
  Stream* stream = new Stream;
  MHD_Response* response =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 256, ReadStream, stream, FreeStream);
  if (response == nullptr) {
    FreeStream(stream);
    return MHD_NO;
  }
  MHD_add_response_header(response, "Content-Type", "text/event-stream");
  AddSafetyHeaders(response);
  MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result SendCalls(MHD_Connection* connection, ListFormat format) {
  CallFilter filter;
  std::string why;
  if (ReadFilter(connection, &filter, &why) != 0)
    return SendError(connection, MHD_HTTP_BAD_REQUEST, why);
  // A list of the whole history takes memory in proportion to it until it is sent.
  bool large = filter.limit == 0 || filter.limit > kPageLimit;
  if (large && ++LargeLists > kMaxLargeLists) {
    LargeLists--;
    return SendError(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many downloads at once");
  }
  std::vector<StoredCall> calls;
  std::string body;
  if (ReadCalls(Settings.historyFile.c_str(), filter, &calls, &why) != 0) {
    if (large) LargeLists--;
    return SendError(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "the history " + why);
  }
  if (format == ListFormat::kCsv) {
    AppendCallsCsv(&body, calls);
    return Send(connection, MHD_HTTP_OK, std::move(body), "text/csv; charset=utf-8",
                "attachment; filename=\"calls.csv\"", large);
  }
  AppendCallsJson(&body, calls);
  return Send(connection, MHD_HTTP_OK, std::move(body), "application/json", nullptr, large);
}

MHD_Result SendDays(MHD_Connection* connection) {
  std::vector<DayCount> days = LastDays(30, std::time(nullptr));
  std::string why;
  if (CountCallsPerDay(Settings.historyFile.c_str(), &days, &why) != 0)
    return SendError(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "the history " + why);
  std::string body = "[";
  for (const DayCount& day : days) {
    if (body.back() != '[') body.push_back(',');
    body += "{";
    AppendJsonKey(&body, "day");
    AppendJsonString(&body, day.day);
    AppendJsonKey(&body, "calls");
    body += std::to_string(day.calls);
    AppendJsonKey(&body, "missed");
    body += std::to_string(day.missed);
    body += "}";
  }
  body += "]\n";
  return Send(connection, MHD_HTTP_OK, body, "application/json");
}

MHD_Result Answer(void*, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**) {
  // Every answer goes with the first call, which sees the headers: no request here takes
  // a body, and one that comes with a request is never read.
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
      std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return SendError(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD");
  // A page elsewhere that points a name of its own at this address (DNS rebinding) must
  // not read the history: the Host has to name this server.
  if (!HostsKnown.load(std::memory_order_acquire))
    return SendError(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "starting");
  const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
  bool knownHost = false;
  for (const std::string& allowed : AllowedHosts)
    if (host != nullptr && allowed == host) knownHost = true;
  if (!knownHost) return SendError(connection, MHD_HTTP_MISDIRECTED_REQUEST, "unknown Host");
  if (!Authorised(connection)) {
    MHD_Response* response = MHD_create_response_from_buffer(sizeof "password needed\n" - 1,
                                                             const_cast<char*>("password needed\n"),
                                                             MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    AddSafetyHeaders(response);
    MHD_Result result = MHD_queue_basic_auth_fail_response(connection, "ringwatch", response);
    MHD_destroy_response(response);
    return result;
  }
  std::string path = url;
  if (path == "/") return Send(connection, MHD_HTTP_OK, kPageHtml, "text/html; charset=utf-8");
  if (path == "/app.js")
    return Send(connection, MHD_HTTP_OK, kPageScript, "text/javascript; charset=utf-8");
  if (path == "/app.css")
    return Send(connection, MHD_HTTP_OK, kPageStyle, "text/css; charset=utf-8");
  if (path == "/calls.json") return SendCalls(connection, ListFormat::kJson);
  if (path == "/calls.csv") return SendCalls(connection, ListFormat::kCsv);
  if (path == "/days.json") return SendDays(connection);
  if (path == "/events") return SendStream(connection);
  return SendError(connection, MHD_HTTP_NOT_FOUND, "not found");
}

}  // namespace

int ReadWebAddress(const char* text, WebSettings* settings) {
  std::string value = text;
  std::string address = "127.0.0.1", port = value;
  if (!value.empty() && value[0] == '[') {
    size_t close = value.find("]:");
    if (close == std::string::npos) return 1;
    address = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else if (size_t colon = value.rfind(':'); colon != std::string::npos) {
    address = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (address.find(':') != std::string::npos) return 1;  // IPv6 goes in brackets
  }
  if (address == "localhost") address = "127.0.0.1";
  char* end = nullptr;
  long number = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number < 0 || number > 65535) return 1;
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
    settings->loopback = (ntohl(v4.s_addr) >> 24) == 127;
  else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1)
    settings->loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  else
    return 1;
  settings->address = address;
  settings->port = static_cast<int>(number);
  return 0;
}

int StartWeb(const WebSettings& settings) {
  Settings = settings;
  sockaddr_storage address{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL |
                   MHD_USE_ERROR_LOG;
  bool v6 = settings.address.find(':') != std::string::npos;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(settings.port));
    inet_pton(AF_INET6, settings.address.c_str(), &in6->sin6_addr);
    flags |= MHD_USE_IPv6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(settings.port));
    inet_pton(AF_INET, settings.address.c_str(), &in4->sin_addr);
  }
  unsigned idleSeconds = DesignedWaitMs(kIdleMs) / 1000;
  Daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, Answer, nullptr, MHD_OPTION_EXTERNAL_LOGGER, Quiet, nullptr,
      MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnections / 2, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kRequestMemory, MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds < 1 ? 1u : idleSeconds,
      MHD_OPTION_END);
  std::string shown = v6 ? "[" + settings.address + "]" : settings.address;
  if (Daemon == nullptr) {
    std::fprintf(stderr, "ringwatch-follow: --http %s:%d: cannot serve there\n", shown.c_str(),
                 settings.port);
    return 1;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(Daemon, MHD_DAEMON_INFO_BIND_PORT);
  int port = info != nullptr ? info->port : settings.port;
  std::string portText = std::to_string(port);
  AllowedHosts = {shown + ":" + portText};
  if (settings.loopback) {
    for (const char* name : {"localhost", "127.0.0.1", "[::1]"})
      AllowedHosts.push_back(std::string(name) + ":" + portText);
  }
  if (port == 80)
    for (size_t i = 0, n = AllowedHosts.size(); i < n; i++)
      AllowedHosts.push_back(AllowedHosts[i].substr(0, AllowedHosts[i].rfind(':')));
  HostsKnown.store(true, std::memory_order_release);
  std::fprintf(stderr, "ringwatch-follow: the call history is on http://%s:%d/\n", shown.c_str(),
               port);
  return 0;
}

void WebCallsChanged() {
  if (Daemon == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(StreamLock);
    Changes++;
  }
  StreamWake.notify_all();
}

void StopWeb() {
  if (Daemon == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(StreamLock);
    Stopping = true;
  }
  StreamWake.notify_all();
  MHD_stop_daemon(Daemon);
  Daemon = nullptr;
}
