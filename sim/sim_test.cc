// Tests of the simulated adapter, loaded as the program loads it and driven through its
// entry points, its control socket, its script and the ringwatch-ring tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "wire/capi_wire.h"
#include "os2/os2.h"
#include "tests/support/driver_module.h"
#include "tests/support/harness.h"

namespace {

using harness::Bytes;
using harness::ConnectUnixSocket;
using harness::FileLines;
using harness::HexText;
using harness::ParseHex;
using harness::WaitUntil;

// The module is loaded on the first call and the same entries serve each later test in the
// process. A failed load is only an EXPECT here, so the entries start zeroed and SetUp checks
// API_REGISTER for null before a test calls through them.
const CapiDriverEntries& Capi() {
  static CapiDriverEntries driver = [] {
    CapiDriverEntries entries{};
    EXPECT_EQ(harness::LoadDriverModule(CAPI_SIM_PATH, &entries), "");
    return entries;
  }();
  return driver;
}

// One diagnostic line of the simulator: stamped, named, LF-ended.
std::regex Diagnostic(const std::string& text) {
  // The text goes in as a pattern, not as a literal. Callers hand the whole captured output to
  // regex_match, so a second diagnostic makes the match fail as surely as a wrong one.
  return std::regex(std::string(harness::kStampPattern) + "  ringwatch sim: " + text + "\n");
}

// Atomic because the simulator calls CountSignal from a thread of its own while the test polls the
// count.
std::atomic<int> Signals;
void CountSignal() { Signals++; }

// Counts whole lines that are equal, not substrings, so a test can demand that an event was traced
// exactly once or twice.
int Contains(const std::vector<std::string>& lines, const std::string& line) {
  int count = 0;
  for (const std::string& each : lines) count += each == line;
  return count;
}

// One answer line from a control connection, without its LF; "" when it closed.
std::string ReadAnswer(int fd) {
  // Reading one byte at a time takes nothing past the LF, so the next call starts at the next
  // answer even when two have already arrived.
  std::string answer;
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return answer;
    answer += c;
  }
  return answer;
}

// Each test gets its own directory for the trace and the control socket, and a tiled buffer for
// delivered messages. A test registers, sends commands through the socket to make things happen on
// the line, and checks both what API_GET_MESSAGE hands out and what the trace recorded.
class SimTest : public ::testing::Test {
 protected:
  harness::ScopedTempDir temp;
  std::string dir;
  PVOID buffer = nullptr;  // the application's message buffer, 65000 bytes, tile-aligned
  uint16_t applId = 0;
  bool registered = false;
  // Opened by the first Command and then reused; -1 means none. A release ends the connection, so
  // a test that registers again closes this and sets it back to -1.
  int control = -1;
  // API_GET_MESSAGE writes the far address here and refuses a variable with too little room before
  // the end of its tile. The alignment keeps these four bytes from straddling a tile edge; that of
  // outgoing does the same for its 256 bytes.
  alignas(4) CapiFarPointer messageAddress = 0;
  alignas(256) uint8_t outgoing[256] = {};

  void SetUp() override {
    dir = temp.path;
    ASSERT_FALSE(dir.empty());
    // The environment belongs to the process and tests leave these set, so without this a script
    // or a refusal from an earlier test would act on the next one.
    for (const char* name :
         {"CAPI_SIM_MANUFACTURER", "CAPI_SIM_INSTALLED", "CAPI_SIM_REGISTER", "CAPI_SIM_SCRIPT"})
      unsetenv(name);
    setenv("CAPI_SIM_TRACE", Path("trace").c_str(), 1);
    setenv("CAPI_SIM_CONTROL", Path("control").c_str(), 1);
    ASSERT_EQ(DosAllocMem(&buffer, 65000, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE), 0u);
    Signals = 0;
    ASSERT_NE(Capi().API_REGISTER, nullptr);
  }

  // The buffer goes last: until the release the driver may still deliver into it.
  void TearDown() override {
    if (control >= 0) close(control);
    if (registered) Release();
    DosFreeMem(buffer);
  }

  std::string Path(const char* name) const { return dir + "/" + name; }
  std::vector<std::string> Trace() const { return FileLines(Path("trace")); }

