// CAPI 2.0 bridge: the eleven CAPI 1.1 entry points of a driver library, carried out over
// Debian's libcapi20 (a kernel CAPI device, or remote CAPI to a router such as a FRITZ!Box).
//
// libcapi20 is opened with dlopen at the first API_INSTALLED or API_REGISTER rather than
// linked: loading it creates a shared-memory segment under /dev/shm and ends (or
// crashes) the whole process when it cannot, so the bridge first checks that it can, and
// a library that is missing or cannot start reads as "CAPI not installed" instead.
// One registration at a time; its ApplID is libcapi20's.
#include "bridge/bridge.h"

#include <dirent.h>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#define __NO_CAPIUTILS__
#include <capi20.h>

#include "wire/capi_wire.h"
#include "os2/os2.h"

namespace {

// Controller whose manufacturer, version and serial number the CAPI 1.1 calls report.
constexpr unsigned kController = 1;
// libcapi20's result for "no message waiting" and for a queue that overflowed.
constexpr unsigned kCapi20QueueEmpty = 0x1104;
constexpr unsigned kCapi20QueueOverflow = 0x1105;
// How long the signal thread's poll waits, so that a release is seen, and how long it
// waits for a fetch after a signal before it looks at the connection again.
constexpr int kSignalPollMs = 200;
constexpr ULONG kFetchWaitMs = 1000;
constexpr ULONG kSignalEndWaitMs = 3000;
// Stack messages handled in one API_GET_MESSAGE before it returns (the rest are seen
// at the next call): bounds the time of one call when the stack sends only what the
// application does not see.
constexpr int kMaxDropsPerFetch = 64;

// libcapi20's entry points, resolved at the first use.
struct Capi20 {
  decltype(&capi20ext_set_tracelevel) setTraceLevel;
  decltype(&capi20_isinstalled) isInstalled;
  decltype(&capi20_register) registerApp;
  decltype(&capi20_release) release;
  decltype(&capi20_put_message) putMessage;
  decltype(&capi20_get_message) getMessage;
  decltype(&capi20_fileno) fileNo;
  decltype(&capi20_get_manufacturer) getManufacturer;
  decltype(&capi20_get_version) getVersion;
  decltype(&capi20_get_serial_number) getSerialNumber;
};

// Written once by LoadCapi20 (under the first caller, before any registration);
// LibraryState is read by every entry point: 0 not tried, 1 usable, 2 failed.
constinit Capi20 Lib{};
constinit std::atomic<int> LibraryState{0};

// The registration. Written by API_REGISTER and API_RELEASE, read by the others.
constinit std::atomic<uint16_t> RegisteredApplId{0};
constinit std::atomic<int> LinkFd{-1};
constinit uint8_t* MessageBuffer11;  // where messages for the application are written
constinit CapiFarPointer MessageBufferFar;
// Set by API_GET_MESSAGE when the stack's connection has gone; from then on nothing is
// read from it and the signal thread ends.
constinit std::atomic<int> LinkClosed{0};
constinit BridgeState Translation;
// Entry points inside a libcapi20 call on the registration: a release waits for them.
constinit std::atomic<int> CallsInFlight{0};
constexpr int kReleaseWaitMs = 2000;

// The signal thread. SignalRoutine is written by API_SET_SIGNAL; SignalStop by
// API_RELEASE; SignalRunning by API_SET_SIGNAL (1) and the thread at its end (0).
constinit std::atomic<CapiSignalRoutine> SignalRoutine{nullptr};
constinit std::atomic<int> SignalStop{0};
constinit std::atomic<int> SignalRunning{0};
constinit HEV FetchDone;    // posted after every API_GET_MESSAGE
constinit HEV SignalEnded;  // posted by the signal thread as it ends

// libcapi20 opens shm segments named CAPI20_shared... and ends the process when it
// cannot; this looks beforehand whether it will be able to.
bool SharedMemoryUsable() {
  if (access("/dev/shm", W_OK | X_OK) != 0) return false;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return false;
  bool usable = true;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strncmp(name, "sem.", 4) == 0) name += 4;
    if (strncmp(name, "CAPI20_shared", 13) != 0) continue;
    char path[300];
    snprintf(path, sizeof path, "/dev/shm/%s", entry->d_name);
    if (access(path, R_OK | W_OK) != 0) usable = false;
  }
  closedir(dir);
  return usable;
}

