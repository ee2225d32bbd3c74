// The anchor of the follower's --exec: runs PROGRAM CALLS times with posix_spawn, at most
// PARALLEL at once, reaping each with waitpid, nothing else. Starts when a line comes on
// standard input, so the bench's clock starts there, as it does for the follower.
//   spawn_loop CALLS PARALLEL PROGRAM
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

int main(int argc, char** argv) {
  int calls = argc == 4 ? std::atoi(argv[1]) : 0;
  int parallel = argc == 4 ? std::atoi(argv[2]) : 0;
  if (calls <= 0 || parallel <= 0) {
    std::fprintf(stderr, "usage: spawn_loop CALLS PARALLEL PROGRAM\n");
    return 2;
  }
  char go;
  if (read(0, &go, 1) != 1) return 1;
  char* program[] = {argv[3], nullptr};
  int running = 0;
  int failed = 0;
  for (int started = 0; started < calls || running > 0;) {
    if (started < calls && running < parallel) {
      pid_t pid = 0;
      if (posix_spawn(&pid, argv[3], nullptr, nullptr, program, environ) != 0) return 1;
      started++;
      running++;
      continue;
    }
    int status = 0;
    if (waitpid(-1, &status, 0) < 0) return 1;
    running--;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed++;
  }
  return failed ? 1 : 0;
}
