// Secrets from a file that only its owner can read: the password never comes from the
// command line, where every user sees it in the process list.
#include "follow/secret.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ownfile/ownfile.h"

int ReadSecretFile(const char* option, const char* file, std::string* user, std::string* password) {
  char why[4096 + 128];
  int fd = OpenOwnFile(file, why, sizeof why);
  if (fd < 0) {
    std::fprintf(stderr, "ringwatch-follow: %s %s\n", option, why);
    return 1;
  }
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  if (n < 0 || n == static_cast<ssize_t>(sizeof buffer)) {
    std::fprintf(stderr, "ringwatch-follow: %s %s cannot be read (or is over %zu bytes)\n", option,
                 file, sizeof buffer - 1);
    return 1;
  }
  std::string content(buffer, static_cast<size_t>(n));
  std::memset(buffer, 0, sizeof buffer);
  auto takeLine = [&content](std::string* line) {
    size_t end = content.find('\n');
    *line = content.substr(0, end);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    content.erase(0, end == std::string::npos ? content.size() : end + 1);
  };
  takeLine(user);
  takeLine(password);
  if (user->empty()) {
    std::fprintf(stderr, "ringwatch-follow: %s %s holds no user name on its first line\n", option,
                 file);
    return 1;
  }
  return 0;
}