  // A messageBuffer of 1 stands for the fixture's own buffer, since 0 is a real case: the driver
  // then uses its own. Even a refused registration sets registered, because its session runs on
  // until API_RELEASE(0) and would make the next API_REGISTER return 0.
  uint16_t Register(uint16_t count = 40, CapiFarPointer messageBuffer = 1) {
    if (messageBuffer == 1) messageBuffer = DosFlatToSel(buffer);
    applId = Capi().API_REGISTER(messageBuffer, count, 2, 12, 2048);
    registered = true;
    return applId;
  }

  void Release() {
    EXPECT_EQ(Capi().API_RELEASE(applId), 0);
    registered = false;
  }

  void SetSignal() {
    EXPECT_EQ(Capi().API_SET_SIGNAL(applId, DosFlatToSel(reinterpret_cast<void*>(&CountSignal))),
              0);
  }

  uint16_t Put(const Bytes& message) {
    // The message must fit the 256 bytes of outgoing; nothing here checks it.
    memcpy(outgoing, message.data(), message.size());
    return Capi().API_PUT_MESSAGE(applId, DosFlatToSel(outgoing));
  }

  // One fetch: the result, and the message's bytes (by its Total length) when it is 0.
  uint16_t Get(Bytes* message = nullptr) {
    // A value the driver would not write by chance, so that a null address found afterwards was
    // really stored by the call.
    messageAddress = 0xDEADBEEF;
    uint16_t result = Capi().API_GET_MESSAGE(applId, DosFlatToSel(&messageAddress));
    if (result == 0 && message != nullptr) {
      // The bytes are copied out because the next fetch delivers to the same place. The size is
      // the little-endian word at the start: 18 00 gives 24 bytes. A test whose raw message
      // carries no true length must call Get without a message and read the address itself.
      const uint8_t* at = static_cast<const uint8_t*>(DosSelToFlat(messageAddress));
      message->clear();
      if (at != nullptr) message->assign(at, at + (at[0] | at[1] << 8));
    }
    return result;
  }

  // The next message, waiting for it to be queued.
  Bytes Next() {
    Bytes message;
    // Each nonzero result is simply tried again, a reported loss included, so a test that cares
    // about CAPI_MESSAGE_LOST has to use Get.
    EXPECT_TRUE(WaitUntil([&] { return Get(&message) == 0; }));
    return message;
  }

  // Returns once the simulator has answered, which it does after running the line, so what the
  // command queued can be fetched without waiting. The checks are EXPECTs because an ASSERT cannot
  // be used in a function that returns a value.
  std::string Command(const std::string& line) {
    if (control < 0) control = ConnectUnixSocket(Path("control"));
    EXPECT_GE(control, 0);
    std::string sent = line + "\n";
    EXPECT_EQ(send(control, sent.data(), sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.size()));
    return ReadAnswer(control);
  }

  // LISTEN_REQ with these masks, and its LISTEN_CONF taken from the queue.
  void Listen(uint16_t eazMask, uint16_t siMask) {
    // The two masks sit low byte first at 13 and 15: eazMask 0x000A becomes 0A 00. The queue must
    // be empty when this is called, since the next message fetched has to be the LISTEN_CONF.
    Bytes request = ParseHex("11 00 01 00 05 00 00 00 00 40 00 00 00 00 00 00 00");
    request[13] = eazMask & 0xFF;
    request[14] = eazMask >> 8;
    request[15] = siMask & 0xFF;
    request[16] = siMask >> 8;
    ASSERT_EQ(Put(request), 0);
    EXPECT_EQ(HexText(Next()), "0B 00 01 00 05 01 00 00 00 00 00");
  }
};

