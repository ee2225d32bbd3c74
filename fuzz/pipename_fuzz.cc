// Fuzz target: any bytes as a pipe name through the name rule (PipeSocketPath), the text
// that says why a name cannot be served, and the visible form of control characters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pipename/pipename.h"
#include "text/visible.h"

namespace {

// Never made: the rule only builds paths, and the text for a refused name only looks.
const char kRuntime[] = "/tmp/ringwatch-fuzz-runtime-none";

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("XDG_RUNTIME_DIR", kRuntime, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  name = name.c_str();  // a name is text: it ends at its first NUL
  bool control = false;
  for (unsigned char c : name) control = control || IsControl(c);

  char path[128];
  APIRET rc = PipeSocketPath(name.c_str(), path, sizeof path);
  if (rc == NO_ERROR) {
    const std::string prefix = std::string(kRuntime) + "/ringwatch-pipes/";
    size_t length = std::strlen(path);
    if (control || length >= 108 || std::strncmp(path, prefix.c_str(), prefix.size()) != 0)
      std::abort();
    std::string socket(path + prefix.size());
    if (socket.empty() || socket == "." || socket == "..") std::abort();
    for (unsigned char c : socket)
      if (c == '/' || c == '\\' || IsControl(c) || (c >= 'a' && c <= 'z')) std::abort();
  } else if (rc != ERROR_INVALID_NAME) {
    std::abort();
  }
  if (control && rc == NO_ERROR) std::abort();

  char text[256];
  DescribePipeError(name.c_str(), rc == NO_ERROR ? ERROR_ACCESS_DENIED : rc, text, sizeof text);
  if (std::memchr(text, '\0', sizeof text) == nullptr) std::abort();

  // The visible form: each control character as \xHH, every other byte as it is.
  std::string shown(4 * name.size() + 1, '\0');
  ShowControlCharacters(name.c_str(), shown.data(), shown.size());
  std::string expected;
  for (unsigned char c : name) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    expected += IsControl(c) ? std::string(hex) : std::string(1, static_cast<char>(c));
  }
  if (std::strcmp(shown.c_str(), expected.c_str()) != 0) std::abort();
  return 0;
}
