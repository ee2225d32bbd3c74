// Simulated ISDN adapter: what the eleven entry points of a COMMON-ISDN-API 1.1 driver
// do (module.cc exports them), its registration lifetime and the trace.
//
// A driver has no command line, so it is set up by the environment, read when asked:
//   CAPI_SIM_MANUFACTURER  the manufacturer text (default "Simulated ISDN adapter")
//   CAPI_SIM_INSTALLED=0   API_INSTALLED returns 0
//   CAPI_SIM_REGISTER=refuse  API_REGISTER returns 0
//   CAPI_SIM_SCRIPT=FILE   commands (README.md, "The simulated adapter") run in order from
//                          the registration on
//   CAPI_SIM_CONTROL=PATH  an owner-only Unix socket taking the same commands (control.cc)
//   CAPI_SIM_TRACE=FILE    one line per event, appended: "register MSGCOUNT L3COUNT DBCOUNT
//                          DBLENGTH", "release APPLID", "put HEX..." for each message
//                          taken, "unmatched HEX..." after a response that answers no
//                          indication fetched, "get HEX..." for each message delivered,
//                          "lost" for each message dropped from a full queue
// The last four are read at API_REGISTER, and API_RELEASE resets everything, so one
// process can run one registration after another. A refused registration still runs the
// script and the control socket (its calls reach nobody) until API_RELEASE(0).
#include "sim/sim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os2/os2.h"
#include "text/say.h"

pthread_mutex_t SimLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t SimChanged = PTHREAD_COND_INITIALIZER;
bool SimStopping;
uint16_t SimApplId;
int SimWakeFd = -1;

namespace {

// Written under SimLock by API_REGISTER and API_RELEASE.
constinit bool SessionOpen;      // a registration (granted or refused) is running
constinit int TraceFd = -1;      // CAPI_SIM_TRACE, open while a session runs
constinit int WakeWriteFd = -1;  // write end of the stop pipe
constinit bool ThreadsStarted;   // the session's threads run and must be ended

// A symlink is never followed and only a plain file is written: a trace named in a shared
// directory would otherwise let another user point the appends at any file of ours. A
// FIFO does not hold up the open.
void OpenTrace() {
  const char* path = getenv("CAPI_SIM_TRACE");
  if (path == nullptr || *path == '\0') return;
  TraceFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  // A FIFO without a reader fails the open itself (ENXIO).
  int failure = TraceFd < 0 ? errno : 0;
  struct stat info;
  if (TraceFd >= 0 && (fstat(TraceFd, &info) != 0 || !S_ISREG(info.st_mode))) {
    close(TraceFd);
    TraceFd = -1;
    failure = ENXIO;
  }
  if (failure == ELOOP)
    SayDiagnostic("sim", "trace: the path is a symlink; no trace");
  else if (failure == ENXIO)
    SayDiagnostic("sim", "trace: the path is no plain file; no trace");
  else if (failure != 0)
    SayDiagnostic("sim", "cannot open the trace file");
}

void CloseTrace() {
  if (TraceFd >= 0) close(TraceFd);
  TraceFd = -1;
}

// A registration's threads, started outside SimLock since they take it at once.
void StartSessionThreads() {
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    SayDiagnostic("sim", "cannot make the stop pipe; no script, control or signals");
    return;
  }
  SimWakeFd = wake[0];
  WakeWriteFd = wake[1];
  ThreadsStarted = true;
  if (SimStartSignalThread() != 0) SayDiagnostic("sim", "cannot start the signal thread");
  if (SimStartTimerThread() != 0) SayDiagnostic("sim", "cannot start the hang-up timer");
  const char* script = getenv("CAPI_SIM_SCRIPT");
  if (script != nullptr && *script != '\0') SimStartScript(script);
  const char* control = getenv("CAPI_SIM_CONTROL");
  if (control != nullptr && *control != '\0') SimStartControl(control);
}

void StopSessionThreads() {
  if (!ThreadsStarted) return;
  pthread_mutex_lock(&SimLock);
  SimStopping = true;
  pthread_cond_broadcast(&SimChanged);
  pthread_mutex_unlock(&SimLock);
  // The pipe is never read, so it stays readable and wakes every poll from now on.
  char byte = 0;
  ssize_t written = write(WakeWriteFd, &byte, 1);
  (void)written;
  SimStopControl();
  SimStopScript();
  SimStopTimerThread();
  SimStopSignalThread();
  close(WakeWriteFd);
  close(SimWakeFd);
  WakeWriteFd = SimWakeFd = -1;
  ThreadsStarted = false;
}

}  // namespace

