// The monitor's pipe under test: a monitor run with its own runtime directory, a Python
// socket client, an impostor server, and the check of a pipe client's call lines; shared
// by the pipe's and the follower's end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace harness {

// A client written with Python's socket module: connects to argv[1] and copies what
// it receives to standard output. "hold" waits for its standard input to end before it
// reads a byte; "junk" first sends data until the socket takes no more; "talk" sends a
// line and closes its sending side, reading on.
inline constexpr char kClient[] = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
if 'junk' in sys.argv[2:]:
    s.setblocking(False)
    try:
        while True:
            s.send(b'x' * 65536)
    except BlockingIOError:
        pass
    s.setblocking(True)
if 'talk' in sys.argv[2:]:
    s.sendall(b'hello\n')
    s.shutdown(socket.SHUT_WR)
if 'hold' in sys.argv[2:]:
    sys.stdin.read()
while True:
    try:
        data = s.recv(65536)
    except ConnectionResetError:
        break
    if not data:
        break
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()
)";

// A server with the wrong greeting, for the follower.
// It answers whoever connects with another program's greeting; when its standard input
// ends it says whether anybody did (a connection still waiting counts), and exits.
inline constexpr char kImpostor[] = R"(
import select, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(1)
print('ready', flush=True)
seen = 'untouched'
while True:
    ready, _, _ = select.select([s, sys.stdin], [], [])
    if s in ready:
        c, _ = s.accept()
        c.sendall(b'SSH-2.0-OpenSSH_9.2p1 Debian\r\n')
        seen = 'connected'
    elif sys.stdin.read() == '':
        break
print(seen, flush=True)
)";

// A monitor with the simulated adapter, its own runtime directory and control socket.
struct PipeRun : harness::MonitorRun {
  std::string Runtime() const { return dir.path; }
  std::string Socket(const std::string& name = "RINGWATCH") const {
    return dir.path + "/ringwatch-pipes/" + name;
  }
  std::vector<std::string> extraEnv;  // more for the monitor and its clients
  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + Runtime(),
                                    "CAPI_SIM_CONTROL=" + dir.File("control")};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
  }

  bool Start(std::vector<std::string> args, const std::string& book = "0301234;Office\n") {
    dir.Write("book", book);
    args.insert(args.begin(), {"-PB:" + dir.File("book"), "-LE:1", "-LS:1"});
    return MonitorRun::Start(args, "", Env()) && monitor.WaitForOutput("ISDN-Interface started");
  }

  bool StartClient(Process& client, std::vector<std::string> modes = {}) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(Socket()); i++) usleep(10000);
    std::vector<std::string> argv = {"/usr/bin/env", "python3", "-c", kClient, Socket()};
    argv.insert(argv.end(), modes.begin(), modes.end());
    return client.Start(argv, Env());
  }
};

// The pipe stream after the greeting: whole call lines only, each also on the console
// with the same stamp and CR LF. Returns the number of lines.
inline size_t CheckCallLines(const std::string& stream, Process& monitor) {
  static const std::regex kLine(std::string("^") + kStampPattern +
                                "  [0-9A-Za-z]+ calling EAZ/MSN 1\n$");
  size_t lines = 0;
  for (size_t at = 0; at < stream.size();) {
    size_t end = stream.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "a cut line at the end: " << stream.substr(at);
    if (end == std::string::npos) break;
    std::string line = stream.substr(at, end + 1 - at);
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    EXPECT_TRUE(monitor.WaitForOutput(line.substr(0, line.size() - 1) + "\r\n")) << line;
    lines++;
    at = end + 1;
  }
  return lines;
}

}  // namespace harness
