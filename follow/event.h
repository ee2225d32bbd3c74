// One line of the monitor's event feed read into its fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The kinds of line the feed sends.
enum class FeedEventKind { kHello, kLive, kRing, kEnd };

// The fields of one feed line; those its kind does not carry stay empty. Strings are
// owned copies with every byte the monitor sent (\u00XX of a byte it could not send as
// UTF-8 is that byte again).
struct FeedEvent {
  FeedEventKind kind = FeedEventKind::kLive;
  // hello
  std::string program;
  std::string version;
  std::string pipe;
  std::string started;
  // ring and end
  long long id = 0;
  std::string time;
  bool replayed = false;
  // ring
  std::string number;
  std::string shown;
  std::optional<std::string> name;       // null when no phone book line matched
  std::optional<std::string> extension;  // null also when the pattern holds no *
  std::optional<int> eaz;                // 0..15, null for "EAZ/MSN ?"
  std::string called;
  std::optional<int> service;  // null when the message ends before it
  std::string line;
  // end
  std::string outcome;
  long long rangMs = 0;
};

// 0 and the fields in *event when line (without its line end) is one feed object of a
// known kind with the keys that kind needs; nonzero for anything else, *event then
// undefined. Keys it does not know are passed over, so a newer monitor can add some.
int ParseFeedEvent(std::string_view line, FeedEvent* event);
