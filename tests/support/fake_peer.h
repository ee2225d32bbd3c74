// Test peer: a remote-CAPI server of our own in either of libcapi20's framings (rcapi,
// fritzbox) on 127.0.0.1, standing in for a router's CAPI 2.0 stack, plus builders of the
// stack's messages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helpers.h"
#include "wire/capi20_wire.h"

using harness::Bytes;

enum class Framing { Rcapi, Fritzbox };

// The questions of a connection's set-up (the fritzbox framing asks only for the profile
// and the registration), and the hostile answers the peer can give to one of them.
enum class Question { Profile, Manufacturer, Version, SerialNumber, Register };
enum class Hostile {
  None,
  TooLong,          // 200 bytes more than the answer to its question has
  LengthZero,       // a frame length of 0, then the answer
  LengthOne,        // a frame length of 1, then the answer
  LongerThanFrame,  // rcapi: a message longer than its frame; fritzbox: a length the
                    // answer never fills, the connection held open
  CutOff,           // half of the answer, then the end of the connection
};

struct FakePeer {
  int port = 0;
  std::string manufacturer = "AVM Berlin";
  Framing framing = Framing::Rcapi;
  int controllers = 1;            // what the profile says
  bool silent = false;            // takes registrations but never answers them
  std::atomic<bool> mute{false};  // takes connections and answers nothing while set
  // While set, the answer to hostileTo is of this kind.
  std::atomic<Hostile> hostile{Hostile::None};
  Question hostileTo = Question::Profile;

  FakePeer() = default;
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;
  ~FakePeer();

  // Listens on 127.0.0.1, on the given port or an ephemeral one; 0 on success. A peer
  // that was stopped can be started again (on the same port, as a restarted server).
  int Start(int onPort = 0);
  // Closes every connection and the listener and waits for its threads.
  void Stop();

  // Takes the first message with this code word that the stack received on a
  // registration and that was not taken before, waiting at most timeoutMs.
  bool Take(uint16_t code, Bytes* message, int timeoutMs = 10000);
  // Messages with this code word received so far, taken or not.
  size_t Count(uint16_t code);
  // Registrations seen so far; waits until there are at least count of them.
  bool WaitForRegistrations(int count, int timeoutMs = 10000);
  // Waits until the connections of count registrations have been closed by the program
  // (libcapi20 releases a remote registration by closing its connection).
  bool WaitForReleases(int count, int timeoutMs = 10000);
  // Registrations that were asked for (answered or not); waits for at least count.
  bool WaitForRegistrationRequests(int count, int timeoutMs = 10000);
  // Sends a message (its ApplID is filled in) to the latest registration; 0 on success.
  int Send(Bytes message);
  // Sends these bytes as they are, frame header or not, to the latest registration.
  int SendRaw(const Bytes& bytes);
  // The frame around a message in this peer's framing.
  Bytes Frame(Bytes message) const;
  // Closes the latest registration's connection, as a router going away does.
  void CloseRegistration();

 private:
  struct Received {
    Bytes message;
    bool taken;
  };
  void AcceptLoop();
  void Serve(int fd);
  void Ended(int fd);
  bool Control(int fd, const Bytes& message);
  void Reply(int fd, const Bytes& message);
  void Answer(int fd, Question question, Bytes answer);
  void Registered(int fd);

  int listenFd = -1;
  std::thread acceptor;
  std::mutex sendLock;  // one frame at a time on a connection
  std::mutex lock;      // guards everything below
  std::condition_variable changed;
  std::vector<std::thread> servers;
  std::vector<int> connections;
  std::vector<Received> received;
  int registrationFd = -1;
  int registrations = 0;
  int releases = 0;
  int registrationRequests = 0;
  int applId = 0;  // handed out by the fritzbox peer, claimed at the first start
  bool stopping = false;
};

// A directory for libcapi20's configuration: HOME for the program under test, holding
// ".capi20rc" that names the peer at port in the framing; "" when it cannot be made.
std::string MakeCapiHome(const std::string& parent, int port, Framing framing = Framing::Rcapi);

// A port of 127.0.0.1 that nobody listens on for as long as the returned descriptor
// stays open (it holds the port, bound but not listening); -1 on failure.
int HoldUnreachablePort(int* port);

// The stack's messages, ApplID 0 (the peer fills it in).
Bytes ListenConf20(uint16_t number, uint16_t info);
// Called digits after a type/plan octet of 0x81; calling content as given.
Bytes ConnectInd20(uint16_t number, uint32_t plci, uint16_t cip, const std::string& called,
                   const Bytes& callingContent);
Bytes DisconnectInd20(uint16_t number, uint32_t plci, uint16_t reason);
Bytes InfoInd20(uint16_t number, uint32_t plci, uint16_t infoNumber, const Bytes& element);
// A calling party number content: type/plan 0x01, presentation/screening 0x80, digits.
Bytes Calling(const std::string& digits);
