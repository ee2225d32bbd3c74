// Bench anchor: the thread hand-offs of a call from the simulator's control socket to the
// console line, doing no other work. A reader thread takes "ring NUMBER ..." lines from a
// Unix socket and answers "ok"; a signal thread, woken by a condition variable as the
// simulated driver's is, posts an event semaphore; a worker waits on it and writes
// "  NUMBER calling" to standard output. With "poll" the worker looks every 5 ms instead.
//   handoff_chain SOCKET signal|poll
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

#include "os2/os2.h"

namespace {

pthread_mutex_t Lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t Changed = PTHREAD_COND_INITIALIZER;
std::deque<std::string> Queue;  // numbers rung, under Lock
unsigned PendingSignals;        // under Lock
bool Ended;                     // the client went away, under Lock
HEV Signal;

void* RunSignals(void*) {
  pthread_mutex_lock(&Lock);
  while (!Ended) {
    if (PendingSignals == 0) {
      pthread_cond_wait(&Changed, &Lock);
      continue;
    }
    PendingSignals--;
    pthread_mutex_unlock(&Lock);
    DosPostEventSem(Signal);
    pthread_mutex_lock(&Lock);
  }
  pthread_mutex_unlock(&Lock);
  DosPostEventSem(Signal);
  return nullptr;
}

void* RunWorker(void* polling) {
  for (;;) {
    if (polling != nullptr) {
      DosSleep(5);
    } else {
      DosWaitEventSem(Signal, 10000);
      ULONG count;
      DosResetEventSem(Signal, &count);
    }
    pthread_mutex_lock(&Lock);
    bool ended = Ended && Queue.empty();
    std::deque<std::string> taken;
    // The polling pump takes one message per pass, as the polling family's does.
    if (polling != nullptr && !Queue.empty()) {
      taken.push_back(Queue.front());
      Queue.pop_front();
    } else {
      taken.swap(Queue);
    }
    pthread_mutex_unlock(&Lock);
    for (const std::string& number : taken) {
      std::string line = "  " + number + " calling\r\n";
      fwrite(line.data(), 1, line.size(), stdout);
      fflush(stdout);
    }
    if (ended) return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  bool polling = std::strcmp(argv[2], "poll") == 0;
  DosCreateEventSem(nullptr, &Signal, 0, 0);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[1]);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0)
    return 1;
  pthread_t signals, worker;
  pthread_create(&signals, nullptr, RunSignals, nullptr);
  pthread_create(&worker, nullptr, RunWorker, polling ? &polling : nullptr);
  int client = accept(listener, nullptr, nullptr);
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t got = client < 0 ? 0 : read(client, buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (write(client, "ok\n", 3) != 3) break;
      if (line.compare(0, 5, "ring ") != 0) continue;
      pthread_mutex_lock(&Lock);
      Queue.push_back(line.substr(5, line.find(' ', 5) - 5));
      if (!polling) PendingSignals++;
      pthread_cond_broadcast(&Changed);
      pthread_mutex_unlock(&Lock);
    }
  }
  pthread_mutex_lock(&Lock);
  Ended = true;
  pthread_cond_broadcast(&Changed);
  pthread_mutex_unlock(&Lock);
  pthread_join(worker, nullptr);
  pthread_join(signals, nullptr);
  unlink(argv[1]);
  return 0;
}
