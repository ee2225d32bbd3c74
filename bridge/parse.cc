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

namespace {

// What a set-up question is called in the diagnostics, the command of its rcapi request,
// and the sizes of the message of its rcapi answer: at least what is read of it, at most
// what a stack sends.
struct QuestionForm {
  const char* name;
  uint8_t command;
  size_t least, most;
};
constexpr QuestionForm kQuestions[] = {
    {"profile", 0xE0, 8 + 2 + 2, 8 + 2 + 64},    // Info, then the profile
    {"manufacturer", 0xFA, 8 + 1, 8 + 1 + 64},   // a struct of up to 64 bytes
    {"version", 0xFC, 8 + 1, 8 + 1 + 64},        //
    {"serial number", 0xFE, 8 + 1, 8 + 1 + 64},  //
    {"registration", 0xF2, 8 + 2, 8 + 2},        // Info
};
// A fritzbox answer: a type byte, a length byte, then at most 20 bytes, of which the
// profile's controller count ends at 20 and the registration's Info at 18.
constexpr size_t kFritzboxAnswerMost = 20;

void PutWord(uint8_t* at, unsigned value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// A fritzbox control request: the frame, the message header (command 0x20 0x80, number
// 1), the word 2 and the function, then body (size bytes).
size_t FritzboxControl(unsigned applId, uint8_t function, const uint8_t* body, size_t size,
                       uint8_t* out) {
  size_t message = 8 + 3 + size;
  out[0] = 0x80;
  PutWord(out + 1, static_cast<unsigned>(message));
  PutWord(out + 3, static_cast<unsigned>(message));
  PutWord(out + 5, applId);
  out[7] = 0x20;
  out[8] = 0x80;
  PutWord(out + 9, 1);
  PutWord(out + 11, 2);
  out[13] = function;
  memcpy(out + 14, body, size);
  return 3 + message;
}

}  // namespace

size_t SetupRequest(LinkFraming framing, SetupQuestion question, const RegisterCounts& counts,
                    uint8_t* out) {
  if (framing == LinkFritzbox) {
    // The fritzbox module asks the box only for its profile and the registration.
    if (question == AskProfile) {
      const uint8_t body[] = {2, 0, 2, 0, 0, 0, 0};
      return FritzboxControl(0, 5, body, sizeof body, out);
    }
    if (question != AskRegister) return 0;
    uint8_t body[9] = {0, 0, 6};
    PutWord(body + 3, counts.level3Count);
    PutWord(body + 5, counts.dataBlockCount);
    PutWord(body + 7, counts.dataBlockLength);
    return FritzboxControl(0, 9, body, sizeof body, out);
  }
  // rcapi: the message header with Total length and ApplID 0, subcommand 0xFF, message
  // number 0, then the controller (0 for the profile), or the registration's counts.
  uint8_t* message = out + 2;
  memset(message, 0, 8);
  message[4] = kQuestions[question].command;
  message[5] = 0xFF;
  size_t size = 8 + 4;
  message[8] = question == AskProfile || question == AskRegister ? 0 : 1;
  message[9] = message[10] = message[11] = 0;
  if (question == AskRegister) {
    PutWord(message + 12, 2048);
    PutWord(message + 14, counts.level3Count);
    PutWord(message + 16, counts.dataBlockCount);
    PutWord(message + 18, counts.dataBlockLength);
    message[20] = 2;  // CAPI 2.0
    size = 21;
  }
  out[0] = static_cast<uint8_t>((size + 2) >> 8);
  out[1] = static_cast<uint8_t>(size + 2);
  return size + 2;
}

size_t FritzboxRelease(unsigned applId, uint8_t* out) {
  const uint8_t body[] = {1, 0, 0};
  return FritzboxControl(applId, 3, body, sizeof body, out);
}

FrameState CheckAnswer(LinkFraming framing, SetupQuestion question, const uint8_t* head,
                       size_t length, size_t* needed, char* why, size_t whySize) {
  const QuestionForm& form = kQuestions[question];
  *needed = 2;
  if (length < 2) return FramePartial;
  if (framing == LinkFritzbox) {
    size_t size = head[1];
    size_t least = question == AskRegister ? 18 : kFritzboxAnswerMost;
    if (size > kFritzboxAnswerMost) {
      snprintf(why, whySize, "an answer of length %zu to the %s question, longer than its %zu",
               size, form.name, kFritzboxAnswerMost);
      return FrameBad;
    }
    if (size < least) {
      snprintf(why, whySize, "an answer of length %zu, too short for the %s question", size,
               form.name);
      return FrameBad;
    }
    *needed = 2 + size;
    return length < *needed ? FramePartial : FrameWhole;
  }
  size_t counted = static_cast<size_t>(head[0] << 8 | head[1]);
  size_t message = counted >= 2 ? counted - 2 : 0;
  if (message > form.most) {
    snprintf(why, whySize, "an answer of length %zu to the %s question, longer than its %zu",
             message, form.name, form.most);
    return FrameBad;
  }
  if (message < form.least) {
    snprintf(why, whySize, "an answer frame of length %zu, too short for the %s question", counted,
             form.name);
    return FrameBad;
  }
  *needed = 2 + message;
  if (length < *needed) return FramePartial;
  const uint8_t* m = head + 2;
  if (m[4] != form.command + 1 || m[5] != 0xFF) {
    snprintf(why, whySize, "an answer of the wrong kind (0x%02X 0x%02X) to the %s question", m[4],
             m[5], form.name);
    return FrameBad;
  }
  size_t total = static_cast<size_t>(m[0] | m[1] << 8);
  if (total > message) {
    snprintf(why, whySize, "a message of %zu bytes in a frame of %zu", total, message);
    return FrameBad;
  }
  if (form.least == 8 + 1 && m[8] > message - 9) {
    snprintf(why, whySize, "a text of %u bytes in an answer of %zu", m[8], message);
    return FrameBad;
  }
  return FrameWhole;
}

void ReadAnswer(LinkFraming framing, SetupQuestion question, const uint8_t* answer, size_t length,
                SetupAnswer* out) {
  *out = {};
  const uint8_t* body = answer + 2;
  if (framing == LinkFritzbox) {
    if (question == AskRegister) {
      out->applId = ReadCapiWord(body, 2);
      out->info = ReadCapiWord(body, 16);
    } else {
      out->controllers = ReadCapiWord(body, 18);
    }
    return;
  }
  if (question == AskProfile || question == AskRegister) {
    out->info = ReadCapiWord(body, 8);
    if (question == AskProfile && out->info == 0) out->controllers = ReadCapiWord(body, 10);
    return;
  }
  size_t size = body[8];
  if (size > length - 2 - 9) size = length - 2 - 9;
  memcpy(out->text, body + 9, size < sizeof out->text ? size : sizeof out->text);
}
