// The program that the --exec figure runs for every call, in the follower and in its
// anchor alike: as little as /bin/true, plus one datagram to the socket that
// BENCH_EXEC_MARK names, so the bench can count the runs that have been made.
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

int main() {
  const char* path = std::getenv("BENCH_EXEC_MARK");
  if (path == nullptr || strlen(path) >= sizeof(sockaddr_un::sun_path)) return 1;
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strcpy(address.sun_path, path);
  char mark = 1;
  return fd >= 0 &&
                 sendto(fd, &mark, 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) == 1
             ? 0
             : 1;
}
