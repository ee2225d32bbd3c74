// Test peer on 127.0.0.1 in libcapi20's two framings: rcapi (a big-endian 16-bit length
// that counts itself, then a raw CAPI message; subcommand 0xFF for the control requests)
// and fritzbox (0x80, a little-endian 16-bit length of the message, the message; control
// requests are command 0x20 subcommand 0x80 with a function byte, answered by a type
// byte, a length byte and a 20-byte body).
#include "tests/support/fake_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "wire/capi_wire.h"

using harness::AppendCapiDword;
using harness::AppendCapiWord;

namespace {

// Plays the server end of libcapi20's remote protocol: AcceptLoop gives each connection a thread,
// in which Serve reads one frame after another. Control deals with set-up requests and replies
// through Answer, which can spoil the reply; other messages go into received, where Take and Count
// find them. The latest answered registration becomes registrationFd, the target of Send, SendRaw
// and CloseRegistration. Waiting calls sleep on changed under lock, and code that needs both
// mutexes takes lock before sendLock. The builders at the end leave the length bytes to Frame.
constexpr uint8_t kControl = 0xFF;
constexpr uint8_t kRegister = 0xF2;
constexpr uint8_t kManufacturer = 0xFA;
constexpr uint8_t kVersion = 0xFC;
constexpr uint8_t kSerialNumber = 0xFE;
constexpr uint8_t kProfile = 0xE0;
constexpr uint8_t kFritzboxControl = 0x20;
constexpr uint8_t kFritzboxProfile = 5;
constexpr uint8_t kFritzboxRegister = 9;
// The ApplIDs the fritzbox peer hands out. libcapi20 keeps the ApplIDs of all processes
// in one table of the machine, so each peer claims one that no other peer of a test
// running at the same time has (a file per ApplID, taken over from a process that has
// ended), from a range above those libcapi20 hands out itself for rcapi.
constexpr int kFirstFritzboxApplId = 600;
constexpr int kLastFritzboxApplId = 1000;

std::string ApplIdClaim(int applId) {
  return "/tmp/ringwatch-fake-fritzbox-applid-" + std::to_string(applId);
}

// Creates a file per number with O_EXCL, so of several processes trying the same number just one
// gets it. The file holds the owner's process ID, by which a later process can tell whether the
// claim has lapsed.
int ClaimApplId() {
  for (int applId = kFirstFritzboxApplId; applId <= kLastFritzboxApplId; applId++) {
    std::string path = ApplIdClaim(applId);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::ifstream claim(path);
      long owner = 0;
      claim >> owner;
      // Signal 0 only probes: ESRCH means the owner has ended, while a permission error means it
      // lives under another user. An owner of 0 is a file not yet written or unreadable; it counts
      // as taken, and kill must not see it, since 0 would address the whole process group.
      if (owner <= 0 || kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
      unlink(path.c_str());
      fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) continue;
    }
    std::string owner = std::to_string(getpid()) + "\n";
    bool written = write(fd, owner.data(), owner.size()) == static_cast<ssize_t>(owner.size());
    close(fd);
    if (written) return applId;
    // An empty claim left behind would read as owner 0 and block this number for every later
    // process.
    unlink(path.c_str());
  }
  return kLastFritzboxApplId;
}

uint16_t Get16(const Bytes& bytes, size_t offset) { return ReadCapiWord(bytes.data(), offset); }

// A message with its header; the Total length is set when the message is sent.
Bytes Header(uint8_t command, uint8_t subcommand, uint16_t number) {
  // Bytes 0 and 1 are for the length, 2 and 3 for the ApplID, then come command, subcommand and
  // the two-byte number, so parameters start at offset 8.
  Bytes message = {0, 0, 0, 0, command, subcommand};
  AppendCapiWord(&message, number);
  return message;
}

// Loops because recv may return fewer bytes than asked for. False means the stream ended or
// failed, even if part of the buffer was already filled.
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

int FakePeer::Start(int onPort) {
  {
    // The flag has to be cleared before the accept thread starts, or that thread would close its
    // first client and return.
    std::lock_guard<std::mutex> hold(lock);
    stopping = false;
    registrationFd = -1;
  }
  // Claimed once and kept over a restart, so the peer hands out the same number when it comes
  // back.
  if (framing == Framing::Fritzbox && applId == 0) applId = ClaimApplId();
  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Loopback(onPort);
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
    // Wakes the server threads out of recv. The sockets are closed only after the joins, so that
    // no descriptor number is reused while a thread still reads from it.
    for (int fd : connections) shutdown(fd, SHUT_RDWR);
  }
  // Joined without holding lock, which AcceptLoop and Ended need on their way out. The accept
  // thread goes first because it is the one that adds to servers, and the loop over servers must
  // not run while the vector can grow.
  acceptor.join();
  for (std::thread& server : servers) server.join();
  std::lock_guard<std::mutex> hold(lock);
  for (int fd : connections) close(fd);
  close(listenFd);
  listenFd = -1;
  servers.clear();
  connections.clear();
  registrationFd = -1;
}

