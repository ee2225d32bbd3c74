// The SIP user agent: sofia-sip's nua, run by an su_root in the agent's thread. Everything
// that touches nua happens on that thread; the driver's threads only start and stop it.
#include "sip/agent.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sofia-sip/msg_addr.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/su_log.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/url.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "clock/waits.h"
#include "kit/kit.h"
#include "text/say.h"

namespace {

// Addresses of the registrar that requests may come from.
constexpr int kMaxRegistrarAddresses = 8;

struct Call {
  nua_handle_t* handle;  // null: a free slot
  uint32_t number;
  bool ended;         // the driver was told of its end
  su_timer_t* limit;  // the end of its ringing
};

// The agent: all of it is used on the agent's thread only, except stop and wakeFd (set by
// StopSipAgent, read by the thread) and running (StartSipAgent and StopSipAgent).
struct Agent {
  SipAccount account;
  SipCallEvents events;
  su_root_t* root;
  nua_t* nua;
  nua_handle_t* registration;
  su_timer_t* retry;     // the next registration attempt
  su_timer_t* deadline;  // the end of the un-REGISTER at a stop
  bool authenticated;    // credentials were given for the current attempt
  bool registered;
  bool shutDown;  // nua has finished its shutdown and can be destroyed
  std::chrono::steady_clock::time_point registeredSince;
  KitBackoff backoff;
  sockaddr_storage registrarAddresses[kMaxRegistrarAddresses];
  int registrarAddressCount;
  Call calls[kSipMaxCalls];
  uint32_t lastCall;
  int wakeFd;
  std::atomic<bool> stop;
  std::atomic<bool> listen;  // set by SipAgentListen: register from now on
  bool registering;          // the agent has begun to register
  bool stopping;             // nua_shutdown was called
  bool running;
  std::thread thread;
};

// The one agent. Written by StartSipAgent before the thread starts; see Agent.
Agent TheAgent;

// Tells the agent's thread to look at stop and listen.
void Wake(Agent* agent) {
  uint64_t one = 1;
  if (write(agent->wakeFd, &one, sizeof one) < 0) {
    // An eventfd write fails only on overflow, which leaves it readable anyway.
  }
}

// Sofia's own logs would show what it sends, credentials among it: they go nowhere.
void Discard(void*, char const*, va_list) {}

bool SameHost(const sockaddr* a, const sockaddr_storage& b) {
  if (a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b)->sin_addr.s_addr;
  if (a->sa_family == AF_INET6)
    return memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, 16) == 0;
  return false;
}

// Whether the request nua is handling now came from one of the registrar's addresses.
bool FromRegistrar(Agent* agent) {
  msg_t* request = nua_current_request(agent->nua);
  su_addrinfo_t* source = request != nullptr ? msg_addrinfo(request) : nullptr;
  if (source == nullptr || source->ai_addr == nullptr) return false;
  for (int i = 0; i < agent->registrarAddressCount; i++)
    if (SameHost(source->ai_addr, agent->registrarAddresses[i])) return true;
  return false;
}

// The registrar's host (and port, 5060 when the URI gives none) as a URI names it.
int RegistrarHost(const char* registrar, char* host, size_t hostSize, char* port, size_t portSize) {
  su_home_t home[1] = {SU_HOME_INIT(home)};
  url_t* url = url_make(home, registrar);
  int rc = 1;
  if (url != nullptr && url->url_host != nullptr) {
    // An IPv6 address is written in brackets, which a name look-up does not take.
    const char* name = url->url_host;
    size_t length = strlen(name);
    if (name[0] == '[' && length >= 2 && name[length - 1] == ']')
      snprintf(host, hostSize, "%.*s", static_cast<int>(length - 2), name + 1);
    else
      snprintf(host, hostSize, "%s", name);
    snprintf(port, portSize, "%s", url->url_port != nullptr ? url->url_port : "5060");
    rc = 0;
  }
  su_home_deinit(home);
  return rc;
}

// The registrar's addresses, for telling its requests from a stranger's.
void ResolveRegistrar(Agent* agent) {
  char host[kSipAccountValue], port[16];
  agent->registrarAddressCount = 0;
  if (RegistrarHost(agent->account.registrar, host, sizeof host, port, sizeof port) != 0) return;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0) return;
  for (addrinfo* at = found; at != nullptr && agent->registrarAddressCount < kMaxRegistrarAddresses;
       at = at->ai_next)
    memcpy(&agent->registrarAddresses[agent->registrarAddressCount++], at->ai_addr, at->ai_addrlen);
  freeaddrinfo(found);
}

