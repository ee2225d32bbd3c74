// Test peer: the rcapi framing (a big-endian 16-bit length that counts itself, then a
// raw CAPI message; subcommand 0xFF for the control requests) on 127.0.0.1.
#include "tests/support/fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "wire/capi_wire.h"

namespace {

constexpr uint8_t kControl = 0xFF;
constexpr uint8_t kRegister = 0xF2;
constexpr uint8_t kManufacturer = 0xFA;
constexpr uint8_t kVersion = 0xFC;
constexpr uint8_t kSerialNumber = 0xFE;

uint16_t Get16(const Bytes& bytes, size_t offset) { return ReadCapiWord(bytes.data(), offset); }

// Put16 and Put32 append, little-endian as every CAPI field.
void Put16(Bytes* bytes, uint16_t value) {
  bytes->push_back(static_cast<uint8_t>(value));
  bytes->push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(Bytes* bytes, uint32_t value) {
  Put16(bytes, static_cast<uint16_t>(value));
  Put16(bytes, static_cast<uint16_t>(value >> 16));
}

// A message with its header; the Total length is set when the message is sent.
Bytes Header(uint8_t command, uint8_t subcommand, uint16_t number) {
  Bytes message = {0, 0, 0, 0, command, subcommand};
  Put16(&message, number);
  return message;
}

bool ReadAll(int fd, uint8_t* buffer, size_t length) {
  while (length > 0) {
    ssize_t n = recv(fd, buffer, length, 0);
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int BoundPort(int fd) {
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return -1;
  return ntohs(bound.sin_port);
}

}  // namespace

int FakePeer::Start() {
  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd, 16) != 0)
    return -1;
  port = BoundPort(listenFd);
  acceptor = std::thread([this] { AcceptLoop(); });
  return port > 0 ? 0 : -1;
}

void FakePeer::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (stopping || listenFd < 0) return;
    stopping = true;
    shutdown(listenFd, SHUT_RDWR);
    for (int fd : connections) shutdown(fd, SHUT_RDWR);
  }
  acceptor.join();
  for (std::thread& server : servers) server.join();
  for (int fd : connections) close(fd);
  close(listenFd);
}

void FakePeer::AcceptLoop() {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> hold(lock);
    if (fd < 0 || stopping) {
      if (fd >= 0) close(fd);
      return;
    }
    connections.push_back(fd);
    servers.emplace_back([this, fd] {
      Serve(fd);
      Ended(fd);
    });
  }
}

void FakePeer::Reply(int fd, const Bytes& message) {
  std::lock_guard<std::mutex> hold(sendLock);
  Bytes frame = {static_cast<uint8_t>((message.size() + 2) >> 8),
                 static_cast<uint8_t>(message.size() + 2)};
  frame.insert(frame.end(), message.begin(), message.end());
  frame[2] = static_cast<uint8_t>(message.size());
  frame[3] = static_cast<uint8_t>(message.size() >> 8);
  send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

void FakePeer::Serve(int fd) {
  for (;;) {
    uint8_t head[2];
    if (!ReadAll(fd, head, 2)) return;
    size_t length = static_cast<size_t>(head[0] << 8 | head[1]);
    if (length < 2 + 8) return;
    Bytes message(length - 2);
    if (!ReadAll(fd, message.data(), message.size())) return;
    uint8_t command = message[4];
    uint16_t number = Get16(message, 6);
    if (message[5] == kControl) {
      Bytes answer = Header(static_cast<uint8_t>(command + 1), kControl, number);
      if (command == kRegister) {
        Put16(&answer, 0);
        std::lock_guard<std::mutex> hold(lock);
        registrationFd = fd;
        registrations++;
        changed.notify_all();
      } else if (command == kManufacturer || command == kVersion || command == kSerialNumber) {
        Bytes text(64, 0);
        std::string value = command == kManufacturer ? manufacturer
                            : command == kVersion    ? std::string("\2\0\0\0\0\0\0\0", 8)
                                                     : std::string("1234567");
        memcpy(text.data(), value.data(), value.size() < 63 ? value.size() : 63);
        answer.push_back(64);
        answer.insert(answer.end(), text.begin(), text.end());
      } else {
        continue;
      }
      Reply(fd, answer);
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      received.push_back({message, false});
      changed.notify_all();
    }
    // A stack confirms every LISTEN_REQ.
    if (Get16(message, 4) == kListenReq20) {
      Bytes confirmation = ListenConf20(number, 0);
      memcpy(confirmation.data() + 8, message.data() + 8, 4);
      Reply(fd, confirmation);
    }
  }
}

void FakePeer::Ended(int fd) {
  std::lock_guard<std::mutex> hold(lock);
  if (stopping || fd != registrationFd) return;
  registrationFd = -1;
  releases++;
  changed.notify_all();
}

bool FakePeer::WaitForReleases(int count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                          [&] { return releases >= count; });
}

