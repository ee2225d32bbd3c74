// The helpers every test shares: a temporary directory, waiting with a time-out, files and
// their lines, counting, hex bytes, stamped console lines and Unix-socket clients.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace harness {

typedef std::vector<uint8_t> Bytes;

// A directory under /tmp that is removed with everything in it at the end of its scope.
struct ScopedTempDir {
  std::string path;
  ScopedTempDir() {
    char pattern[] = "/tmp/ringwatch-test-XXXXXX";
    char* made = mkdtemp(pattern);
    path = made != nullptr ? made : "";
  }
  ~ScopedTempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  std::string File(const std::string& name) const { return path + "/" + name; }
  // Writes content to name inside the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream out(File(name), std::ios::binary);
    out << content;
    return File(name);
  }
};

// Tests wait for events, never for the clock: true as soon as done() holds, false when it
// still does not after timeoutMs (generous: the machine may be busy).
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of a file, without their line feeds.
inline std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How often needle occurs in haystack, the occurrences not overlapping.
inline size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    n++;
  return n;
}

// A time stamp as the event log writes it ("Www Mmm dd hh:mm:ss yyyy"), as a regex
// without capturing groups.
constexpr char kStampPattern[] =
    "(?:Sun|Mon|Tue|Wed|Thu|Fri|Sat) (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}";

// Console lines ("<25-character stamp> <text>" and CR LF) as their texts; a partial last
// line is left out.
inline std::vector<std::string> StripStamps(const std::string& output) {
  std::vector<std::string> texts;
  for (size_t start = 0, end; (end = output.find("\r\n", start)) != std::string::npos;
       start = end + 2)
    texts.push_back(output.substr(start + 26, end - start - 26));
  return texts;
}

// Socket directories a pipe must never be served in or followed into, as a careless
// setup or another local user leaves them: make(dir, real) lays one out at dir (real is an
// owner-only directory of the test's to point links at); reason is the refusal's text.
struct RefusedDirectory {
  const char* why;
  bool needsRoot;  // chown to another user works only as root
  void (*make)(const std::string& dir, const std::string& real);
  const char* reason;
};

inline constexpr char kOpenDirectoryReason[] =
    "is open to other users (it must be mode 0700, or 0750 for its group to read)";

inline const RefusedDirectory kRefusedDirectories[] = {
    {"writable by the group", false,
     [](const std::string& d, const std::string&) {
       mkdir(d.c_str(), 0700);
       chmod(d.c_str(), 0770);
     },
     kOpenDirectoryReason},
    {"readable by everyone", false,
     [](const std::string& d, const std::string&) {
       mkdir(d.c_str(), 0700);
       chmod(d.c_str(), 0755);
     },
     kOpenDirectoryReason},
    {"open to everyone", false,
     [](const std::string& d, const std::string&) {
       mkdir(d.c_str(), 0700);
       chmod(d.c_str(), 0777);
     },
     kOpenDirectoryReason},
    {"a symlink to an owner-only directory", false,
     [](const std::string& d, const std::string& r) { (void)!symlink(r.c_str(), d.c_str()); },
     "is a symbolic link"},
    {"a dangling symlink", false,
     [](const std::string& d, const std::string& r) {
       (void)!symlink((r + "/none").c_str(), d.c_str());
     },
     "is a symbolic link"},
    {"a plain file", false,
     [](const std::string& d, const std::string&) {
       close(open(d.c_str(), O_CREAT | O_WRONLY, 0600));
     },
     "is not a directory"},
    {"another user's", true,
     [](const std::string& d, const std::string&) {
       mkdir(d.c_str(), 0700);
       (void)!chown(d.c_str(), 65534, 65534);
     },
     "belongs to another user"},
};

// Appends a little-endian word or double word, as every CAPI field is written.
inline void AppendCapiWord(Bytes* bytes, uint16_t value) {
  bytes->push_back(static_cast<uint8_t>(value));
  bytes->push_back(static_cast<uint8_t>(value >> 8));
}

inline void AppendCapiDword(Bytes* bytes, uint32_t value) {
  AppendCapiWord(bytes, static_cast<uint16_t>(value));
  AppendCapiWord(bytes, static_cast<uint16_t>(value >> 16));
}

// Bytes written as hex pairs separated by blanks ("0a 00 01", any letter case).
inline Bytes ParseHex(const char* text) {
  Bytes bytes;
  unsigned value;
  int used;
  while (std::sscanf(text, " %2x%n", &value, &used) == 1) {
    bytes.push_back(static_cast<uint8_t>(value));
    text += used;
  }
  return bytes;
}

// "0A 00 01", as traces and failure messages show bytes.
inline std::string HexText(const Bytes& bytes) {
  std::string text;
  char piece[4];
  for (uint8_t byte : bytes) {
    std::snprintf(piece, sizeof piece, "%s%02X", text.empty() ? "" : " ", byte);
    text += piece;
  }
  return text;
}

// Standard output or error (fd 1 or 2) of this process caught in a file while the object
// lives, readable at any time: for output that threads write while the test watches.
struct CapturedOutput {
  int fd;
  std::string path;
  int saved = -1;
  CapturedOutput(int stream, const std::string& file) : fd(stream), path(file) {
    std::fflush(stream == 1 ? stdout : stderr);
    saved = dup(fd);
    int to = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(to, fd);
    close(to);
  }
  ~CapturedOutput() { Restore(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  void Restore() {
    if (saved < 0) return;
    std::fflush(fd == 1 ? stdout : stderr);
    dup2(saved, fd);
    close(saved);
    saved = -1;
  }
  std::string Text() const {
    std::fflush(fd == 1 ? stdout : stderr);
    return ReadFile(path);
  }
};

// Leaves a socket at path as a process that died leaves one: bound, never listening,
// never unlinked. 0, or -1 when it cannot be made.
inline int LeaveStaleSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  path.copy(address.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(fd);
  return rc == 0 ? 0 : -1;
}

// A client of the Unix socket at path; -1 (errno set) when it cannot connect.
inline int ConnectUnixSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  path.copy(address.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace harness