// "sip:ADDRESS:PORT" to listen on: the account's, else an ephemeral port on the address
// this machine reaches the registrar from.
void ListenUrl(Agent* agent, char* url, size_t size) {
  if (agent->account.listen[0] != '\0') {
    snprintf(url, size, "sip:%s", agent->account.listen);
    return;
  }
  snprintf(url, size, "sip:*:*");
  if (agent->registrarAddressCount == 0) return;
  const sockaddr_storage& to = agent->registrarAddresses[0];
  int fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  socklen_t toLength = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  char address[INET6_ADDRSTRLEN] = "";
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), toLength) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
      getnameinfo(reinterpret_cast<sockaddr*>(&local), length, address, sizeof address, nullptr, 0,
                  NI_NUMERICHOST) == 0)
    snprintf(url, size, local.ss_family == AF_INET6 ? "sip:[%s]:*" : "sip:%s:*", address);
  close(fd);
}

void StartRegistration(Agent* agent);

void OnRetry(su_root_magic_t*, su_timer_t*, su_timer_arg_t* arg) {
  StartRegistration(static_cast<Agent*>(arg));
}

// A registration attempt failed or a registration was lost: says so with the registrar's
// status and phrase, and tries again after the back-off.
void RegistrationFailed(Agent* agent, int status, const char* phrase) {
  if (agent->registered) {
    auto up = std::chrono::steady_clock::now() - agent->registeredSince;
    KitBackoffConnectionLasted(
        &agent->backoff,
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(up).count()));
  }
  unsigned delayS = KitBackoffDelay(&agent->backoff);
  SayDiagnostic("sip", "%s %s: %d %s; next try in %u s",
                agent->registered ? "lost the registration at" : "cannot register at",
                agent->account.registrar, status, phrase != nullptr ? phrase : "", delayS);
  agent->registered = false;
  nua_handle_destroy(agent->registration);
  agent->registration = nullptr;
  su_timer_set_interval(agent->retry, OnRetry, agent, DesignedWaitMs(delayS * 1000));
}

void StartRegistration(Agent* agent) {
  ResolveRegistrar(agent);
  char host[kSipAccountValue], port[16], aor[2 * kSipAccountValue + 8], expires[16];
  if (RegistrarHost(agent->account.registrar, host, sizeof host, port, sizeof port) != 0)
    host[0] = 0;
  snprintf(aor, sizeof aor, strchr(host, ':') != nullptr ? "sip:%s@[%s]" : "sip:%s@%s",
           agent->account.user, host);
  snprintf(expires, sizeof expires, "%u", agent->account.expires);
  agent->authenticated = false;
  agent->registration =
      nua_handle(agent->nua, nullptr, SIPTAG_TO_STR(aor), SIPTAG_FROM_STR(aor), TAG_END());
  nua_register(agent->registration, NUTAG_REGISTRAR(agent->account.registrar),
               NUTAG_M_USERNAME(agent->account.user), SIPTAG_EXPIRES_STR(expires),
               NUTAG_OUTBOUND("no-options-keepalive no-validate"), TAG_END());
}

// Answers a challenge with the account's credentials, once per attempt.
void Authenticate(Agent* agent, const sip_t* sip) {
  const msg_auth_t* challenge = sip->sip_www_authenticate != nullptr ? sip->sip_www_authenticate
                                                                     : sip->sip_proxy_authenticate;
  const char* realm =
      challenge != nullptr ? msg_params_find(challenge->au_params, "realm=") : nullptr;
  const char* scheme = challenge != nullptr ? challenge->au_scheme : nullptr;
  const char* user =
      agent->account.authUser[0] != '\0' ? agent->account.authUser : agent->account.user;
  char credentials[4 * kSipAccountValue];
  snprintf(credentials, sizeof credentials, "%s:%s:%s:%s", scheme ? scheme : "Digest",
           realm ? realm : "\"\"", user, agent->account.password);
  agent->authenticated = true;
  nua_authenticate(agent->registration, NUTAG_AUTH(credentials), TAG_END());
  explicit_bzero(credentials, sizeof credentials);
}

