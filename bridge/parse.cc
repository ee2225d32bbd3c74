// The bridge's parsing: libcapi20's configuration as libcapi20 reads it, the list of
// controllers, and the check of a frame from a remote stack.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bridge/connection.h"

namespace {

// Blanks between the words of a configuration line.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

int ParseCapiConfig(const char* text, size_t length, LinkConfig* config, char* why,
                    size_t whySize) {
  *config = {LinkLocal, "", 0};
  if (length > 0 && text[length - 1] != '\n') {
    // libcapi20 cuts the last character of every line, newline or not.
    snprintf(why, whySize,
             "the last line does not end in a newline, so libcapi20 would lose its last "
             "character; add a newline at the end of the file");
    return -1;
  }
  for (size_t at = 0; at < length;) {
    const char* line = text + at;
    const char* end = static_cast<const char*>(memchr(line, '\n', length - at));
    size_t size = static_cast<size_t>(end - line);
    at += size + 1;
    char words[4][256] = {};
    int count = 0;
    for (size_t i = 0; i < size && count < 4;) {
      while (i < size && IsBlank(line[i])) i++;
      size_t start = i;
      while (i < size && !IsBlank(line[i])) i++;
      if (i == start) break;
      size_t n = i - start < 255 ? i - start : 255;
      memcpy(words[count++], line + start, n);
    }
    if (count == 0 || strcmp(words[0], "REMOTE") != 0) continue;
    if (strcmp(words[1], "rcapi") == 0) {
      config->framing = LinkRcapi;
    } else if (strcmp(words[1], "fritzbox") == 0) {
      config->framing = LinkFritzbox;
    } else {
      snprintf(why, whySize, "REMOTE names the module \"%s\"; the bridge knows rcapi and fritzbox",
               words[1]);
      return -1;
    }
    if (words[2][0] == '\0') {
      snprintf(why, whySize, "REMOTE %s names no host", words[1]);
      return -1;
    }
    snprintf(config->host, sizeof config->host, "%s", words[2]);
    char* portEnd = words[3];
    unsigned long port = words[3][0] != '\0' ? strtoul(words[3], &portEnd, 10) : 0;
    if (*portEnd != '\0' || port > 65535) {
      snprintf(why, whySize, "REMOTE %s %s has the port \"%s\"", words[1], words[2], words[3]);
      return -1;
    }
    config->port = port == 0 ? kLinkDefaultPort : static_cast<unsigned>(port);
  }
  return 0;
}

int ParseControllerList(const char* text, uint8_t* controllers, int* count, char* why,
                        size_t whySize) {
  *count = 0;
  const char* at = text;
  for (;;) {
    char* end;
    if (*at < '0' || *at > '9') {
      snprintf(why, whySize, "not a comma list of controller numbers 1 to %d", kLinkMaxControllers);
      return -1;
    }
    unsigned long number = strtoul(at, &end, 10);
    if (number < 1 || number > kLinkMaxControllers) {
      snprintf(why, whySize, "controller %.10s is not one of 1 to %d", at, kLinkMaxControllers);
      return -1;
    }
    bool seen = false;
    for (int i = 0; i < *count; i++) seen = seen || controllers[i] == number;
    if (!seen) controllers[(*count)++] = static_cast<uint8_t>(number);
    if (*end == '\0') return 0;
    if (*end != ',') {
      snprintf(why, whySize, "not a comma list of controller numbers 1 to %d", kLinkMaxControllers);
      return -1;
    }
    at = end + 1;
  }
}

FrameState CheckFrame(LinkFraming framing, const uint8_t* head, size_t length, size_t* needed,
                      size_t* messageAt, char* why, size_t whySize) {
  // rcapi: a big-endian length that counts its own two bytes; fritzbox: 0x80, then a
  // little-endian length of the message.
  size_t headerSize = framing == LinkFritzbox ? 3 : 2;
  *messageAt = headerSize;
  *needed = headerSize;
  if (framing == LinkFritzbox && length >= 1 && head[0] != 0x80) {
    snprintf(why, whySize, "a frame that begins with 0x%02X, not 0x80", head[0]);
    return FrameBad;
  }
  if (length < headerSize) return FramePartial;
  size_t counted = framing == LinkFritzbox ? static_cast<size_t>(head[1] | head[2] << 8)
                                           : static_cast<size_t>(head[0] << 8 | head[1]);
  size_t message = framing == LinkFritzbox ? counted : counted >= 2 ? counted - 2 : 0;
  if (message < 8) {
    snprintf(why, whySize, "a frame of %zu bytes, too short for a message", message + headerSize);
    return FrameBad;
  }
  if (message > kLinkMaxMessage) {
    snprintf(why, whySize, "a frame of %zu bytes, longer than any message", message + headerSize);
    return FrameBad;
  }
  *needed = headerSize + message;
  if (length < *needed) return FramePartial;
  size_t total = static_cast<size_t>(head[headerSize] | head[headerSize + 1] << 8);
  if (total < 8 || total > message) {
    snprintf(why, whySize, "a message of %zu bytes in a frame of %zu", total, message);
    return FrameBad;
  }
  return FrameWhole;
}
