// The drivers' TCP connection keeper: one connection to HOST:PORT, made in the background
// and made again after a loss with the kit's back-off, TCP keep-alive on it, a deadline
// on the connect, and a stop that is never held up. What arrives is handed to the driver
// on the keeper's thread; between arrivals the thread sleeps (no periodic wake-up).
#pragma once

#include <cstddef>
#include <cstdint>

// The time the other end has to take a connection, and how long a stop waits for the
// thread before it lets it end on its own (both through DesignedWaitMs).
constexpr uint32_t kKitConnectTimeoutMs = 10000;
constexpr uint32_t kKitStopWaitMs = 2000;

struct KitKeeper {
  const char* part;  // the diagnostics' name
  char host[256];
  unsigned port;
  // A connection is up: the driver starts its reading afresh.
  void (*connected)();
  // Bytes arrived; 0 to go on, nonzero to give the connection up (a reason in why).
  int (*received)(const uint8_t* bytes, size_t length, char* why, size_t whySize);
};

// Reads "HOST[:PORT]" (an IPv6 address in brackets) into keeper, defaultPort when no port
// is given; 0, or nonzero with the reason in why.
int KitParseHostPort(const char* text, unsigned defaultPort, KitKeeper* keeper, char* why,
                     size_t whySize);
// Starts the keeper's thread (keeper is copied); 0, or nonzero when one runs already
// or a thread cannot be made.
int KitKeeperStart(const KitKeeper* keeper);
// Ends the connection and the thread; a thread held up in a name lookup is waited for a
// moment at most and left to end on its own.
void KitKeeperStop();