uint64_t SimNowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

int SimWaitUntil(uint64_t deadlineMs) {
  if (SimStopping) return 1;
  if (deadlineMs == UINT64_MAX) {
    pthread_cond_wait(&SimChanged, &SimLock);
  } else {
    timespec until{static_cast<time_t>(deadlineMs / 1000),
                   static_cast<long>(deadlineMs % 1000) * 1000000L};
    pthread_cond_clockwait(&SimChanged, &SimLock, CLOCK_MONOTONIC, &until);
  }
  return SimStopping ? 1 : 0;
}

void SimTraceLine(const char* text) {
  if (TraceFd < 0) return;
  size_t length = strlen(text);
  char* line = static_cast<char*>(malloc(length + 1));
  if (line == nullptr) return;
  memcpy(line, text, length);
  line[length] = '\n';
  // One write per line, so that a reader never sees half of one.
  ssize_t written = write(TraceFd, line, length + 1);
  (void)written;
  free(line);
}

void SimTraceBytes(const char* kind, const uint8_t* bytes, size_t length) {
  if (TraceFd < 0) return;
  size_t kindLength = strlen(kind);
  char* line = static_cast<char*>(malloc(kindLength + 3 * length + 1));
  if (line == nullptr) return;
  memcpy(line, kind, kindLength);
  char* at = line + kindLength;
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < length; i++) {
    *at++ = ' ';
    *at++ = kHex[bytes[i] >> 4];
    *at++ = kHex[bytes[i] & 0x0F];
  }
  *at = '\0';
  SimTraceLine(line);
  free(line);
}

uint16_t SimApiRegister(CapiFarPointer messageBuffer, uint16_t messageCount, uint16_t level3Count,
                        uint16_t dataBlockCount, uint16_t dataBlockLength) {
  char line[80];
  snprintf(line, sizeof line, "register %u %u %u %u", messageCount, level3Count, dataBlockCount,
           dataBlockLength);
  pthread_mutex_lock(&SimLock);
  // One application at a time: a second registration is refused and changes nothing.
  if (SessionOpen) {
    SimTraceLine(line);
    pthread_mutex_unlock(&SimLock);
    return 0;
  }
  OpenTrace();
  SimTraceLine(line);
  const char* mode = getenv("CAPI_SIM_REGISTER");
  bool refuse = (mode != nullptr && strcmp(mode, "refuse") == 0) || messageCount == 0;
  uint8_t* buffer = nullptr;
  if (messageBuffer != 0) {
    buffer = static_cast<uint8_t*>(DosSelToFlat(messageBuffer));
    if (buffer == nullptr) refuse = true;
  }
  if (!refuse && SimOpenQueue(messageCount, buffer, messageBuffer) != 0) refuse = true;
  SimApplId = refuse ? 0 : 1;
  SimStopping = false;
  SimResetLine();
  SessionOpen = true;
  uint16_t applId = SimApplId;
  pthread_mutex_unlock(&SimLock);
  // A refused registration still runs the script and the control socket, so that a test
  // can ring calls that must reach nobody.
  StartSessionThreads();
  return applId;
}

uint16_t SimApiRelease(uint16_t applId) {
  pthread_mutex_lock(&SimLock);
  char line[32];
  snprintf(line, sizeof line, "release %u", applId);
  SimTraceLine(line);
  if (!SessionOpen || applId != SimApplId) {
    pthread_mutex_unlock(&SimLock);
    return CAPI_WRONG_APPL_ID;
  }
  pthread_mutex_unlock(&SimLock);
  StopSessionThreads();
  pthread_mutex_lock(&SimLock);
  SimCloseQueue();
  SimResetLine();
  SimApplId = 0;
  SessionOpen = false;
  CloseTrace();
  pthread_mutex_unlock(&SimLock);
  return 0;
}

uint16_t SimApiGetMessage(uint16_t applId, CapiFarPointer messageAddress) {
  pthread_mutex_lock(&SimLock);
  uint16_t result;
  void* variable = DosSelToFlat(messageAddress);
  if (SimApplId == 0 || applId != SimApplId) {
    result = CAPI_WRONG_APPL_ID;
  } else if (variable == nullptr || TileRoom(messageAddress) < sizeof(CapiFarPointer)) {
    result = CAPI_MESSAGE_ERROR;
  } else {
    CapiFarPointer address = 0;
    result = SimGetMessage(&address);
    memcpy(variable, &address, sizeof address);
  }
  pthread_mutex_unlock(&SimLock);
  return result;
}