template <typename Fn>
bool Resolve(void* library, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(library, name));
  return *fn != nullptr;
}

// 0 when libcapi20 is loaded and its trace is off.
int LoadCapi20() {
  int state = LibraryState.load();
  if (state != 0) return state == 1 ? 0 : -1;
  void* library = SharedMemoryUsable() ? dlopen("libcapi20.so.3", RTLD_NOW | RTLD_LOCAL) : nullptr;
  bool found = library != nullptr;
  found = found && Resolve(library, "capi20ext_set_tracelevel", &Lib.setTraceLevel);
  found = found && Resolve(library, "capi20_isinstalled", &Lib.isInstalled);
  found = found && Resolve(library, "capi20_register", &Lib.registerApp);
  found = found && Resolve(library, "capi20_release", &Lib.release);
  found = found && Resolve(library, "capi20_put_message", &Lib.putMessage);
  found = found && Resolve(library, "capi20_get_message", &Lib.getMessage);
  found = found && Resolve(library, "capi20_fileno", &Lib.fileNo);
  found = found && Resolve(library, "capi20_get_manufacturer", &Lib.getManufacturer);
  found = found && Resolve(library, "capi20_get_version", &Lib.getVersion);
  found = found && Resolve(library, "capi20_get_serial_number", &Lib.getSerialNumber);
  if (!found) {
    LibraryState.store(2);
    return -1;
  }
  // Its default trace goes to standard error, which is the monitor's console.
  Lib.setTraceLevel(0);
  LibraryState.store(1);
  return 0;
}

bool IsRegistered(uint16_t applId) { return applId != 0 && applId == RegisteredApplId.load(); }

