// What the SIP stack hands the driver about a call, read into plain facts: who calls,
// whether the number is withheld, which own number was called, and how a CANCEL ends it.
#pragma once

#include <sofia-sip/sip.h>

#include <cstddef>

// Room for a number: longer ones are cut here (no number a network carries comes near).
constexpr size_t kSipMaxNumber = 128;

struct SipCallFacts {
  // The caller's number as it came (its visual separators - . ( ) dropped), without its
  // "+" when it had one; empty when withheld or when the request names none.
  char calling[kSipMaxNumber + 1];
  bool international;  // the number came as +CC...
  bool withheld;       // Privacy: id, an anonymous From, or no number at all
  // The own number that was called, likewise: from P-Called-Party-ID, else the To user.
  char called[kSipMaxNumber + 1];
};

// The message class the driver parses with: the stack's, with the extra headers
// (P-Asserted-Identity among them) known. Made once; the same for every caller.
msg_mclass_t const* SipMessageClass();

// Reads an INVITE (parsed with SipMessageClass) into facts. The calling number is the
// P-Asserted-Identity's when there is one, else the From user's; Privacy: id or an
// anonymous From withholds it even when an identity is asserted.
void ReadCallFacts(const sip_t* invite, SipCallFacts* facts);

// Whether a CANCEL says that another telephone answered: a Reason of SIP cause 200 (what
// a forking proxy sends, "Call completed elsewhere") or of Q.850 cause 26 (non-selected
// user clearing). Any other CANCEL is the caller giving up.
bool AnsweredElsewhere(const sip_t* cancel);
