// The follower's history options and the road of a feed event into the history and the page.
#include "follow/recorder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "follow/history.h"
#include "follow/listing.h"
#include "follow/secret.h"
#include "follow/web.h"

namespace {

// Set by TakeHistoryOption and CheckHistoryOptions from the command line, before any
// thread starts; read-only afterwards.
struct Options {
  // The char pointers here point into argv and are not copied, so argv has to outlive them; null
  // means the option was not given.
  const char* history = nullptr;
  // 0 means not given, which no accepted value can be, since --keep-days starts at 1.
  int keepDays = 0;
  bool list = false;
  bool filtered = false;  // a filter or --format was given
  CallFilter filter;
  ListFormat format = ListFormat::kText;
  const char* http = nullptr;
  const char* httpAuth = nullptr;
  WebSettings web;
};
// CheckHistoryOptions completes web with the secrets and the history file, so StartHistory must
// come after it.
Options Given;

// Written by StartHistory, read by RecordEvent and StopHistory (main thread alone).
bool Recording;
bool Serving;

// Returns -1 so that TakeHistoryOption can report a bad value and give its own error result in one
// statement.
int Bad(const char* option, const char* value, const char* rule) {
  std::fprintf(stderr, "ringwatch-follow: %s %s: %s\n", option, value, rule);
  return -1;
}

}  // namespace

int TakeHistoryOption(int argc, char** argv, int* i) {
  std::string_view option = argv[*i];
  if (option == "--list") {
    Given.list = true;
    return 1;
  }
  // With --list anywhere, --missed is its filter; otherwise it names the program run
  // for a missed call, which the follower's own options take.
  if (option == "--missed") {
    bool listing = false;
    // The search ends at --exec, so in "--missed --exec prog --list" the --list does not count and
    // --missed is left to the caller.
    for (int at = 1; at < argc && std::strcmp(argv[at], "--exec") != 0; at++)
      listing = listing || std::strcmp(argv[at], "--list") == 0;
    if (!listing) return 0;
    Given.filter.missed = Given.filtered = true;
    return 1;
  }
  bool known = option == "--history" || option == "--keep-days" || option == "--since" ||
               option == "--number" || option == "--format" || option == "--http" ||
               option == "--http-auth";
  if (!known) return 0;
  if (*i + 1 >= argc) {
    std::fprintf(stderr, "ringwatch-follow: %s needs a value\n", argv[*i]);
    return -1;
  }
  // Leaves *i on the value, not past it. Whatever follows is taken as the value, even another
  // option: "--history --list" names a file called --list.
  const char* value = argv[++*i];
  if (option == "--history") {
    Given.history = value;
  } else if (option == "--keep-days") {
    char* end = nullptr;
    long days = std::strtol(value, &end, 10);
    // "30d" fails because strtol stops at the d, an empty value because it reads as 0, and a
    // number too big for long because it is clamped to the largest long, above 100000. What passes
    // fits an int.
    if (*end != '\0' || days < 1 || days > 100000)
      return Bad("--keep-days", value, "takes 1 to 100000 days");
    Given.keepDays = static_cast<int>(days);
  } else if (option == "--since") {
    if (ReadSince(value, std::time(nullptr), &Given.filter.since) != 0)
      return Bad("--since", value, "takes YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS], Nd or Nh");
    // Only records that the option was used; whether --list came too can't be known until all
    // options are read.
    Given.filtered = true;
  } else if (option == "--number") {
    Given.filter.number = value;
    Given.filtered = true;
  } else if (option == "--format") {
    if (ReadListFormat(value, &Given.format) != 0)
      return Bad("--format", value, "is text, csv or json");
    Given.filtered = true;
  } else if (option == "--http") {
    if (ReadWebAddress(value, &Given.web) != 0)
      return Bad("--http", value, "not PORT, ADDRESS:PORT or [ADDRESS]:PORT");
    // Kept as the sign that a page is wanted; the address that is served is the parsed one in
    // Given.web.
    Given.http = value;
  } else {
    Given.httpAuth = value;
  }
  return 1;
}

int CheckHistoryOptions() {
  // The first rule that fails is the only one reported: --list with --http and no --history gets
  // the message about --history.
  const char* problem = nullptr;
  if (Given.filtered && !Given.list)
    problem = "--since, --number and --format need --list";
  else if ((Given.list || Given.http || Given.keepDays) && Given.history == nullptr)
    problem = "--list, --keep-days and --http need --history FILE";
  else if (Given.list && Given.http)
    problem = "--list and --http do not go together";
  else if (Given.httpAuth && !Given.http)
    problem = "--http-auth needs --http";
  else if (Given.http && !Given.web.loopback && !Given.httpAuth)
    problem =
        "--http on an address other than loopback needs --http-auth FILE (a user name and a "
        "password that the page asks for)";
  if (problem != nullptr) {
    std::fprintf(stderr, "ringwatch-follow: %s\n", problem);
    return 1;
  }
  // Comes after the combination rules, so a refused command line never opens the file.
  // ReadSecretFile prints its own message.
  if (Given.httpAuth &&
      ReadSecretFile("--http-auth", Given.httpAuth, &Given.web.user, &Given.web.password) != 0)
    return 1;
  // Copied here rather than when --http is read, because --history may come later on the command
  // line. The check matters: a std::string cannot be assigned from a null pointer.
  if (Given.history != nullptr) Given.web.historyFile = Given.history;
  return 0;
}

bool Listing() { return Given.list; }

// Needs CheckHistoryOptions to have passed, which guarantees that Given.history is not null. The
// whole list is built in memory before any of it is written.
int RunList() {
  std::vector<StoredCall> calls;
  std::string why;
  if (ReadCalls(Given.history, Given.filter, &calls, &why) != 0) {
    std::fprintf(stderr, "ringwatch-follow: --list: history %s %s\n", Given.history, why.c_str());
    return 1;
  }
  std::string out;
  if (Given.format == ListFormat::kCsv)
    AppendCallsCsv(&out, calls);
  else if (Given.format == ListFormat::kJson)
    AppendCallsJson(&out, calls);
  else
    AppendCallsText(&out, calls);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int StartHistory() {
  if (Given.history != nullptr) {
    std::string why;
    // Recording stays false on failure, so RecordEvent stores nothing and StopHistory closes
    // nothing.
    if (OpenHistory(Given.history, Given.keepDays, &why) == 0)
      Recording = true;
    else
      std::fprintf(stderr, "ringwatch-follow: history %s %s; following without a history\n",
                   Given.history, why.c_str());
  }
  if (Given.http != nullptr) {
    // A history opened above stays open on this return, with Recording set, so StopHistory still
    // closes it.
    if (StartWeb(Given.web) != 0) return 1;
    Serving = true;
  }
  return 0;
}

void RecordEvent(const FeedEvent& event) {
  // After the replay the page reads once; live events each tell it at once.
  bool tell = event.kind == FeedEventKind::kLive ||
              (event.kind != FeedEventKind::kHello && !event.replayed);
  // An event that could not be stored is not announced, as the page would read the history again
  // and find nothing new.
  if (Recording && StoreEvent(event) != 0) tell = false;
  if (Serving && tell) WebCallsChanged();
}

void StopHistory() {
  // The page stops first, so its request threads have ended before the history is closed. Clearing
  // both flags makes a second call do nothing.
  if (Serving) StopWeb();
  if (Recording) CloseHistory();
  Serving = Recording = false;
}
