// A real mosquitto broker of a test's own on a loopback port, and what mosquitto_sub
// prints of it: for the follower's MQTT tests.
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace harness {

// A loopback port that nothing listens on at the moment.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(address.sin_port);
}

inline bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return open;
}

inline constexpr char kMosquitto[] = "/usr/sbin/mosquitto";
inline constexpr char kMosquittoSub[] = "/usr/bin/mosquitto_sub";
inline constexpr char kMosquittoPub[] = "/usr/bin/mosquitto_pub";

// Debian's mosquitto on a loopback port of its own, with its files in a directory of
// its own; it can be stopped and started again on the same port, keeping its sessions.
struct Broker {
  ScopedTempDir dir;
  int port = FreePort();
  std::string settings;  // configuration lines beyond the listener
  std::unique_ptr<Process> process;

  static std::string Missing() {
    for (const char* tool : {kMosquitto, kMosquittoSub, kMosquittoPub})
      if (access(tool, X_OK) != 0)
        return std::string(tool) + " is missing (Debian mosquitto, mosquitto-clients)";
    return "";
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  // What mosquitto_sub and mosquitto_pub need besides the topic: the broker, and any
  // user name, password or CA file that it asks for.
  std::vector<std::string> clientArgs;
  std::vector<std::string> Client(std::vector<std::string> more) const {
    std::vector<std::string> argv = {"-h", "127.0.0.1", "-p", std::to_string(port)};
    argv.insert(argv.end(), clientArgs.begin(), clientArgs.end());
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  bool Start(const std::string& extra = "allow_anonymous true\n") {
    settings = extra;
    return Restart();
  }
  // A broker that keeps the sessions of its clients across a restart, however many
  // messages wait in them.
  bool StartKeeping() {
    return Start(
        "allow_anonymous true\nmax_queued_messages 0\npersistence true\n"
        "persistence_location " +
        dir.path + "/\n");
  }
  bool Restart() {
    // Started by root, the broker would run as the user mosquitto, which cannot use the
    // test's directory; "user" has no effect for anybody else.
    const passwd* me = getpwuid(getuid());
    dir.Write("broker.conf", "listener " + std::to_string(port) + " 127.0.0.1\n" +
                                 "log_dest file " + dir.File("broker.log") + "\n" + "user " +
                                 (me != nullptr ? me->pw_name : "root") + "\n" + settings);
    process = std::make_unique<Process>();
    if (!process->Start({kMosquitto, "-c", dir.File("broker.conf")})) return false;
    for (int i = 0; i < 3000; i++) {
      if (Listening(port)) return true;
      if (waitpid(process->pid, nullptr, WNOHANG) == process->pid) {
        process->status = 1;
        return false;
      }
      usleep(10000);
    }
    return false;
  }
  int Stop() {
    kill(process->pid, SIGTERM);
    return process->Wait(30000);
  }

  // mosquitto_sub on topic at QoS 1, started once its subscription stands: it prints
  // messages at once but its own notices only at exit, so a probe on a topic of the
  // test's own tells when it reads.
  bool Subscribe(Process& sub, const std::string& topic, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kMosquittoSub};
    for (const std::string& a :
         Client({"-t", topic, "-t", "ringwatch-test/probe", "-v", "-q", "1"}))
      argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!sub.Start(argv)) return false;
    for (int i = 0; i < 60; i++) {
      Process probe;
      std::vector<std::string> pub = {kMosquittoPub};
      for (const std::string& a : Client({"-t", "ringwatch-test/probe", "-m", "ready"}))
        pub.push_back(a);
      if (!probe.Start(pub)) return false;
      probe.Wait(30000);
      if (sub.WaitForOutput("ringwatch-test/probe ready\n", 500)) return true;
    }
    ADD_FAILURE() << "mosquitto_sub never read: " << sub.output << sub.errors;
    return false;
  }
};

// The payloads that a verbose mosquitto_sub printed for topic, in order.
inline std::vector<std::string> Payloads(const std::string& output, const std::string& topic) {
  std::vector<std::string> payloads;
  std::string prefix = topic + " ";
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) break;
    if (output.compare(at, prefix.size(), prefix) == 0)
      payloads.push_back(output.substr(at + prefix.size(), end - at - prefix.size()));
    at = end + 1;
  }
  return payloads;
}

inline bool WaitForPayloads(Process& sub, const std::string& topic, size_t count,
                            int timeoutMs = 30000) {
  return harness::WaitUntil(
      [&] {
        sub.Pump(20);
        return Payloads(sub.output, topic).size() >= count;
      },
      timeoutMs);
}

// What a fresh subscriber gets at once on topic: the retained message.
inline std::string Retained(Broker& broker, const std::string& topic) {
  Process sub;
  std::vector<std::string> argv = {kMosquittoSub};
  for (const std::string& a : broker.Client({"-t", topic, "-C", "1", "-W", "30"}))
    argv.push_back(a);
  if (!sub.Start(argv)) return "?";
  sub.Wait(40000);
  return sub.output;
}

}  // namespace harness

#define SKIP_WITHOUT_BROKER()                                                            \
  do {                                                                                   \
    if (!harness::Broker::Missing().empty()) GTEST_SKIP() << harness::Broker::Missing(); \
  } while (0)