// Counts an entry point as in flight for its whole run; it is counted before it checks
// the registration, so a release that has cleared the registration sees it or is seen.
struct InFlight {
  InFlight() { CallsInFlight.fetch_add(1); }
  ~InFlight() { CallsInFlight.fetch_sub(1); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// Readiness of the stack's connection without waiting: the poll events, 0 for none.
short LinkEvents() {
  pollfd link = {LinkFd.load(), POLLIN | POLLRDHUP, 0};
  if (link.fd < 0 || poll(&link, 1, 0) <= 0) return 0;
  return link.revents;
}

// The longest message the bridge sends: a LISTEN_REQ.
constexpr size_t kBridgeMaxPut20 = 26;
constexpr short kHangUp = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;

uint16_t PutMessage20(uint16_t applId, const uint8_t* message20, size_t length) {
  // The remote modules send without MSG_NOSIGNAL: nothing more goes to a peer that has
  // closed its end.
  if (LinkClosed.load() || (LinkEvents() & kHangUp)) return CAPI_MESSAGE_ERROR;
  // rcapi reads two bytes past the end of the message it sends, so it is given one with
  // room behind it.
  uint8_t padded[kBridgeMaxPut20 + 16] = {};
  memcpy(padded, message20, length);
  return static_cast<uint16_t>(Lib.putMessage(applId, padded));
}

// Waits on the stack's connection and calls the application's signal routine when
// something has arrived, then lets the application fetch before it looks again (the
// connection stays readable until then). Ends at a release or when the link is gone.
void SignalWatch(ULONG) {
  while (!SignalStop.load() && !LinkClosed.load()) {
    pollfd link = {LinkFd.load(), POLLIN | POLLRDHUP, 0};
    if (poll(&link, 1, kSignalPollMs) <= 0) continue;
    if (link.revents & POLLNVAL) break;
    ULONG posts;
    DosResetEventSem(FetchDone, &posts);
    if (CapiSignalRoutine routine = SignalRoutine.load()) routine();
    DosWaitEventSem(FetchDone, kFetchWaitMs);
  }
  SignalRunning.store(0);
  DosPostEventSem(SignalEnded);
}

void StopSignalThread() {
  SignalStop.store(1);
  if (!SignalRunning.load()) return;
  DosPostEventSem(FetchDone);
  DosWaitEventSem(SignalEnded, kSignalEndWaitMs);
}

// Copies a text into a buffer of the application of size bytes, cut to fit.
void CopyText(char* out, size_t size, const uint8_t* text, size_t textSize) {
  size_t n = strnlen(reinterpret_cast<const char*>(text), textSize);
  if (n >= size) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

// The flat address of an application buffer of size bytes, null when the far address
// is null, unknown, or does not reach that far.
uint8_t* ApplicationBuffer(CapiFarPointer address, size_t size) {
  if (TileRoom(address) < size) return nullptr;
  return static_cast<uint8_t*>(DosSelToFlat(address));
}

}  // namespace

CAPI_ENTRY uint16_t API_INSTALLED(void) {
  if (LoadCapi20() != 0) return 0;
  return Lib.isInstalled() == 0 ? 1 : 0;
}

CAPI_ENTRY uint16_t API_GET_MANUFACTURER(CapiFarPointer buffer) {
  char* out = reinterpret_cast<char*>(ApplicationBuffer(buffer, 104));
  if (out == nullptr) return CAPI_MESSAGE_ERROR;
  out[0] = '\0';
  uint8_t text[64] = {};
  if (LoadCapi20() != 0 || Lib.getManufacturer(kController, text) == nullptr)
    return CAPI_MESSAGE_ERROR;
  CopyText(out, 104, text, sizeof text);
  return 0;
}

CAPI_ENTRY uint16_t API_GET_VERSION(CapiFarPointer buffer) {
  char* out = reinterpret_cast<char*>(ApplicationBuffer(buffer, 64));
  if (out == nullptr) return CAPI_MESSAGE_ERROR;
  out[0] = '\0';
  // Four 32-bit words: CAPI major and minor, manufacturer major and minor.
  unsigned char version[16] = {};
  if (LoadCapi20() != 0 || Lib.getVersion(kController, version) == nullptr)
    return CAPI_MESSAGE_ERROR;
  unsigned words[4];
  memcpy(words, version, sizeof words);
  snprintf(out, 64, "%u.%u/%u.%u", words[0], words[1], words[2], words[3]);
  return 0;
}

CAPI_ENTRY uint16_t API_GET_SERIAL_NUMBER(CapiFarPointer buffer) {
  char* out = reinterpret_cast<char*>(ApplicationBuffer(buffer, 64));
  if (out == nullptr) return CAPI_MESSAGE_ERROR;
  out[0] = '\0';
  uint8_t serial[8] = {};
  if (LoadCapi20() != 0 || Lib.getSerialNumber(kController, serial) == nullptr)
    return CAPI_MESSAGE_ERROR;
  CopyText(out, 64, serial, sizeof serial);
  return 0;
}

CAPI_ENTRY uint16_t API_REGISTER(CapiFarPointer messageBuffer, uint16_t messageCount,
                                 uint16_t level3Count, uint16_t dataBlockCount,
                                 uint16_t dataBlockLength) {
  (void)messageCount;  // CAPI 2.0 sizes its queue itself
  if (RegisteredApplId.load() != 0) return 0;
  uint8_t* buffer = ApplicationBuffer(messageBuffer, kBridgeMaxMessage11);
  if (buffer == nullptr || LoadCapi20() != 0) return 0;
  LoadBridgeSettings(&Translation.settings);
  if (FetchDone == NULLHANDLE && DosCreateEventSem(nullptr, &FetchDone, 0, 0) != NO_ERROR) return 0;
  if (SignalEnded == NULLHANDLE && DosCreateEventSem(nullptr, &SignalEnded, 0, 0) != NO_ERROR)
    return 0;
  unsigned applId = 0;
  if (Lib.registerApp(level3Count, dataBlockCount, dataBlockLength, &applId) != 0) return 0;
  int fd = Lib.fileNo(applId);
  if (applId == 0 || applId > 0xFFFF || fd < 0) {
    if (applId != 0) Lib.release(applId);
    return 0;
  }
  ResetBridgeState(&Translation);
  MessageBuffer11 = buffer;
  MessageBufferFar = messageBuffer;
  LinkClosed.store(0);
  LinkFd.store(fd);
  SignalStop.store(0);
  SignalRoutine.store(nullptr);
  RegisteredApplId.store(static_cast<uint16_t>(applId));
  return static_cast<uint16_t>(applId);
}

CAPI_ENTRY uint16_t API_RELEASE(uint16_t applId) {
  if (!IsRegistered(applId)) return CAPI_WRONG_APPL_ID;
  StopSignalThread();
  RegisteredApplId.store(0);
  // A fetch blocked in a half-received frame is not waited for without end.
  for (int waited = 0; CallsInFlight.load() != 0 && waited < kReleaseWaitMs; waited++) DosSleep(1);
  LinkFd.store(-1);
  Lib.release(applId);
  return 0;
}

CAPI_ENTRY uint16_t API_SET_SIGNAL(uint16_t applId, CapiFarPointer signalRoutine) {
  InFlight counted;
  if (!IsRegistered(applId)) return CAPI_WRONG_APPL_ID;
  void* routine = DosSelToFlat(signalRoutine);
  if (routine == nullptr) return CAPI_MESSAGE_ERROR;
  SignalRoutine.store(reinterpret_cast<CapiSignalRoutine>(routine));
  if (SignalRunning.exchange(1)) return 0;
  ULONG posts;
  DosResetEventSem(SignalEnded, &posts);
  TID tid;
  if (DosCreateThread(&tid, SignalWatch, 0, 0, 65536) != NO_ERROR) {
    SignalRunning.store(0);
    return CAPI_MESSAGE_ERROR;
  }
  return 0;
}

CAPI_ENTRY uint16_t API_GET_MESSAGE(uint16_t applId, CapiFarPointer messageAddress) {
  InFlight counted;
  if (!IsRegistered(applId)) return CAPI_WRONG_APPL_ID;
  CapiFarPointer* address =
      reinterpret_cast<CapiFarPointer*>(ApplicationBuffer(messageAddress, sizeof(CapiFarPointer)));
  if (address == nullptr) return CAPI_MESSAGE_ERROR;
  uint16_t result = CAPI_NO_MESSAGE;
  for (int handled = 0; handled < kMaxDropsPerFetch && !LinkClosed.load(); handled++) {
    // The remote modules block in recv, so the connection is asked first.
    short events = LinkEvents();
    if (!(events & (POLLIN | POLLHUP | POLLERR))) break;
    unsigned char* received = nullptr;
    unsigned got = Lib.getMessage(applId, &received);
    if (got != 0 || received == nullptr) {
      // Readable with nothing to read: the other end has closed the connection, and
      // libcapi20 would report it readable forever.
      if (got == kCapi20QueueEmpty && (events & kHangUp)) LinkClosed.store(1);
      if (got == kCapi20QueueOverflow) result = CAPI_MESSAGE_LOST;
      break;
    }
    // libcapi20's buffer is only valid until its next call.
    uint8_t message20[kBridgeMaxMessage20];
    size_t length = ReadCapiWord(received, 0);
    if (length > sizeof message20) length = sizeof message20;
    memcpy(message20, received, length);

    uint8_t message11[kBridgeMaxMessage11];
    uint8_t answer20[12];
    size_t length11 = 0, length20 = 0;
    BridgeUpResult up = TranslateUp(&Translation, message20, length, applId, message11, &length11,
                                    answer20, &length20);
    if (up == BridgeAnswer) PutMessage20(applId, answer20, length20);
    if (up != BridgePassUp) continue;
    memcpy(MessageBuffer11, message11, length11);
    *address = MessageBufferFar;
    result = 0;
    break;
  }
  DosPostEventSem(FetchDone);
  return result;
}

CAPI_ENTRY uint16_t API_PUT_MESSAGE(uint16_t applId, CapiFarPointer message) {
  InFlight counted;
  if (!IsRegistered(applId)) return CAPI_WRONG_APPL_ID;
  const uint8_t* message11 = ApplicationBuffer(message, 8);
  if (message11 == nullptr) return CAPI_MESSAGE_ERROR;
  size_t length = ReadCapiWord(message11, 0);
  if (length < 8 || length > kBridgeMaxMessage11 || length > TileRoom(message))
    return CAPI_MESSAGE_ERROR;
  uint8_t copy[kBridgeMaxMessage11];
  memcpy(copy, message11, length);
  uint8_t message20[kBridgeMaxPut20];
  size_t length20 = 0;
  uint16_t refused = TranslateDown(&Translation, copy, length, applId, message20, &length20);
  if (refused != 0) return refused;
  return PutMessage20(applId, message20, length20);
}

// Manufacturer-specific functions: the bridge has none.
CAPI_ENTRY uint16_t API_MANUFACTURER(uint16_t function, CapiFarPointer data) {
  (void)function;
  (void)data;
  return CAPI_COMMAND_ERROR;
}

CAPI_ENTRY uint16_t API_GET_ADDRESSMODE(void) { return 0; }