TEST_F(SimTest, RegistrationKnobs) {
  const std::string longName(150, 'x');
  struct Row {
    const char* installed;
    const char* reg;
    const char* manufacturer;
    uint16_t expectInstalled;
    uint16_t expectApplId;
    std::string expectManufacturer;
    const char* why;
  } rows[] = {
      {nullptr, nullptr, nullptr, 1, 1, "Simulated ISDN adapter", "defaults"},
      {"0", nullptr, "Diehl DIVA", 0, 1, "Diehl DIVA", "not installed, registration works"},
      {"1", "refuse", "", 1, 0, "", "refused, empty manufacturer"},
      {nullptr, "no", longName.c_str(), 1, 1, std::string(103, 'x'), "long text is cut"},
  };
  // The driver reads these variables when it is called, not when it is loaded, so each row can
  // change them under the same module. Only the exact text "refuse" turns a registration down;
  // "no" does not.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    auto set = [](const char* name, const char* value) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    };
    set("CAPI_SIM_INSTALLED", row.installed);
    set("CAPI_SIM_REGISTER", row.reg);
    set("CAPI_SIM_MANUFACTURER", row.manufacturer);
    EXPECT_EQ(Capi().API_INSTALLED(), row.expectInstalled);
    // Six bytes longer than the driver's limit and filled with a marker. The 150-character name
    // must end as 103 characters and a NUL, leaving text[104] untouched.
    alignas(256) char text[110];
    memset(text, 0x7E, sizeof text);
    EXPECT_EQ(Capi().API_GET_MANUFACTURER(DosFlatToSel(text)), 0);
    EXPECT_EQ(std::string(text), row.expectManufacturer);
    EXPECT_EQ(text[104], 0x7E) << "wrote past the 104-byte buffer";
    EXPECT_EQ(Register(), row.expectApplId);
    if (row.expectApplId == 0) {
      // Nothing reaches a refused application; what it sends is still recorded.
      EXPECT_EQ(Get(), 0x1002);
      EXPECT_EQ(Put(ParseHex("11 00 00 00 05 00 00 00 00 40 00 00 00 02 00 02 00")), 0x1002);
      EXPECT_EQ(Command("ring 1"), "ok");
    }
    // The release below ends this connection, so the next row must make a new one.
    close(control);
    control = -1;
    Release();
  }
  std::vector<std::string> trace = Trace();
  EXPECT_EQ(Contains(trace, "register 40 2 12 2048"), 4);
  EXPECT_EQ(Contains(trace, "release 1"), 3);
  EXPECT_EQ(Contains(trace, "release 0"), 1);
  EXPECT_EQ(Contains(trace, "put 11 00 00 00 05 00 00 00 00 40 00 00 00 02 00 02 00"), 1);
  // Four registrations, four releases and the one put, which is traced before its application ID
  // is checked. The failed fetch and the ring that reached nobody add no line.
  EXPECT_EQ(trace.size(), 9u);
}

TEST_F(SimTest, ListenGatesCallsAndMasksFilterThem) {
  ASSERT_EQ(Register(), 1);
  EXPECT_EQ(Command("ring 1 eaz=1 si=1 plci=0x200 hangup=0"), "ok");
  EXPECT_EQ(Get(), CAPI_NO_MESSAGE) << "a call before the LISTEN_REQ is not reported";
  EXPECT_EQ(Command("listening 50"), "error: no LISTEN_REQ within 50 ms");
  Listen(0x000A, 0x0082);  // EAZ 1 and 3, services 1 and 7
  EXPECT_EQ(Command("listening"), "ok") << "answered at once once the LISTEN_REQ is there";
  // The line still knows this call and that it was never reported, so its end is kept quiet too. A
  // PLCI the line does not know at all is treated differently, as
  // CallerHangsUpAndResponsesAreMatched shows.
  EXPECT_EQ(Command("disconnect 0x200"), "ok");
  EXPECT_EQ(Get(), CAPI_NO_MESSAGE) << "the application never heard of that call";

  struct Row {
    const char* options;
    int eazByte;  // -1: not reported
    const char* why;
  } rows[] = {
      {"eaz=1 si=1", '1', "listened digit and service"},
      {"eaz=3 si=7", '3', "the other pair"},
      {"eaz=2 si=1", -1, "digit not listened to"},
      {"eaz=1 si=2", -1, "service not listened to"},
      {"eaz=0x33 si=7", 0x33, "a byte given as it is: its low four bits count"},
      {"eaz=0x3C si=1", -1, "digit 12 never matches"},
      {"eaz=0x31 si=17", -1, "service above 15 never matches"},
  };
  // A PLCI of its own for each row ties the info command to that row's call and not to an earlier
  // one that was reported.
  uint16_t plci = 0x300;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    char line[80];
    snprintf(line, sizeof line, "ring 55 %s plci=%u hangup=0", row.options, plci);
    ASSERT_EQ(Command(line), "ok");
    // The answer comes after the CONNECT_IND was queued, so no wait is needed.
    Bytes message;
    if (row.eazByte < 0) {
      EXPECT_EQ(Get(), CAPI_NO_MESSAGE);
      snprintf(line, sizeof line, "info %u", plci);
      EXPECT_EQ(Command(line), "ok");
      EXPECT_EQ(Get(), CAPI_NO_MESSAGE) << "an INFO_IND of a call not reported";
    } else {
      ASSERT_EQ(Get(&message), 0);
      // Guards the reads below; byte 13 is the EAZ as a character, so digit 1 arrives as 0x31.
      ASSERT_GE(message.size(), 15u);
      EXPECT_EQ(message[4] | message[5] << 8, 0x0202);
      EXPECT_EQ(message[8] | message[9] << 8, plci);
      EXPECT_EQ(message[13], row.eazByte);
    }
    plci++;
  }
  Listen(0xFFFF, 0xFFFF);  // a later LISTEN_REQ replaces the masks
  // The low four bits of 0x3C are 12. Bit 12 is set in the mask 0xFFFF, yet the call must stay
  // unreported; digit 9 with service 15 is the highest pair that still matches.
  EXPECT_EQ(Command("ring 55 eaz=0x3C hangup=0"), "ok");
  EXPECT_EQ(Get(), CAPI_NO_MESSAGE) << "mask bits 10 to 15 name no digit";
  EXPECT_EQ(Command("ring 55 eaz=0x39 si=15 hangup=0"), "ok");
  EXPECT_EQ(Get(), 0);
}