bool FakePeer::Take(uint16_t code, Bytes* message, int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (Received& entry : received) {
      if (entry.taken || Get16(entry.message, 4) != code) continue;
      entry.taken = true;
      *message = entry.message;
      return true;
    }
    if (changed.wait_until(hold, deadline) == std::cv_status::timeout) return false;
  }
}

size_t FakePeer::Count(uint16_t code) {
  std::lock_guard<std::mutex> hold(lock);
  size_t count = 0;
  for (const Received& entry : received)
    if (Get16(entry.message, 4) == code) count++;
  return count;
}

bool FakePeer::WaitForRegistrations(int count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                          [&] { return registrations >= count; });
}

int FakePeer::Send(Bytes message) {
  std::lock_guard<std::mutex> hold(lock);
  if (registrationFd < 0) return -1;
  Reply(registrationFd, message);
  return 0;
}

void FakePeer::CloseRegistration() {
  std::lock_guard<std::mutex> hold(lock);
  if (registrationFd >= 0) shutdown(registrationFd, SHUT_RDWR);
  registrationFd = -1;
}

std::string MakeCapiHome(const std::string& parent, int port) {
  std::string home = parent + "/home";
  if (mkdir(home.c_str(), 0700) != 0) return "";
  // libcapi20 cuts the last character of every line, so each one ends in a newline.
  std::ofstream config(home + "/.capi20rc");
  config << "REMOTE rcapi 127.0.0.1 " << port << "\n";
  return config ? home : "";
}

int HoldUnreachablePort(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = BoundPort(fd);
  return fd;
}

Bytes ListenConf20(uint16_t number, uint16_t info) {
  Bytes message = Header(0x05, 0x81, number);
  Put32(&message, 1);
  Put16(&message, info);
  return message;
}

Bytes ConnectInd20(uint16_t number, uint32_t plci, uint16_t cip, const std::string& called,
                   const Bytes& callingContent) {
  Bytes message = Header(0x02, 0x82, number);
  Put32(&message, plci);
  Put16(&message, cip);
  message.push_back(static_cast<uint8_t>(called.size() + 1));
  message.push_back(0x81);
  message.insert(message.end(), called.begin(), called.end());
  message.push_back(static_cast<uint8_t>(callingContent.size()));
  message.insert(message.end(), callingContent.begin(), callingContent.end());
  // Called and calling subaddress, BC, LLC, HLC, additional info: all empty.
  message.insert(message.end(), {0, 0, 0, 0, 0, 0});
  return message;
}

Bytes DisconnectInd20(uint16_t number, uint32_t plci, uint16_t reason) {
  Bytes message = Header(0x04, 0x82, number);
  Put32(&message, plci);
  Put16(&message, reason);
  return message;
}

Bytes InfoInd20(uint16_t number, uint32_t plci, uint16_t infoNumber, const Bytes& element) {
  Bytes message = Header(0x08, 0x82, number);
  Put32(&message, plci);
  Put16(&message, infoNumber);
  message.push_back(static_cast<uint8_t>(element.size()));
  message.insert(message.end(), element.begin(), element.end());
  return message;
}

Bytes Calling(const std::string& digits) {
  Bytes content = {0x01, 0x80};
  content.insert(content.end(), digits.begin(), digits.end());
  return content;
}