void OnRegister(Agent* agent, int status, const char* phrase, const sip_t* sip) {
  if (status < 200) return;
  if ((status == 401 || status == 407) && !agent->authenticated && sip != nullptr) {
    Authenticate(agent, sip);
    return;
  }
  if (status >= 300) {
    RegistrationFailed(agent, status, phrase);
    return;
  }
  // A refresh challenged again authenticates again.
  agent->authenticated = false;
  if (agent->registered) return;
  agent->registered = true;
  agent->registeredSince = std::chrono::steady_clock::now();
  SayDiagnostic("sip", "registered at %s as %s", agent->account.registrar, agent->account.user);
}

Call* FreeSlot(Agent* agent) {
  for (Call& call : agent->calls)
    if (call.handle == nullptr) return &call;
  return nullptr;
}

// A final answer to a request that makes no call, and the handle let go.
void AnswerAndForget(Agent* agent, nua_handle_t* handle, int status, const char* phrase) {
  nua_respond(handle, status, phrase, NUTAG_WITH_THIS(agent->nua), TAG_END());
  nua_handle_destroy(handle);
}

void OnRingLimit(su_root_magic_t*, su_timer_t*, su_timer_arg_t* arg) {
  Call* call = reinterpret_cast<Call*>(arg);
  // The stack ends the call after this final answer (nua_i_state, terminated).
  if (call->handle != nullptr)
    nua_respond(call->handle, SIP_480_TEMPORARILY_UNAVAILABLE, TAG_END());
}

void OnInvite(Agent* agent, nua_handle_t* handle, const sip_t* sip) {
  if (!FromRegistrar(agent)) {
    AnswerAndForget(agent, handle, SIP_403_FORBIDDEN);
    return;
  }
  Call* call = FreeSlot(agent);
  if (call == nullptr || sip == nullptr) {
    AnswerAndForget(agent, handle, SIP_486_BUSY_HERE);
    return;
  }
  SipCallFacts facts;
  ReadCallFacts(sip, &facts);
  uint32_t number = ++agent->lastCall;
  if (number == 0) number = ++agent->lastCall;
  *call = {handle, number, false, su_timer_create(su_root_task(agent->root), 0)};
  su_timer_set_interval(call->limit, OnRingLimit, reinterpret_cast<su_timer_arg_t*>(call),
                        DesignedWaitMs(kSipMaxRingMs));
  nua_handle_bind(handle, reinterpret_cast<nua_hmagic_t*>(call));
  // Ringing and nothing more: the call is for the telephones to answer.
  nua_respond(handle, SIP_180_RINGING, TAG_END());
  agent->events.rang(number, &facts);
}

void EndCall(Agent* agent, Call* call, bool answeredElsewhere) {
  if (call == nullptr || call->handle == nullptr || call->ended) return;
  call->ended = true;
  agent->events.ended(call->number, answeredElsewhere);
}

void Callback(nua_event_t event, int status, char const* phrase, nua_t*, nua_magic_t* magic,
              nua_handle_t* handle, nua_hmagic_t* hmagic, sip_t const* sip, tagi_t tags[]) {
  Agent* agent = reinterpret_cast<Agent*>(magic);
  Call* call = reinterpret_cast<Call*>(hmagic);
  switch (event) {
    case nua_r_register:
      if (handle == agent->registration) OnRegister(agent, status, phrase, sip);
      return;
    case nua_i_invite:
      OnInvite(agent, handle, sip);
      return;
    case nua_i_cancel:
      EndCall(agent, call, sip != nullptr && AnsweredElsewhere(sip));
      return;
    case nua_i_state: {
      int state = nua_callstate_init;
      tl_gets(tags, NUTAG_CALLSTATE_REF(state), TAG_END());
      if (state != nua_callstate_terminated || call == nullptr) return;
      EndCall(agent, call, false);
      su_timer_destroy(call->limit);
      *call = {nullptr, 0, false, nullptr};
      nua_handle_destroy(handle);
      return;
    }
    case nua_i_options:
      if (FromRegistrar(agent))
        AnswerAndForget(agent, handle, SIP_200_OK);
      else
        AnswerAndForget(agent, handle, SIP_403_FORBIDDEN);
      return;
    case nua_r_shutdown:
      if (status >= 200) {
        agent->shutDown = true;
        su_root_break(agent->root);
      }
      return;
    default:
      return;
  }
}

void OnDeadline(su_root_magic_t*, su_timer_t*, su_timer_arg_t* arg) {
  su_root_break(static_cast<Agent*>(arg)->root);
}