// The rows depend on their order. Bytes 6 and 7 number the indications from 1 to 6 across all
// three kinds, and a ring without plci= takes 0x0101, then 0x0102, then 0x0103; the first row's
// explicit 0x0123 uses none of these up.
TEST_F(SimTest, ConnectIndicationBytes) {
  ASSERT_EQ(Register(), 1);
  Listen(0x03FF, 0xFFFF);
  // In the first row 18 is the total of 24 bytes, 23 01 the PLCI, 07 the service and 33 the EAZ
  // '3'. The 09 counts what follows: two type bytes and the seven digits. Without type= a single
  // 81 is sent, and an empty type= sends the digits alone.
  struct Row {
    const char* command;
    const char* bytes;
  } rows[] = {
      {"ring 0301234 eaz=3 si=7 type=01,83 plci=0x0123 hangup=0",
       "18 00 01 00 02 02 01 00 23 01 00 07 00 33 09 01 83 30 33 30 31 32 33 34"},
      {"ring 123 hangup=0", "13 00 01 00 02 02 02 00 01 01 00 01 00 31 04 81 31 32 33"},
      {"ring - eaz=0 hangup=0", "10 00 01 00 02 02 03 00 02 01 00 01 00 30 01 81"},
      {"ring 9 type= hangup=0", "10 00 01 00 02 02 04 00 03 01 00 01 00 31 01 39"},
      {"info 0x0123 number=0x28 element=41,42", "0F 00 01 00 07 02 05 00 23 01 28 00 02 41 42"},
      {"disconnect 0x0123 reason=0x3490", "0C 00 01 00 04 02 06 00 23 01 90 34"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    ASSERT_EQ(Command(row.command), "ok");
    Bytes message;
    ASSERT_EQ(Get(&message), 0);
    EXPECT_EQ(HexText(message), row.bytes);
    EXPECT_EQ(messageAddress, DosFlatToSel(buffer)) << "delivered into the application's buffer";
    EXPECT_EQ(Contains(Trace(), std::string("get ") + row.bytes), 1);
  }
}

TEST_F(SimTest, CallerHangsUpAndResponsesAreMatched) {
  ASSERT_EQ(Register(), 1);
  Listen(0x0002, 0x0002);
  ASSERT_EQ(Command("ring 123 hangup=30"), "ok");
  Bytes connect = Next();
  // No command asks for this one: the hang-up timer queues it, so it has to be waited for.
  Bytes disconnect = Next();
  ASSERT_EQ(disconnect.size(), 12u);
  EXPECT_EQ(disconnect[4] | disconnect[5] << 8, 0x0204);
  EXPECT_EQ(disconnect[8] | disconnect[9] << 8, connect[8] | connect[9] << 8) << "same PLCI";

  // The response is the indication's first ten bytes, header and PLCI, with the length set to 10
  // and the high byte of the code changed from 02 to 03. Message number and PLCI stay as they
  // were, since the simulator matches on them together with the code.
  Bytes response(disconnect.begin(), disconnect.begin() + 10);
  response[0] = 10;
  response[5] = 0x03;
  EXPECT_EQ(Put(response), 0);
  // The first answer cleared the indication, so this one matches nothing. The call still returns
  // 0, and only the trace tells the two apart: two "put" lines, one "unmatched".
  EXPECT_EQ(Put(response), 0) << "a second answer to the same indication";
  std::vector<std::string> trace = Trace();
  EXPECT_EQ(Contains(trace, "put " + HexText(response)), 2);
  EXPECT_EQ(Contains(trace, "unmatched " + HexText(response)), 1);
  EXPECT_EQ(Command("disconnect 0x0101"), "ok") << "the call has ended";
  EXPECT_EQ(Get(), 0) << "a PLCI the line does not know is reported as asked";
}

TEST_F(SimTest, TheEndOfACallSaysHowItEnded) {
  ASSERT_EQ(Register(), 1);
  Listen(0x0002, 0x0002);
  struct Row {
    const char* command;
    unsigned info;
  } rows[] = {
      {"ring 123 hangup=1", 0x3490},
      {"ring 123 hangup=1 cause=caller", 0x3490},
      {"ring 123 cause=elsewhere hangup=1", 0x349A},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    ASSERT_EQ(Command(row.command), "ok");
    // Takes the CONNECT_IND out of the way; the DISCONNECT_IND behind it carries the cause in
    // bytes 10 and 11, low byte first, so 9A 34 is 0x349A.
    Next();
    Bytes disconnect = Next();
    ASSERT_EQ(disconnect.size(), 12u);
    EXPECT_EQ(disconnect[4] | disconnect[5] << 8, 0x0204);
    EXPECT_EQ(static_cast<unsigned>(disconnect[10] | disconnect[11] << 8), row.info);
  }
}

TEST_F(SimTest, FullQueueLosesMessagesAndSaysSoOnce) {
  ASSERT_EQ(Register(3), 1);
  ASSERT_EQ(Command("raw 01"), "ok");  // queued before the routine is named: no signal
  SetSignal();
  // Sends 02 to 05. With 01 already queued, 02 and 03 fill the three places and 04 and 05 are
  // dropped. Signals come for 02, for 03 and once for the loss, which makes three.
  for (int i = 0; i < 4; i++) ASSERT_EQ(Command("raw 0" + std::to_string(i + 2)), "ok");
  // Three fit; two are lost and the loss is signalled once, as one more thing to fetch.
  EXPECT_TRUE(WaitUntil([] { return Signals >= 3; }));
  // The loss is reported before the messages that were kept, and only once.
  EXPECT_EQ(Get(), CAPI_MESSAGE_LOST);
  std::string got;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(Get(), 0);
    // These messages are one byte long and hold no Total length, so the byte is read straight from
    // the delivered address.
    got += HexText({*static_cast<uint8_t*>(DosSelToFlat(messageAddress))});
  }
  EXPECT_EQ(got, "010203");
  EXPECT_EQ(Get(), CAPI_NO_MESSAGE);
  EXPECT_EQ(Signals, 3);
  std::vector<std::string> trace = Trace();
  EXPECT_EQ(Contains(trace, "lost"), 2);
  EXPECT_EQ(Contains(trace, "get 01"), 1);
}

