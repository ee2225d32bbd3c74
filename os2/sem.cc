// Event semaphores with the platform's post counts, on a mutex and a monotonic condition variable.
#include "os2/os2.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace {

// The platform refuses a post once this many are counted since the last reset.
constexpr ULONG kMaxPostCount = 65535;

struct EventSem {
  pthread_mutex_t lock;
  pthread_cond_t posted;  // signalled on every post; waits are timed on CLOCK_MONOTONIC
  ULONG postCount;        // posts since the last reset, under lock; nonzero = posted
  ULONG waiters;          // threads inside DosWaitEventSem, under lock
};

EventSem* FromHandle(HEV sem) { return reinterpret_cast<EventSem*>(sem); }

// The monotonic time timeoutMs from now, so a change of the wall clock neither
// stretches nor cuts a wait.
timespec DeadlineAfter(ULONG timeoutMs) {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace

OS2API APIRET DosCreateEventSem(PCSZ name, HEV* sem, ULONG attributes, BOOL32 posted) {
  (void)attributes;
  if (sem == nullptr) return ERROR_INVALID_PARAMETER;
  // Only private, unnamed semaphores exist here; nothing in the program names one.
  if (name != nullptr && name[0] != '\0') return ERROR_INVALID_NAME;
  EventSem* created = new EventSem;
  pthread_mutex_init(&created->lock, nullptr);
  pthread_condattr_t conditionAttributes;
  pthread_condattr_init(&conditionAttributes);
  pthread_condattr_setclock(&conditionAttributes, CLOCK_MONOTONIC);
  pthread_cond_init(&created->posted, &conditionAttributes);
  pthread_condattr_destroy(&conditionAttributes);
  created->postCount = posted ? 1 : 0;
  created->waiters = 0;
  *sem = reinterpret_cast<HEV>(created);
  return NO_ERROR;
}

OS2API APIRET DosCloseEventSem(HEV sem) {
  EventSem* event = FromHandle(sem);
  if (event == nullptr) return ERROR_INVALID_HANDLE;
  pthread_mutex_lock(&event->lock);
  ULONG waiters = event->waiters;
  pthread_mutex_unlock(&event->lock);
  // Freeing it under a waiting thread would leave that thread on freed memory.
  if (waiters != 0) return ERROR_SEM_BUSY;
  pthread_cond_destroy(&event->posted);
  pthread_mutex_destroy(&event->lock);
  delete event;
  return NO_ERROR;
}

OS2API APIRET DosPostEventSem(HEV sem) {
  EventSem* event = FromHandle(sem);
  if (event == nullptr) return ERROR_INVALID_HANDLE;
  pthread_mutex_lock(&event->lock);
  APIRET rc = NO_ERROR;
  if (event->postCount >= kMaxPostCount) {
    rc = ERROR_TOO_MANY_POSTS;
  } else {
    // A post to a posted semaphore still counts; the result only tells the caller so.
    if (event->postCount != 0) rc = ERROR_ALREADY_POSTED;
    event->postCount++;
    pthread_cond_broadcast(&event->posted);
  }
  pthread_mutex_unlock(&event->lock);
  return rc;
}

OS2API APIRET DosResetEventSem(HEV sem, PULONG postCount) {
  EventSem* event = FromHandle(sem);
  if (event == nullptr) return ERROR_INVALID_HANDLE;
  if (postCount == nullptr) return ERROR_INVALID_PARAMETER;
  pthread_mutex_lock(&event->lock);
  ULONG count = event->postCount;
  event->postCount = 0;
  pthread_mutex_unlock(&event->lock);
  *postCount = count;
  return count == 0 ? ERROR_ALREADY_RESET : NO_ERROR;
}

OS2API APIRET DosWaitEventSem(HEV sem, ULONG timeoutMs) {
  EventSem* event = FromHandle(sem);
  if (event == nullptr) return ERROR_INVALID_HANDLE;
  timespec deadline{};
  if (timeoutMs != SEM_INDEFINITE_WAIT) deadline = DeadlineAfter(timeoutMs);
  pthread_mutex_lock(&event->lock);
  event->waiters++;
  APIRET rc = NO_ERROR;
  while (event->postCount == 0) {
    if (timeoutMs == SEM_IMMEDIATE_RETURN) {
      rc = ERROR_TIMEOUT;
      break;
    }
    if (timeoutMs == SEM_INDEFINITE_WAIT) {
      pthread_cond_wait(&event->posted, &event->lock);
      continue;
    }
    if (pthread_cond_timedwait(&event->posted, &event->lock, &deadline) == ETIMEDOUT &&
        event->postCount == 0) {
      rc = ERROR_TIMEOUT;
      break;
    }
  }
  event->waiters--;
  pthread_mutex_unlock(&event->lock);
  return rc;
}