int OnWake(su_root_magic_t*, su_wait_t* wait, su_wakeup_arg_t* arg) {
  Agent* agent = static_cast<Agent*>(arg);
  uint64_t count;
  if (read(agent->wakeFd, &count, sizeof count) < 0) {
    // Nothing to read: the eventfd is non-blocking and was drained already.
  }
  (void)wait;
  if (!agent->stop.load()) {
    if (agent->listen.load() && !agent->registering) {
      agent->registering = true;
      StartRegistration(agent);
    }
    return 0;
  }
  if (agent->stopping) return 0;
  agent->stopping = true;
  su_timer_reset(agent->retry);
  su_timer_set_interval(agent->deadline, OnDeadline, agent, DesignedWaitMs(kSipUnregisterWaitMs));
  nua_shutdown(agent->nua);
  return 0;
}

void Run(Agent* agent) {
  su_init();
  su_log_redirect(su_log_default, Discard, nullptr);
  su_log_redirect(su_log_global, Discard, nullptr);
  sip_update_default_mclass(SipMessageClass());
  agent->root = su_root_create(nullptr);
  su_wait_t wait[1];
  su_wait_create(wait, agent->wakeFd, SU_WAIT_IN);
  su_root_register(agent->root, wait, OnWake, agent, 0);
  ResolveRegistrar(agent);
  char url[kSipAccountValue + 8];
  ListenUrl(agent, url, sizeof url);
  agent->retry = su_timer_create(su_root_task(agent->root), 1000);
  agent->deadline = su_timer_create(su_root_task(agent->root), 1000);
  // Until the address can be listened on, the agent says so and tries again.
  while (!agent->stop.load()) {
    agent->nua =
        nua_create(agent->root, Callback, reinterpret_cast<nua_magic_t*>(agent), NUTAG_URL(url),
                   NUTAG_MEDIA_ENABLE(0), NUTAG_AUTOALERT(0), NUTAG_AUTOANSWER(0),
                   SIPTAG_ALLOW_STR("INVITE, ACK, BYE, CANCEL, OPTIONS"), NUTAG_ENABLEMESSAGE(0),
                   NUTAG_ENABLEMESSENGER(0), NUTAG_APPL_METHOD("OPTIONS"),
                   NUTAG_OUTBOUND("no-options-keepalive no-validate"),
                   SIPTAG_USER_AGENT_STR("ringwatch/1.7"), TAG_END());
    if (agent->nua != nullptr) break;
    unsigned delayS = KitBackoffDelay(&agent->backoff);
    SayDiagnostic("sip", "cannot listen on %s; next try in %u s", url + 4, delayS);
    pollfd wake = {agent->wakeFd, POLLIN, 0};
    poll(&wake, 1, static_cast<int>(DesignedWaitMs(delayS * 1000)));
  }
  if (agent->nua != nullptr) {
    agent->backoff = KitBackoff{};
    // A listen asked for before nua was there is seen at once.
    Wake(agent);
    su_root_run(agent->root);
    if (agent->shutDown) nua_destroy(agent->nua);
  }
  // A nua that did not finish its shutdown in time is left as it is: destroying it then
  // is not safe, and the process is ending.
  if (agent->shutDown || agent->nua == nullptr) {
    su_timer_destroy(agent->retry);
    su_timer_destroy(agent->deadline);
    su_root_destroy(agent->root);
  }
}

}  // namespace

int StartSipAgent(const SipAccount* account, const SipCallEvents* events) {
  Agent* agent = &TheAgent;
  if (agent->running) return 1;
  agent->account = *account;
  agent->events = *events;
  agent->root = nullptr;
  agent->nua = nullptr;
  agent->registration = nullptr;
  agent->registered = false;
  agent->shutDown = false;
  agent->backoff = KitBackoff{};
  agent->lastCall = 0;
  for (Call& call : agent->calls) call = {nullptr, 0, false, nullptr};
  agent->stop.store(false);
  agent->listen.store(false);
  agent->registering = false;
  agent->stopping = false;
  agent->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (agent->wakeFd < 0) return 1;
  agent->thread = std::thread(Run, agent);
  agent->running = true;
  return 0;
}

void SipAgentListen() {
  Agent* agent = &TheAgent;
  if (!agent->running) return;
  agent->listen.store(true);
  Wake(agent);
}

void StopSipAgent() {
  Agent* agent = &TheAgent;
  if (!agent->running) return;
  agent->stop.store(true);
  Wake(agent);
  agent->thread.join();
  close(agent->wakeFd);
  agent->wakeFd = -1;
  explicit_bzero(agent->account.password, sizeof agent->account.password);
  agent->running = false;
}