TEST_F(SimTest, RawMessagesAreDeliveredAsTheyAre) {
  ASSERT_EQ(Register(), 1);
  ASSERT_EQ(Command("raw 05 00 01"), "ok");
  ASSERT_EQ(Get(), 0);
  EXPECT_EQ(Contains(Trace(), "get 05 00 01"), 1) << "a Total length that lies";

  std::string line = "raw";
  // Even positions hold 0A and odd ones FF, so the last byte, at 64999, must be FF. The buffer
  // holds exactly these 65000 bytes.
  for (int i = 0; i < 65000; i++) line += i % 2 ? " FF" : " 0A";
  ASSERT_EQ(Command(line), "ok");
  ASSERT_EQ(Get(), 0);
  const uint8_t* at = static_cast<const uint8_t*>(DosSelToFlat(messageAddress));
  EXPECT_EQ(at[0], 0x0A);
  EXPECT_EQ(at[64999], 0xFF);
  // The simulator runs in this process and also reports a refused command on standard error, which
  // is caught here to keep it out of the test's output.
  harness::CapturedOutput errors(2, Path("stderr"));
  EXPECT_EQ(Command(line + " 00").rfind("error: ", 0), 0u) << "65001 bytes";
}

TEST_F(SimTest, BadCommandsAreRefusedAndReported) {
  ASSERT_EQ(Register(), 1);
  struct Row {
    const char* line;
    bool good;
  } rows[] = {
      {"", true},
      {"  # comment", true},
      {"wait 0", true},
      {"ring", false},
      {"ring 1 eaz=12", false},
      {"ring 1 si=256", false},
      {"ring 1 type=GG", false},
      {"ring 1 colour=red", false},
      {"ring 1 eaz", false},
      {"ring 1 cause=nobody", false},
      {"wait soon", false},
      {"wait -1", false},
      {"listening soon", false},
      {"listening 1 2", false},
      {"bogus 1", false},
      {"disconnect", false},
      {"info 1 number=70000", false},
      {"raw", false},
      {"raw 1G", false},
      {"raw 123", false},
      {"garbage x", false},
  };
  harness::CapturedOutput errors(2, Path("stderr"));
  // Blank and comment lines must be answered too: a client waits for one answer per line and would
  // hang without it.
  for (const Row& row : rows) {
    std::string answer = Command(row.line);
    if (row.good) {
      EXPECT_EQ(answer, "ok") << row.line;
    } else {
      EXPECT_EQ(answer.rfind("error: ", 0), 0u) << row.line << " -> " << answer;
    }
  }
  EXPECT_EQ(Get(), CAPI_NO_MESSAGE) << "a refused line has no effect";
  errors.Restore();
  std::string text = errors.Text();
  // The diagnostic names the source, then the reason, then the whole line as it was sent.
  EXPECT_NE(text.find("  ringwatch sim: control: unknown command: bogus: bogus 1\n"),
            std::string::npos)
      << text;
  // One line for each of the 18 refused rows and none for the three good ones.
  EXPECT_EQ(FileLines(Path("stderr")).size(), 18u) << text;
}

