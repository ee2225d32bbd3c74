// Reading calls out of parsed SIP requests: numbers from URIs, privacy, CANCEL reasons.
#include "sip/message.h"

#include <sofia-sip/sip_extra.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_string.h>
#include <sofia-sip/url.h>

#include <cstdio>
#include <cstring>

namespace {

// A telephone number may be written with these between its digits.
bool IsVisualSeparator(char c) { return c == '-' || c == '.' || c == '(' || c == ')'; }
bool IsDialled(char c) { return (c >= '0' && c <= '9') || c == '*' || c == '#'; }

// Writes the number of a user part or telephone number (length bytes) into out: without
// its parameters (";isub=...", ";phone-context=..."), a written telephone number without
// its separators and its "+", anything else (a name such as "alice") as it is.
void TakeNumber(const char* text, char* out, bool* international) {
  out[0] = '\0';
  *international = false;
  if (text == nullptr) return;
  size_t length = strcspn(text, ";");
  size_t start = text[0] == '+' ? 1 : 0;
  bool telephone = start < length;
  for (size_t i = start; i < length; i++)
    if (!IsDialled(text[i]) && !IsVisualSeparator(text[i])) telephone = false;
  if (!telephone) {
    snprintf(out, kSipMaxNumber + 1, "%.*s", static_cast<int>(length), text);
    return;
  }
  size_t at = 0;
  for (size_t i = start; i < length && at < kSipMaxNumber; i++)
    if (!IsVisualSeparator(text[i])) out[at++] = text[i];
  out[at] = '\0';
  *international = start == 1 && at > 0;
}

// The number a URI names: the user of a sip: or sips: URI, the number of a tel: URI
// (which the stack also keeps as its user).
const char* NumberOfUrl(const url_t* url) { return url != nullptr ? url->url_user : nullptr; }

bool IsAnonymous(const sip_from_t* from) {
  if (from == nullptr) return false;
  return su_casematch(from->a_url->url_user, "anonymous") ||
         su_casematch(from->a_url->url_host, "anonymous.invalid");
}

bool PrivacyAsksForId(const sip_privacy_t* privacy) {
  if (privacy == nullptr || privacy->priv_values == nullptr) return false;
  for (msg_param_t const* value = privacy->priv_values; *value != nullptr; value++)
    if (su_casematch(*value, "id")) return true;
  return false;
}

// The own number that was called: P-Called-Party-ID (a name-addr, read as a To header
// is), else the To user.
void TakeCalled(const sip_t* invite, SipCallFacts* facts) {
  bool ignored;
  for (const sip_unknown_t* header = invite->sip_unknown; header != nullptr;
       header = header->un_next) {
    if (!su_casematch(header->un_name, "P-Called-Party-ID") || header->un_value == nullptr)
      continue;
    su_home_t home[1] = {SU_HOME_INIT(home)};
    sip_to_t* called = sip_to_make(home, header->un_value);
    if (called != nullptr) TakeNumber(NumberOfUrl(called->a_url), facts->called, &ignored);
    su_home_deinit(home);
    if (facts->called[0] != '\0') return;
  }
  if (invite->sip_to != nullptr)
    TakeNumber(NumberOfUrl(invite->sip_to->a_url), facts->called, &ignored);
}

}  // namespace

msg_mclass_t const* SipMessageClass() {
  static msg_mclass_t const* const mclass = sip_extend_mclass(nullptr);
  return mclass;
}

void ReadCallFacts(const sip_t* invite, SipCallFacts* facts) {
  *facts = SipCallFacts{};
  TakeCalled(invite, facts);
  facts->withheld = PrivacyAsksForId(invite->sip_privacy) || IsAnonymous(invite->sip_from);
  if (facts->withheld) return;
  for (const sip_p_asserted_identity_t* identity = sip_p_asserted_identity(invite);
       identity != nullptr; identity = identity->paid_next) {
    TakeNumber(NumberOfUrl(identity->paid_url), facts->calling, &facts->international);
    if (facts->calling[0] != '\0') return;
  }
  if (invite->sip_from != nullptr)
    TakeNumber(NumberOfUrl(invite->sip_from->a_url), facts->calling, &facts->international);
  facts->withheld = facts->calling[0] == '\0';
}

bool AnsweredElsewhere(const sip_t* cancel) {
  for (const sip_reason_t* reason = cancel->sip_reason; reason != nullptr;
       reason = reason->re_next) {
    if (su_casematch(reason->re_protocol, "SIP") && su_strmatch(reason->re_cause, "200"))
      return true;
    if (su_casematch(reason->re_protocol, "Q.850") && su_strmatch(reason->re_cause, "26"))
      return true;
  }
  return false;
}
