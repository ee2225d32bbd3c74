// Reading calls out of requests as the stack parses them: the forms of numbers, privacy
// and CANCEL reasons that the SIPp runs of agent_test.cc do not send.
#include "sip/message.h"

#include <gtest/gtest.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip_header.h>

#include <string>

namespace {

// An INVITE to 1001 with the given header lines, parsed with the driver's message class.
struct Parsed {
  msg_t* msg = nullptr;
  // Points into msg and owns nothing, so it is good only while this object lives. It stays null
  // when no message could be made, which is why the tests assert on it before reading facts.
  sip_t* sip = nullptr;
  // Each header line passed in must bring its own \r\n, because Content-Length follows directly.
  // The method goes into both the request line and CSeq, which have to agree. Empty headers give a
  // request with neither From nor To.
  explicit Parsed(const std::string& headers, const char* method = "INVITE") {
    std::string text = std::string(method) +
                       " sip:1001@127.0.0.1:5070 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
                       "Call-ID: a@b\r\nCSeq: 1 " +
                       method + "\r\n" + headers + "Content-Length: 0\r\n\r\n";
    msg = msg_make(SipMessageClass(), 0, text.data(), static_cast<isize_t>(text.size()));
    sip = msg != nullptr ? sip_object(msg) : nullptr;
  }
  ~Parsed() { msg_destroy(msg); }
};

// Puts the four fields into one string so that a row checks them together. A false flag leaves no
// word: "calling= withheld called=1001" means an empty number, withheld set and international not
// set.
std::string FactsText(const SipCallFacts& facts) {
  return std::string("calling=") + facts.calling + (facts.international ? " international" : "") +
         (facts.withheld ? " withheld" : "") + " called=" + facts.called;
}

const char kTo[] = "To: <sip:1001@127.0.0.1>\r\n";

// In the second row +49301234;isub=12 must come out as 49301234 with international set: the plus
// turns into the flag, and the parameter behind the semicolon is dropped.
TEST(SipMessage, ReadsTheNumbersOfAnInvite) {
  struct Case {
    std::string headers;
    const char* facts;
  } const kCases[] = {
      {"From: <sip:0301234@pbx>;tag=1\r\n" + std::string(kTo), "calling=0301234 called=1001"},
      {"From: <sip:+49301234;isub=12@pbx>;tag=1\r\n" + std::string(kTo),
       "calling=49301234 international called=1001"},
      {"From: <sip:alice@pbx>;tag=1\r\n" + std::string(kTo), "calling=alice called=1001"},
      {"From: <sip:(030)-12.34@pbx>;tag=1\r\n" + std::string(kTo), "calling=0301234 called=1001"},
      // A lone "+" is no number: shown as it came.
      {"From: <sip:+@pbx>;tag=1\r\n" + std::string(kTo), "calling=+ called=1001"},
      {"From: <sip:pbx>;tag=1\r\n" + std::string(kTo), "calling= withheld called=1001"},
      {"From: <sip:anonymous@pbx>;tag=1\r\n" + std::string(kTo), "calling= withheld called=1001"},
      // An identity without a number gives way to the next one.
      {"From: <sip:0301234@pbx>;tag=1\r\n" + std::string(kTo) +
           "P-Asserted-Identity: <sip:pbx.example>, <tel:+4930555>\r\n",
       "calling=4930555 international called=1001"},
      {"From: <sip:0301234@pbx>;tag=1\r\n" + std::string(kTo) + "Privacy: header;id\r\n",
       "calling= withheld called=1001"},
      {"From: <sip:0301234@pbx>;tag=1\r\n" + std::string(kTo) + "Privacy: none\r\n",
       "calling=0301234 called=1001"},
      {"From: <sip:0301234@pbx>;tag=1\r\nTo: <sip:+49-30-555123@pbx>\r\n",
       "calling=0301234 called=4930555123"},
      {"From: <sip:0301234@pbx>;tag=1\r\n" + std::string(kTo) +
           "P-Called-Party-ID: sip:5559874@pbx\r\n",
       "calling=0301234 called=5559874"},
      // A P-Called-Party-ID that cannot be read leaves the To user.
      {"From: <sip:0301234@pbx>;tag=1\r\n" + std::string(kTo) + "P-Called-Party-ID: <<>\r\n",
       "calling=0301234 called=1001"},
      {"", "calling= withheld called="},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.headers);
    Parsed parsed(c.headers);
    ASSERT_NE(parsed.sip, nullptr);
    // Nothing is set here, so ReadCallFacts has to fill both flags and terminate both strings
    // itself, even for the last row, whose request has no From or To.
    SipCallFacts facts;
    ReadCallFacts(parsed.sip, &facts);
    EXPECT_EQ(FactsText(facts), c.facts);
  }
}

// 300 digits meet room for 128: the first 128 must remain, and the 129th byte of each array holds
// the terminating zero. From and To are both that long, so both fields are tried.
TEST(SipMessage, ALongNumberIsCutToItsRoom) {
  std::string digits(300, '7');
  Parsed parsed("From: <sip:" + digits + "@pbx>;tag=1\r\nTo: <sip:" + digits + "@pbx>\r\n");
  ASSERT_NE(parsed.sip, nullptr);
  SipCallFacts facts;
  ReadCallFacts(parsed.sip, &facts);
  EXPECT_EQ(std::string(facts.calling), digits.substr(0, kSipMaxNumber));
  EXPECT_EQ(std::string(facts.called), digits.substr(0, kSipMaxNumber));
}

// The fourth row puts Q.850 cause 16 before SIP cause 200 and must still be true, so looking at
// the first reason alone would not do. The row with 487 shows that the protocol SIP is not enough
// without the right cause.
TEST(SipMessage, TellsACallAnsweredElsewhereFromACallerWhoGaveUp) {
  struct Case {
    const char* reason;
    bool elsewhere;
  } const kCases[] = {
      {"Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n", true},
      {"Reason: Q.850;cause=26\r\n", true},
      {"Reason: Q.850;cause=16;text=\"Normal call clearing\"\r\n", false},
      {"Reason: Q.850;cause=16, SIP;cause=200\r\n", true},
      {"Reason: SIP;cause=487\r\n", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    Parsed parsed(std::string("From: <sip:1@pbx>;tag=1\r\n") + kTo + c.reason, "CANCEL");
    ASSERT_NE(parsed.sip, nullptr);
    EXPECT_EQ(AnsweredElsewhere(parsed.sip), c.elsewhere);
  }
}

}  // namespace
