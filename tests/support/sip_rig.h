// The SIP test rig: a private network namespace of the test process's own, the real
// Kamailio as registrar and forking proxy (sip/testdata/kamailio.cfg, on 127.0.0.1:5060),
// and SIPp runs as callers and telephones. Everything stays on the namespace's loopback,
// so fixed ports are safe and nothing leaves the machine.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/harness.h"

#ifndef RINGWATCH_SIP_TESTDATA
#error "RINGWATCH_SIP_TESTDATA must be defined by the build"
#endif

namespace harness {

inline std::string SipTestData(const std::string& name) {
  return std::string(RINGWATCH_SIP_TESTDATA) + "/" + name;
}

// Moves the calling process (and every child it starts from now on) into a network
// namespace of its own with only loopback up: as root directly, otherwise inside a user
// namespace. 0, or -1 with why when the system allows neither (the test then skips).
inline int EnterPrivateNetwork(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      *why = std::string("no network namespace: ") + strerror(errno);
      return -1;
    }
    auto put = [](const char* path, const std::string& text) {
      int fd = open(path, O_WRONLY | O_CLOEXEC);
      bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
      if (fd >= 0) close(fd);
      return ok;
    };
    put("/proc/self/setgroups", "deny");
    put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
    put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (fd >= 0) close(fd);
  if (!up) *why = std::string("cannot bring loopback up: ") + strerror(errno);
  return up ? 0 : -1;
}

// Whether something is bound to UDP address:port in this namespace, as /proc/net/udp
// lists it. (Binding a probe socket of our own would race the program that binds it.)
inline bool UdpPortTaken(const char* address, int port) {
  in_addr ip{};
  inet_pton(AF_INET, address, &ip);
  char local[32];
  // The address as the kernel prints it: the 32-bit word in host order, then the port.
  snprintf(local, sizeof local, " %08X:%04X ", static_cast<unsigned>(ip.s_addr),
           static_cast<unsigned>(port));
  std::string table = ReadFile("/proc/net/udp");
  return table.find(local) != std::string::npos;
}

// Kamailio in the foreground, its log lines ("rw: saved 1001 ...") on standard error.
struct Registrar {
  ScopedTempDir dir;
  Process process;

  bool Start() {
    if (!process.Start({"/usr/sbin/kamailio", "-f", SipTestData("kamailio.cfg"), "-DD", "-E", "-m",
                        "32", "-M", "4", "-Y", dir.path, "-w", dir.path},
                       {}, dir.path))
      return false;
    if (WaitUntil([] { return UdpPortTaken("127.0.0.1", 5060); })) return true;
    process.Pump(100);
    fprintf(stderr, "kamailio did not start: %s\n", process.errors.c_str());
    return false;
  }
  // How often the registrar has saved a contact of user so far.
  size_t Saved(const std::string& user) {
    process.Pump(0);
    return Count(process.errors, "saved " + user + " ");
  }
  bool WaitForSaved(const std::string& user, size_t count, int timeoutMs = 20000) {
    return WaitUntil([&] { return Saved(user) >= count; }, timeoutMs);
  }
  int Stop() {
    if (process.pid <= 0 || process.status != -1) return process.status;
    kill(process.pid, SIGTERM);
    int status = process.Wait(15000);
    WaitUntil([] { return !UdpPortTaken("127.0.0.1", 5060); });
    return status;
  }
  ~Registrar() { Stop(); }
};

// SIPp's -key NAME VALUE pairs.
typedef std::vector<std::pair<std::string, std::string>> SipKeys;

// A SIPp run of the scenario in sip/testdata on address:port towards target, bounded in
// time. keys are -key NAME VALUE pairs; more holds any further options.
struct SippRun {
  ScopedTempDir dir;
  Process process;

  bool Start(const std::string& scenario, const std::string& address, int port,
             const std::string& target, const SipKeys& keys,
             const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {"/usr/bin/sipp", target, "-sf", SipTestData(scenario), "-i",
                                     address, "-p", std::to_string(port), "-nostdin", "-timeout",
                                     "30s", "-timeout_error", "-s", "1001",
                                     // its media port, which SIPp binds whether used or not
                                     "-mp", std::to_string(port + 20000)};
    for (const auto& [name, value] : keys) argv.insert(argv.end(), {"-key", name, value});
    argv.insert(argv.end(), more.begin(), more.end());
    if (std::find(more.begin(), more.end(), "-m") == more.end())
      argv.insert(argv.end(), {"-m", "1"});
    return process.Start(argv, {}, dir.path);
  }
  // The exit status: 0 when every call of the scenario passed.
  int Wait(int timeoutMs = 60000) { return process.Wait(timeoutMs); }
};

// The keys of caller.xml for a call from 030123 (and its call number), with changed ones
// in their place.
inline SipKeys CallerKeys(const SipKeys& changed = {}) {
  SipKeys keys = {{"from", "030123"},
                  {"fromhost", "127.0.0.1"},
                  {"display", "Caller"},
                  {"extra1", "X-Test: none"},
                  {"extra2", "X-Test: none"}};
  for (const auto& key : changed)
    for (auto& slot : keys)
      if (slot.first == key.first) slot.second = key.second;
  return keys;
}

// One call of caller.xml from 127.0.0.1:7000 through the registrar; SIPp's exit status.
inline int CallOnce(const SipKeys& changed = {}) {
  SippRun caller;
  if (!caller.Start("caller.xml", "127.0.0.1", 7000, "127.0.0.1:5060", CallerKeys(changed)))
    return -1;
  return caller.Wait();
}

}  // namespace harness
