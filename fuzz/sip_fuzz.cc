// Any bytes as a SIP message through the stack's parser and the SIP line's reading of what
// it hands over: the facts of an INVITE stay within their room and agree with themselves,
// and a CANCEL's reasons are read whatever they hold.
#include <sofia-sip/msg.h>
#include <sofia-sip/sip_header.h>

#include <cstdlib>
#include <cstring>

#include "sip/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  msg_t* msg = msg_make(SipMessageClass(), 0, data, static_cast<isize_t>(size));
  if (msg == nullptr) return 0;
  sip_t* sip = sip_object(msg);
  if (sip != nullptr && sip->sip_request != nullptr) {
    SipCallFacts facts;
    ReadCallFacts(sip, &facts);
    size_t calling = strnlen(facts.calling, sizeof facts.calling);
    size_t called = strnlen(facts.called, sizeof facts.called);
    if (calling > kSipMaxNumber || called > kSipMaxNumber) abort();
    if (facts.withheld != (calling == 0)) abort();
    if (facts.international && (facts.withheld || facts.calling[0] == '+')) abort();
    (void)AnsweredElsewhere(sip);
  }
  msg_destroy(msg);
  return 0;
}