TEST_F(SimTest, ScriptRunsFromRegistration) {
  std::ofstream(Path("script")) << "# two calls\n\nwait 300\nring 77 hangup=0\nfrobnicate\n"
                                   "ring 78 hangup=0";
  setenv("CAPI_SIM_SCRIPT", Path("script").c_str(), 1);
  harness::CapturedOutput errors(2, Path("stderr"));
  ASSERT_EQ(Register(), 1);
  Listen(0x0002, 0x0002);
  // Byte 15 is the single type byte, so the digits start at 16. The second digit tells 78 from 77.
  EXPECT_EQ(Next()[15 + 1], '7');
  EXPECT_EQ(Next()[15 + 2], '8') << "a last line without LF runs too";
  errors.Restore();
  EXPECT_TRUE(std::regex_match(
      errors.Text(), Diagnostic("script line 5: unknown command: frobnicate: frobnicate")))
      << errors.Text();
}

TEST_F(SimTest, AddressesThatReachNothingAreRefused) {
  alignas(4) static CapiFarPointer unused;
  CapiFarPointer nowhere = 0xFFFF0000;  // a selector no tile was given
  // Called directly so that the fixture does not count it as registered. The refusal still opens a
  // session, and without the API_RELEASE(0) the Register below would be refused as a second one.
  EXPECT_EQ(Capi().API_REGISTER(nowhere, 40, 2, 12, 2048), 0);
  ASSERT_EQ(Capi().API_RELEASE(0), 0);
  ASSERT_EQ(Register(40, 0), 1) << "no buffer: the driver uses one of its own";
  Listen(0x0002, 0x0002);
  // Listen fetched its LISTEN_CONF, so this is now an address in the driver's own buffer; the low
  // 16 bits are the offset in the tile.
  EXPECT_NE(messageAddress, 0u);
  EXPECT_EQ(messageAddress & 0xFFFF, 0u) << "its own buffer is tile-aligned";

  EXPECT_EQ(Capi().API_GET_MESSAGE(applId, 0), 0x1003);
  EXPECT_EQ(Capi().API_GET_MESSAGE(applId, nowhere), 0x1003);
  EXPECT_EQ(Capi().API_GET_MESSAGE(applId + 1, DosFlatToSel(&unused)), 0x1002);
  EXPECT_EQ(Capi().API_PUT_MESSAGE(applId, 0), 0x1003);
  EXPECT_EQ(Capi().API_PUT_MESSAGE(applId, nowhere), 0x1003);
  EXPECT_EQ(Capi().API_GET_MANUFACTURER(0), 0x1003);
  EXPECT_EQ(Capi().API_SET_SIGNAL(applId, nowhere), 0x1003);
  harness::CapturedOutput errors(2, Path("stderr"));
  EXPECT_EQ(Put(ParseHex("03 00 01 00 04 03 00 00")), 0x1003) << "shorter than a header";
  EXPECT_EQ(Put(ParseHex("FF FF 01 00 04 03 00 00")), 0x1003) << "longer than any message";
  // A message at the end of its tile whose Total length reaches past it.
  PVOID tile = nullptr;
  ASSERT_EQ(DosAllocMem(&tile, 0x10000, PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_TILE), 0u);
  // Eight bytes are left in the 0x10000-byte tile. The header fits them exactly, but its Total
  // length of 0x10 claims sixteen.
  uint8_t* tileEnd = static_cast<uint8_t*>(tile) + 0xFFF8;
  memcpy(tileEnd, ParseHex("10 00 01 00 04 03 00 00").data(), 8);
  EXPECT_EQ(Capi().API_PUT_MESSAGE(applId, DosFlatToSel(tileEnd)), 0x1003);
  DosFreeMem(tile);
  errors.Restore();
  // The length is checked before anything is traced, so the refused three-byte message must have
  // left no line.
  for (const std::string& line : Trace()) EXPECT_NE(line.rfind("put 03", 0), 0u);
}

