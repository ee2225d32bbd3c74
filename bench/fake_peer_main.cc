// Bench helper: the bridge tests' fake remote-CAPI peer as a program, so that a benchmark
// can run the real monitor with the bridge against it. Prints "home DIR" (HOME for the
// monitor, with libcapi20's configuration), then "listening" once the monitor's LISTEN_REQ
// has arrived; ends when its standard input ends.
//   fake_peer PARENT_DIR
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/fake_peer.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FakePeer peer;
  if (peer.Start() != 0) return 1;
  std::string home = MakeCapiHome(argv[1], peer.port);
  if (home.empty()) return 1;
  std::printf("home %s\n", home.c_str());
  std::fflush(stdout);
  Bytes listen;
  if (peer.Take(kListenReq20, &listen, 60000)) std::printf("listening\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  peer.Stop();
  return 0;
}
