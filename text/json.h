// JSON strings as the event feed and the follower write them: any bytes give valid JSON,
// and a reader gets every byte back.
#pragma once

#include <string>
#include <string_view>

#include "text/utf8.h"

// Appends text to *out as a quoted JSON string. `"` and `\` are escaped, every byte below
// 0x20 and 0x7F is written \u00XX (NUL too), and so is any byte that is not part of
// well-formed UTF-8 (\u00FF for a lone 0xFF), so a number of any bytes is shown whole. A
// well-formed sequence is copied as it is, so \u0080 to \u00FF only ever stand for such
// a byte and a reader can tell it from the character.
inline void AppendJsonString(std::string* out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t at = 0; at < text.size();) {
    auto c = static_cast<unsigned char>(text[at]);
    size_t length = Utf8Length(text, at);
    if (length > 1) {
      out->append(text.substr(at, length));
      at += length;
      continue;
    }
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7F) {
      *out += "\\u00";
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(static_cast<char>(c));
    }
    at++;
  }
  out->push_back('"');
}

// Appends ,"key": (without the comma for the first key of an object, at its "{").
inline void AppendJsonKey(std::string* out, std::string_view key) {
  if (out->empty() || out->back() != '{') out->push_back(',');
  AppendJsonString(out, key);
  out->push_back(':');
}
