// The visible form of a control byte, "\xHH", so that no terminal acts on text from outside.
#pragma once

#include <cstddef>
#include <cstring>

// Bytes below 0x20 and DEL: what a terminal may take as a command.
inline bool IsAsciiControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Writes the four characters \xHH of byte c at out (no NUL).
inline void WriteHexEscape(char* out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out[0] = '\\';
  out[1] = 'x';
  out[2] = kHex[c >> 4];
  out[3] = kHex[c & 0x0F];
}

// Copies length bytes of text into shown (size bytes, cut to fit, always terminated) with
// every control byte written as \xHH, so that bytes from outside, such as a calling number
// or a pipe name, cannot act on the terminal that shows the line. A NUL byte among them is
// shown as \x00: a calling number is shown whole, whatever bytes it holds. 4 * length + 1
// bytes always suffice.
inline void ShowControlBytes(const char* text, size_t length, char* shown, size_t size) {
  if (size == 0) return;
  size_t used = 0;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  for (const unsigned char* c = bytes; c < bytes + length; c++) {
    bool control = IsAsciiControl(*c);
    size_t width = control ? 4 : 1;
    if (used + width >= size) break;
    if (control)
      WriteHexEscape(shown + used, *c);
    else
      shown[used] = static_cast<char>(*c);
    used += width;
  }
  shown[used] = '\0';
}

// The same for the C string text (up to its NUL). 4 * strlen(text) + 1 bytes always suffice.
inline void ShowControlCharacters(const char* text, char* shown, size_t size) {
  ShowControlBytes(text, std::strlen(text), shown, size);
}
