// Test box: a call monitor on 127.0.0.1 with an ephemeral port.
#include "tests/support/fake_box.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

// Runs a TCP listener on the loopback address and writes call monitor lines to the clients it has
// taken. Start spawns a thread that adds each accepted socket to connections, counts it and wakes
// WaitForConnections. Open, Send and DropConnections work on that list under the same lock. Stop,
// which the destructor also runs, ends the accept thread before it empties the list, so no client
// can slip in afterwards.
FakeBox::~FakeBox() { Stop(); }

int FakeBox::Start(int onPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(onPort));
  socklen_t size = sizeof address;
  // With onPort 0 the kernel picks a free port, so getsockname has to read the chosen one back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  listenFd = fd;
  accepted = 0;
  acceptor = std::thread(&FakeBox::AcceptLoop, this);
  return 0;
}

void FakeBox::AcceptLoop() {
  for (;;) {
    int client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // A client that gave up before it was accepted must not end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    std::lock_guard<std::mutex> hold(lock);
    connections.push_back(client);
    accepted++;
    changed.notify_all();
  }
}

void FakeBox::Stop() {
  if (listenFd < 0) return;
  // Shutting down wakes the blocked accept4; the descriptor is closed only after the join, while
  // no thread can still use it.
  shutdown(listenFd, SHUT_RDWR);
  acceptor.join();
  close(listenFd);
  listenFd = -1;
  DropConnections();
}

bool FakeBox::WaitForConnections(int count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                          [&] { return accepted >= count; });
}

int FakeBox::Open() {
  std::lock_guard<std::mutex> hold(lock);
  // A client that has closed its end reads as ended; it is let go.
  std::vector<int> open;
  for (int fd : connections) {
    char byte;
    // Only an ended stream gives 0; an idle connection gives -1, and MSG_PEEK leaves pending bytes
    // unread.
    if (recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
      close(fd);
    else
      open.push_back(fd);
  }
  connections = open;
  return static_cast<int>(connections.size());
}

int FakeBox::Send(const std::string& bytes) {
  std::lock_guard<std::mutex> hold(lock);
  int failed = 0;
  for (int fd : connections) {
    for (size_t at = 0; at < bytes.size();) {
      // MSG_NOSIGNAL turns a write to a closed client into an error instead of a SIGPIPE that
      // would kill the test.
      ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = -1;
        break;
      }
      at += static_cast<size_t>(n);
    }
  }
  return failed;
}

void FakeBox::DropConnections() {
  std::lock_guard<std::mutex> hold(lock);
  for (int fd : connections) close(fd);
  connections.clear();
}

namespace {
const char kTime[] = "18.12.26 23:06:01";
}

std::string RingLine(int id, const std::string& caller, const std::string& own,
                     const std::string& line, bool old) {
  // RingLine(1, "0301234", "55") gives "18.12.26 23:06:01;RING;1;0301234;55;SIP0;" and a newline.
  return std::string(kTime) + ";RING;" + std::to_string(id) + ";" + caller + ";" + own + ";" +
         line + (old ? "" : ";") + "\n";
}

std::string ConnectLine(int id, const std::string& extension, const std::string& number) {
  return std::string(kTime) + ";CONNECT;" + std::to_string(id) + ";" + extension + ";" + number +
         ";\n";
}

std::string DisconnectLine(int id, int seconds) {
  return std::string(kTime) + ";DISCONNECT;" + std::to_string(id) + ";" + std::to_string(seconds) +
         ";\n";
}

std::string CallLine(int id, const std::string& dialled) {
  return std::string(kTime) + ";CALL;" + std::to_string(id) + ";1;5551234;" + dialled + ";SIP0;\n";
}
