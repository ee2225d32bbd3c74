// The visible form of a control byte, "\xHH", so that no terminal acts on text from outside.
#pragma once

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