FakePeer::~FakePeer() {
  Stop();
  if (applId != 0) unlink(ApplIdClaim(applId).c_str());
}

void FakePeer::AcceptLoop() {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard<std::mutex> hold(lock);
    // Checked under lock because a client may be accepted just as Stop runs. Added after Stop had
    // shut down the listed connections, it would leave a server thread blocked in recv and Stop
    // waiting for it.
    if (fd < 0 || stopping) {
      if (fd >= 0) close(fd);
      return;
    }
    connections.push_back(fd);
    // The thread does not close its socket; Stop does. Until then the descriptor number stays
    // unique, which lets Ended compare it with registrationFd.
    servers.emplace_back([this, fd] {
      Serve(fd);
      Ended(fd);
    });
  }
}

Bytes FakePeer::Frame(Bytes message) const {
  // The message's own length is little-endian in both framings and covers the whole message, so it
  // needs at least its first two bytes in place.
  message[0] = static_cast<uint8_t>(message.size());
  message[1] = static_cast<uint8_t>(message.size() >> 8);
  // A 14-byte message gets the head 80 0E 00 in fritzbox and 00 10 in rcapi, where the length is
  // big-endian and counts its own two bytes.
  Bytes frame = framing == Framing::Fritzbox
                    ? Bytes{0x80, static_cast<uint8_t>(message.size()),
                            static_cast<uint8_t>(message.size() >> 8)}
                    : Bytes{static_cast<uint8_t>((message.size() + 2) >> 8),
                            static_cast<uint8_t>(message.size() + 2)};
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

void FakePeer::Reply(int fd, const Bytes& message) {
  Bytes frame = Frame(message);
  // Server threads and the test's own Send may write to the same connection; the mutex keeps their
  // frames from mixing.
  std::lock_guard<std::mutex> hold(sendLock);
  send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

// Called before the answer is sent, so a test woken by WaitForRegistrations may run before the
// client has its answer. A silent peer counts the request but gets no registrationFd, so Send
// fails there.
void FakePeer::Registered(int fd) {
  std::lock_guard<std::mutex> hold(lock);
  registrationRequests++;
  if (!silent) {
    registrationFd = fd;
    registrations++;
  }
  changed.notify_all();
}

// Sends a set-up answer (rcapi: a message, framed here; fritzbox: the answer's bytes),
// spoilt as the peer is told when it is the question to spoil.
void FakePeer::Answer(int fd, Question question, Bytes answer) {
  Hostile kind = question == hostileTo ? hostile.load() : Hostile::None;
  bool rcapi = framing == Framing::Rcapi;
  // Lengthened before the lengths are set, so they cover the extra bytes as well. In fritzbox 22
  // bytes become 222 and the length byte 220, which still fits.
  if (kind == Hostile::TooLong) answer.resize(answer.size() + 200, 0x41);
  Bytes bytes = rcapi ? Frame(answer) : answer;
  if (!rcapi) bytes[1] = static_cast<uint8_t>(bytes.size() - 2);
  if (kind == Hostile::LengthZero || kind == Hostile::LengthOne) {
    // The rcapi length takes bytes 0 and 1. In fritzbox byte 0 is the type and stays, and byte 1
    // alone is the length.
    if (rcapi) bytes[0] = 0;
    bytes[1] = kind == Hostile::LengthOne ? 1 : 0;
  }
  // Byte 2 is the low byte of the message's own length, behind the two-byte frame head. A
  // registration answer of 10 bytes makes a frame of 12 and now claims 112.
  if (kind == Hostile::LongerThanFrame && rcapi)
    bytes[2] = static_cast<uint8_t>(bytes.size() + 100);
  // In fritzbox the 22 bytes shrink to 11 while the length byte still says 20. LongerThanFrame
  // leaves the client waiting for the rest; CutOff also ends the connection below.
  if (kind == Hostile::CutOff || (kind == Hostile::LongerThanFrame && !rcapi))
    bytes.resize(bytes.size() / 2);
  std::lock_guard<std::mutex> hold(sendLock);
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (kind == Hostile::CutOff) shutdown(fd, SHUT_RDWR);
}

// Answers a control request; false for a message that is none.
bool FakePeer::Control(int fd, const Bytes& message) {
  // Reporting the message as handled keeps Serve from recording or confirming it.
  if (mute) return true;
  uint8_t command = message[4];
  uint16_t number = Get16(message, 6);
  if (framing == Framing::Fritzbox) {
    if (command != kFritzboxControl || message[5] != 0x80) return false;
    // A message too short to have a function byte counts as function 0 and gets an all-zero body.
    uint8_t function = message.size() > 10 ? message[10] : 0;
    Bytes answer = {0x80, 20};
    answer.resize(22, 0);
    if (function == kFritzboxRegister) {
      Registered(fd);
      if (silent) return true;
      // The 2 skips the type and length bytes; the second term is the offset in the body. ApplID
      // 600 is 0x0258 and goes out as 58 02.
      answer[2 + 2] = static_cast<uint8_t>(applId);
      answer[2 + 3] = static_cast<uint8_t>(applId >> 8);
    } else if (function == kFritzboxProfile) {
      answer[2 + 18] = static_cast<uint8_t>(controllers);
    }
    Answer(fd, function == kFritzboxRegister ? Question::Register : Question::Profile, answer);
    return true;
  }
  if (message[5] != kControl) return false;
  // The answer carries the request's command plus one and its number, so a registration sent as F2
  // comes back as F3.
  Bytes answer = Header(static_cast<uint8_t>(command + 1), kControl, number);
  if (command == kRegister) {
    Registered(fd);
    if (silent) return true;
    AppendCapiWord(&answer, 0);
  } else if (command == kProfile) {
    AppendCapiWord(&answer, 0);
    Bytes profile(64, 0);
    profile[0] = static_cast<uint8_t>(controllers);
    answer.insert(answer.end(), profile.begin(), profile.end());
  } else if (command == kManufacturer || command == kVersion || command == kSerialNumber) {
    Bytes text(64, 0);
    std::string value = command == kManufacturer ? manufacturer
                        : command == kVersion    ? std::string("\2\0\0\0\0\0\0\0", 8)
                                                 : std::string("1234567");
    // At most 63 of the 64 bytes are copied, so the text keeps a NUL at its end whatever
    // manufacturer a test sets.
    memcpy(text.data(), value.data(), value.size() < 63 ? value.size() : 63);
    answer.push_back(64);
    answer.insert(answer.end(), text.begin(), text.end());
  } else {
    // An unknown control request is dropped: it gets no answer and does not appear in received.
    return true;
  }
  Answer(fd,
         command == kRegister       ? Question::Register
         : command == kProfile      ? Question::Profile
         : command == kManufacturer ? Question::Manufacturer
         : command == kVersion      ? Question::Version
                                    : Question::SerialNumber,
         answer);
  return true;
}

void FakePeer::Serve(int fd) {
  size_t headerSize = framing == Framing::Fritzbox ? 3 : 2;
  for (;;) {
    uint8_t head[3];
    if (!ReadAll(fd, head, headerSize)) return;
    // The rcapi length counts itself: 00 0C announces 10 more bytes. A value below 2 wraps around
    // here, but the next check rejects it before length is used.
    size_t length = framing == Framing::Fritzbox ? static_cast<size_t>(head[1] | head[2] << 8)
                                                 : static_cast<size_t>(head[0] << 8 | head[1]) - 2;
    if (framing == Framing::Fritzbox ? head[0] != 0x80 : (head[0] << 8 | head[1]) < 2 + 8) return;
    // Control reads the command, subcommand and number without checking the size, so the full
    // 8-byte header must be there.
    if (length < 8) return;
    Bytes message(length);
    if (!ReadAll(fd, message.data(), message.size())) return;
    if (Control(fd, message)) continue;
    {
      std::lock_guard<std::mutex> hold(lock);
      received.push_back({message, false});
      changed.notify_all();
    }
    // A stack confirms every LISTEN_REQ.
    if (Get16(message, 4) == kListenReq20) {
      Bytes confirmation = ListenConf20(Get16(message, 6), 0);
      // Bytes 8 to 11 name the controller; the request's value replaces the 1 that ListenConf20
      // wrote.
      memcpy(confirmation.data() + 8, message.data() + 8, 4);
      Reply(fd, confirmation);
    }
  }
}

void FakePeer::Ended(int fd) {
  std::lock_guard<std::mutex> hold(lock);
  // An end brought about by Stop or CloseRegistration is not counted as a release, because they
  // set stopping or clear registrationFd first. Nor is the end of a connection that a later
  // registration has replaced.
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
  // One deadline for the whole call, so arrivals with other codes do not prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (Received& entry : received) {
      // The word at offset 4 has the command in its low byte and the subcommand in its high byte:
      // 02 82 matches code 0x8202.
      if (entry.taken || Get16(entry.message, 4) != code) continue;
      // Marked instead of erased, so that Count still sees the message.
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

// The count runs on over Stop and Start, so after a restart a test has to wait for the earlier
// registrations plus the new ones.
bool FakePeer::WaitForRegistrations(int count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                          [&] { return registrations >= count; });
}

bool FakePeer::WaitForRegistrationRequests(int count, int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock);
  return changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                          [&] { return registrationRequests >= count; });
}