uint16_t SimApiPutMessage(uint16_t applId, CapiFarPointer message) {
  const uint8_t* bytes = static_cast<const uint8_t*>(DosSelToFlat(message));
  if (bytes == nullptr) return CAPI_MESSAGE_ERROR;
  size_t room = TileRoom(message);
  size_t length = room >= 2 ? ReadCapiWord(bytes, kCapiTotalLength) : 0;
  if (length < kCapiHeaderLength || length > kCapiMaxMessageLength || length > room) {
    SayDiagnostic("sim", "put refused: Total length %zu", length);
    return CAPI_MESSAGE_ERROR;
  }
  pthread_mutex_lock(&SimLock);
  SimTraceBytes("put", bytes, length);
  uint16_t result = 0;
  uint16_t code = ReadCapiWord(bytes, kCapiCode);
  if (SimApplId == 0 || applId != SimApplId) {
    result = CAPI_WRONG_APPL_ID;
  } else if (code == CAPI_LISTEN_REQ) {
    if (length < kCapiListenReqLength) {
      result = CAPI_MESSAGE_ERROR;
    } else {
      SimListen(ReadCapiWord(bytes, kCapiListenEazMask), ReadCapiWord(bytes, kCapiListenSiMask),
                ReadCapiWord(bytes, kCapiMessageNumber));
    }
  } else if ((code == CAPI_DISCONNECT_RESP || code == CAPI_INFO_RESP) &&
             (length < kCapiResponseLength ||
              !SimMatchResponse(code, ReadCapiWord(bytes, kCapiMessageNumber),
                                ReadCapiWord(bytes, kCapiPlci)))) {
    SimTraceBytes("unmatched", bytes, length);
  }
  pthread_mutex_unlock(&SimLock);
  return result;
}

uint16_t SimApiGetManufacturer(CapiFarPointer buffer) {
  constexpr size_t kSize = kCapiManufacturerSize;
  char* text = static_cast<char*>(DosSelToFlat(buffer));
  if (text == nullptr || TileRoom(buffer) < kSize) return CAPI_MESSAGE_ERROR;
  const char* name = getenv("CAPI_SIM_MANUFACTURER");
  if (name == nullptr) name = "Simulated ISDN adapter";
  snprintf(text, kSize, "%s", name);
  return 0;
}

uint16_t SimApiGetVersion(CapiFarPointer buffer) {
  char* text = static_cast<char*>(DosSelToFlat(buffer));
  if (text == nullptr || TileRoom(buffer) < kCapiVersionSize) return CAPI_MESSAGE_ERROR;
  snprintf(text, 64, "1.1");
  return 0;
}

uint16_t SimApiInstalled(void) {
  const char* installed = getenv("CAPI_SIM_INSTALLED");
  return installed != nullptr && strcmp(installed, "0") == 0 ? 0 : 1;
}

uint16_t SimApiGetSerialNumber(CapiFarPointer buffer) {
  char* text = static_cast<char*>(DosSelToFlat(buffer));
  if (text == nullptr || TileRoom(buffer) < kCapiVersionSize) return CAPI_MESSAGE_ERROR;
  snprintf(text, kCapiVersionSize, "0000000");
  return 0;
}

uint16_t SimApiSetSignal(uint16_t applId, CapiFarPointer signalRoutine) {
  // A null address switches signalling off; any other must name a routine.
  void* routine = DosSelToFlat(signalRoutine);
  if (signalRoutine != 0 && routine == nullptr) return CAPI_MESSAGE_ERROR;
  pthread_mutex_lock(&SimLock);
  uint16_t result = CAPI_WRONG_APPL_ID;
  if (SimApplId != 0 && applId == SimApplId) {
    SimSetSignalRoutine(reinterpret_cast<CapiSignalRoutine>(routine));
    result = 0;
  }
  pthread_mutex_unlock(&SimLock);
  return result;
}

uint16_t SimApiManufacturer(uint16_t, CapiFarPointer) { return 0; }

uint16_t SimApiGetAddressMode(void) { return 0; }