TEST_F(SimTest, GarbageResults) {
  ASSERT_EQ(Register(), 1);
  ASSERT_EQ(Command("raw 42"), "ok");
  // Garbage results are handed out ahead of the queue and take nothing from it: the 42 queued
  // before them is still there after all three.
  ASSERT_EQ(Command("garbage 2"), "ok");
  EXPECT_EQ(Get(), 0);
  EXPECT_EQ(messageAddress, 0u) << "result 0 with a null address";
  EXPECT_EQ(Get(), 0);
  ASSERT_EQ(Command("garbage 1 result=0x4711 address=0xFFFF0000"), "ok");
  EXPECT_EQ(Get(), 0x4711);
  EXPECT_EQ(messageAddress, 0xFFFF0000u);
  EXPECT_EQ(Get(), 0) << "then the queue again";
  EXPECT_EQ(*static_cast<uint8_t*>(DosSelToFlat(messageAddress)), 0x42);
}

TEST_F(SimTest, SignalsWithNothingQueued) {
  ASSERT_EQ(Register(), 1);
  ASSERT_EQ(Command("signal"), "ok");  // no routine named yet: nothing to call
  SetSignal();
  ASSERT_EQ(Command("signal 3"), "ok");
  EXPECT_TRUE(WaitUntil([] { return Signals >= 3; }));
  EXPECT_EQ(Get(), CAPI_NO_MESSAGE) << "a signal queues nothing";
  // Still three: the signal owed before a routine was named was dropped, not kept for later.
  EXPECT_EQ(Signals, 3);
  for (const char* bad : {"signal x", "signal 1 2", "signal 1001"})
    EXPECT_EQ(Command(bad).rfind("error: ", 0), 0u) << bad;
}

