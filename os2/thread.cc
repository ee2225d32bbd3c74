// Threads, sleeping and the local date and time.
#include "os2/os2.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace {

// Thread ids are handed out from here; the ids 1 to 10 that the shell resumes at
// shutdown are never among them.
constinit std::atomic<TID> NextThreadId{64};

struct ThreadStart {
  PFNTHREAD entry;
  ULONG param;
};

void* RunThread(void* argument) {
  ThreadStart start = *static_cast<ThreadStart*>(argument);
  delete static_cast<ThreadStart*>(argument);
  start.entry(start.param);
  return nullptr;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep their own frames on the thread's stack; give them room.
constexpr size_t kStackFactor = 8;
#else
constexpr size_t kStackFactor = 1;
#endif

}  // namespace

OS2API APIRET DosSleep(ULONG milliseconds) {
  timespec wait{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
  return NO_ERROR;
}

OS2API APIRET DosCreateThread(PTID tid, PFNTHREAD entry, ULONG param, ULONG flags,
                              ULONG stackSize) {
  (void)flags;
  if (entry == nullptr || tid == nullptr) return ERROR_INVALID_PARAMETER;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  size_t stack = static_cast<size_t>(stackSize) * kStackFactor;
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attributes, stack);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ThreadStart* start = new ThreadStart{entry, param};
  pthread_t thread;
  int failed = pthread_create(&thread, &attributes, RunThread, start);
  pthread_attr_destroy(&attributes);
  if (failed) {
    delete start;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *tid = NextThreadId.fetch_add(1);
  return NO_ERROR;
}

OS2API APIRET DosResumeThread(TID tid) {
  // No thread of this layer is ever suspended, so there is nothing to resume.
  if (tid < 64 || tid >= NextThreadId.load()) return ERROR_INVALID_THREADID;
  return ERROR_NOT_FROZEN;
}

OS2API APIRET DosGetDateTime(DATETIME* dateTime) {
  if (dateTime == nullptr) return ERROR_INVALID_PARAMETER;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  localtime_r(&now.tv_sec, &local);
  dateTime->hours = static_cast<UCHAR>(local.tm_hour);
  dateTime->minutes = static_cast<UCHAR>(local.tm_min);
  dateTime->seconds = static_cast<UCHAR>(local.tm_sec);
  dateTime->hundredths = static_cast<UCHAR>(now.tv_nsec / 10000000);
  dateTime->day = static_cast<UCHAR>(local.tm_mday);
  dateTime->month = static_cast<UCHAR>(local.tm_mon + 1);
  dateTime->year = static_cast<USHORT>(local.tm_year + 1900);
  dateTime->timezone = static_cast<SHORT>(-local.tm_gmtoff / 60);
  dateTime->weekday = static_cast<UCHAR>(local.tm_wday);
  return NO_ERROR;
}
