// The follower's --http: one page of the call history, its data as JSON and CSV, and
// server-sent events that tell the page when a call came or ended.
#pragma once

#include <string>

struct WebSettings {
  std::string address;  // numeric, as given (without brackets)
  int port = 0;         // 0: any free port, said on standard error
  bool loopback = true;
  std::string user;      // empty: no password asked
  std::string password;  // never printed
  std::string historyFile;
};

// Reads PORT (loopback), ADDRESS:PORT or [V6ADDRESS]:PORT; 0, or nonzero when malformed.
int ReadWebAddress(const char* text, WebSettings* settings);
// Starts serving on threads of its own and says the address on standard error.
// 0, or nonzero with a message on standard error.
int StartWeb(const WebSettings& settings);
// Tells the pages that are open that the history has changed.
void WebCallsChanged();
// Ends the live streams and stops serving.
void StopWeb();