TEST_F(SimTest, ControlConnectionsRunSideBySide) {
  ASSERT_EQ(Register(), 1);
  struct stat info;
  ASSERT_EQ(stat(Path("control").c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Listen(0x0002, 0x0002);

  // A connection apart from the one Command uses, since the lines of one connection run one after
  // another and this wait would hold them up.
  int waiting = ConnectUnixSocket(Path("control"));
  ASSERT_GE(waiting, 0);
  const char hold[] = "wait 600000\n";
  ASSERT_EQ(send(waiting, hold, sizeof hold - 1, MSG_NOSIGNAL), ssize_t(sizeof hold - 1));
  EXPECT_EQ(Command("ring 5 hangup=0"), "ok") << "a wait holds only its own connection";
  EXPECT_EQ(Next()[16], '5');

  // A client that sends and closes still gets its lines run, then the connection closes.
  int once = ConnectUnixSocket(Path("control"));
  const char lines[] = "wait 20\nring 6 hangup=0";
  ASSERT_EQ(send(once, lines, sizeof lines - 1, MSG_NOSIGNAL), ssize_t(sizeof lines - 1));
  // Closes only the sending side: the simulator sees the end of input and must still run the last
  // line, which has no LF, while its answers can be read here.
  shutdown(once, SHUT_WR);
  EXPECT_EQ(ReadAnswer(once), "ok");
  EXPECT_EQ(ReadAnswer(once), "ok");
  char byte;
  EXPECT_EQ(recv(once, &byte, 1, 0), 0) << "closed by the simulator";
  close(once);
  EXPECT_EQ(Next()[16], '6');

  // The release ends the waiting connection and removes the socket.
  Release();
  // The long wait is cut short by the release, so the connection closes without an answer to it.
  EXPECT_EQ(recv(waiting, &byte, 1, 0), 0);
  close(waiting);
  EXPECT_NE(access(Path("control").c_str(), F_OK), 0);
  EXPECT_EQ(Contains(Trace(), "release 1"), 1);
}

TEST_F(SimTest, StaleSocketReplacedOtherFileKept) {
  ASSERT_EQ(harness::LeaveStaleSocket(Path("control")), 0);
  ASSERT_EQ(Register(), 1);
  EXPECT_EQ(Command("wait 0"), "ok");
  close(control);
  control = -1;
  Release();

  // The release above removed the socket, so this creates a plain file at the path.
  std::ofstream(Path("control")) << "precious";
  harness::CapturedOutput errors(2, Path("stderr"));
  ASSERT_EQ(Register(), 1) << "registration works without the control socket";
  errors.Restore();
  EXPECT_TRUE(
      std::regex_match(errors.Text(), Diagnostic("control: the path exists and is no socket")))
      << errors.Text();
  EXPECT_EQ(FileLines(Path("control")), std::vector<std::string>{"precious"});
}

TEST_F(SimTest, ATraceThatIsNoPlainFileIsNotWritten) {
  std::ofstream(Path("victim")) << "precious\n";
  static const struct {
    int (*plant)(const std::string& trace, const std::string& victim);
    const char* report;
    const char* why;
  } rows[] = {
      {[](const std::string& trace, const std::string& victim) {
         return symlink(victim.c_str(), trace.c_str());
       },
       "trace: the path is a symlink; no trace", "a symlink to another file"},
      {[](const std::string& trace, const std::string&) { return mkfifo(trace.c_str(), 0600); },
       "trace: the path is no plain file; no trace", "a FIFO nobody reads"},
  };
  for (const auto& row : rows) {
    // Clears away what the previous row planted; for a symlink this removes the link and not the
    // file it points to.
    std::filesystem::remove(Path("trace"));
    ASSERT_EQ(row.plant(Path("trace"), Path("victim")), 0) << row.why;
    harness::CapturedOutput errors(2, Path("stderr"));
    ASSERT_EQ(Register(), 1) << row.why << ": registration works without the trace";
    errors.Restore();
    Release();
    EXPECT_TRUE(std::regex_match(errors.Text(), Diagnostic(row.report)))
        << row.why << ": " << errors.Text();
    // Checked after the release, so that neither the register nor the release line can have gone
    // through the link.
    EXPECT_EQ(FileLines(Path("victim")), std::vector<std::string>{"precious"}) << row.why;
  }
}

// Runs ringwatch-ring with the arguments and the text on its standard input; its exit
// status, and its standard error in errors.
int RunRingTool(const std::vector<std::string>& arguments, const std::string& input,
                std::string* errors) {
  harness::Process tool;
  std::vector<std::string> argv = {RINGWATCH_RING_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // -1 cannot be mistaken for one of the tool's own exit statuses 0, 1 and 2.
  if (!tool.Start(argv)) return -1;
  tool.Send(input);
  // The end of input is what ends the tool's loop over lines when it was given no command.
  tool.CloseInput();
  int status = tool.Wait(60000);
  *errors = tool.errors;
  return status;
}

TEST_F(SimTest, RingToolWaitsForItsCommands) {
  ASSERT_EQ(Register(), 1);
  Listen(0x0002, 0x0002);
  std::string errors;
  // The tool joins the arguments with spaces into the single line "ring 0301234 hangup=0".
  EXPECT_EQ(RunRingTool({Path("control"), "ring", "0301234", "hangup=0"}, "", &errors), 0)
      << errors;
  Bytes message;
  ASSERT_EQ(Get(&message), 0) << "queued by the time the tool ends";
  EXPECT_EQ(message[17], '3');

  harness::CapturedOutput simulatorErrors(2, Path("stderr"));
  // The exit status is the worst result of the three lines, so the refused second line gives 1
  // although the third succeeds.
  EXPECT_EQ(RunRingTool({Path("control")}, "wait 10\nring 1 eaz=x\nring 2 hangup=0\n", &errors), 1);
  // The tool drops the "error: " in front of the answer and names the input line in its place.
  EXPECT_EQ(errors, "ringwatch-ring: line 2: bad eaz: x\n");
  EXPECT_EQ(Get(), 0) << "the lines after a refused one still ran";
  EXPECT_EQ(RunRingTool({Path("nothing")}, "", &errors), 2);
}

}  // namespace