int FakePeer::Send(Bytes message) {
  // Held until the bytes are sent, as Stop closes the sockets under this lock and could otherwise
  // close registrationFd in between.
  std::lock_guard<std::mutex> hold(lock);
  if (registrationFd < 0) return -1;
  // The fritzbox peer handed out the ApplID itself and can write it here; in rcapi the two bytes
  // stay as the caller built them.
  if (framing == Framing::Fritzbox) {
    message[2] = static_cast<uint8_t>(applId);
    message[3] = static_cast<uint8_t>(applId >> 8);
  }
  Reply(registrationFd, message);
  return 0;
}

int FakePeer::SendRaw(const Bytes& bytes) {
  std::lock_guard<std::mutex> hold(lock);
  if (registrationFd < 0) return -1;
  std::lock_guard<std::mutex> sending(sendLock);
  // A partly sent buffer counts as a failure too; the rest is not retried.
  return send(registrationFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(bytes.size())
             ? 0
             : -1;
}

void FakePeer::CloseRegistration() {
  std::lock_guard<std::mutex> hold(lock);
  // Shut down but not closed, since the connection's server thread may still be in recv on it;
  // Stop closes it later.
  if (registrationFd >= 0) shutdown(registrationFd, SHUT_RDWR);
  registrationFd = -1;
}

std::string MakeCapiHome(const std::string& parent, int port, Framing framing) {
  std::string home = parent + "/home";
  // An existing directory is a failure as well, so each parent can serve for one home.
  if (mkdir(home.c_str(), 0700) != 0) return "";
  // libcapi20 cuts the last character of every line, so each one ends in a newline.
  std::ofstream config(home + "/.capi20rc");
  config << "REMOTE " << (framing == Framing::Fritzbox ? "fritzbox" : "rcapi") << " 127.0.0.1 "
         << port << "\n";
  return config ? home : "";
}

int HoldUnreachablePort(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  // Port 0 lets the kernel choose. Without a listen call, connection attempts to the bound port
  // are refused.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = BoundPort(fd);
  return fd;
}

Bytes ListenConf20(uint16_t number, uint16_t info) {
  Bytes message = Header(0x05, 0x81, number);
  AppendCapiDword(&message, 1);
  AppendCapiWord(&message, info);
  return message;
}

Bytes ConnectInd20(uint16_t number, uint32_t plci, uint16_t cip, const std::string& called,
                   const Bytes& callingContent) {
  Bytes message = Header(0x02, 0x82, number);
  AppendCapiDword(&message, plci);
  AppendCapiWord(&message, cip);
  // The length counts the type octet too: "1234" gives 05 81 and the four digits. It is a single
  // byte, so the number has to stay short.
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
  AppendCapiDword(&message, plci);
  AppendCapiWord(&message, reason);
  return message;
}

Bytes InfoInd20(uint16_t number, uint32_t plci, uint16_t infoNumber, const Bytes& element) {
  Bytes message = Header(0x08, 0x82, number);
  AppendCapiDword(&message, plci);
  AppendCapiWord(&message, infoNumber);
  // One length byte precedes the element, and an empty element leaves just a 0.
  message.push_back(static_cast<uint8_t>(element.size()));
  message.insert(message.end(), element.begin(), element.end());
  return message;
}

Bytes Calling(const std::string& digits) {
  // No length byte here, because ConnectInd20 puts it in front: "0301234" gives 9 bytes of
  // content.
  Bytes content = {0x01, 0x80};
  content.insert(content.end(), digits.begin(), digits.end());
  return content;
}
