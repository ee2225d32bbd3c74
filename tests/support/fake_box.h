// Test box: a router's call monitor of our own on 127.0.0.1, sending the lines a test
// gives to every client connected, plus the lines' builders.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeBox {
  int port = 0;

  FakeBox() = default;
  FakeBox(const FakeBox&) = delete;
  FakeBox& operator=(const FakeBox&) = delete;
  ~FakeBox();

  // Listens on 127.0.0.1, on the given port or an ephemeral one; 0 on success. A box that
  // was stopped can be started again on the same port, as after a reboot.
  int Start(int onPort = 0);
  // Closes every connection and the listener (a box that reboots refuses connections).
  void Stop();
  // Connections taken since the start; waits until there are at least count of them.
  bool WaitForConnections(int count, int timeoutMs = 20000);
  // Connections open now (those the client closed are let go).
  int Open();
  // Sends bytes to every open connection, whole; 0 when every one took them.
  int Send(const std::string& bytes);
  // Closes every open connection without a word more, as a box that drops its clients.
  void DropConnections();

 private:
  void AcceptLoop();
  int listenFd = -1;
  std::thread acceptor;
  std::mutex lock;  // guards everything below
  std::condition_variable changed;
  std::vector<int> connections;
  int accepted = 0;
};

// The lines a box sends, time "18.12.26 23:06:01", with the final ";" of newer firmware
// unless old is set.
std::string RingLine(int id, const std::string& caller, const std::string& own,
                     const std::string& line = "SIP0", bool old = false);
std::string ConnectLine(int id, const std::string& extension = "1",
                        const std::string& number = "0301234");
std::string DisconnectLine(int id, int seconds = 0);
std::string CallLine(int id, const std::string& dialled);
