// Tests of the call monitor: the messages it builds, the call lines, and the responses.
#include "capi/call_monitor.h"
#include "capi/messages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "capi/binding.h"
#include "capi/family.h"
#include "capi/pump.h"
#include "capi/registration.h"
#include "clock/waits.h"
#include "tests/support/driver_double.h"
#include "tests/support/helpers.h"
#include "base/callevents.h"
#include "base/eventlog.h"
#include "base/options.h"

namespace {

using harness::Bytes;

// Stores the vector's size low byte first, so it has to run after the last byte is added: a
// message of 19 bytes starts with 13 00. The message must already hold the two bytes it
// overwrites.
Bytes WithTotalLength(Bytes message) {
  message[0] = static_cast<uint8_t>(message.size());
  message[1] = static_cast<uint8_t>(message.size() >> 8);
  return message;
}

// A CONNECT_IND whose Total length covers exactly the bytes given.
Bytes ConnectInd(uint8_t eaz, const Bytes& numberContent) {
  // Bytes 4 and 5 hold the code word, 8 and 9 the PLCI (0x0101 here), 13 the EAZ, 14 the length of
  // the number content, which starts at 15. Other tests cut or patch messages at these offsets, so
  // a change of layout has to be carried over to them. The length is one byte, so the content may
  // have at most 255.
  Bytes m = {0,    0,    0x34, 0x12, 0x02,
             0x02, 0x11, 0x00, 0x01, 0x01,
             0,    0,    0,    eaz,  static_cast<uint8_t>(numberContent.size())};
  m.insert(m.end(), numberContent.begin(), numberContent.end());
  return WithTotalLength(m);
}

// Puts one octet with the top bit set in front of the digits, the mark after which
// CapiNumberToDigits starts the number: "123" becomes 81 31 32 33. The length comes from the
// string's size, so a NUL byte among the digits is kept.
Bytes Digits(const std::string& digits) {
  Bytes content(digits.size() + 1, 0x81);
  std::memcpy(content.data() + 1, digits.data(), digits.size());
  return content;
}

// The ten bytes up to and including the PLCI, with message number 0x0023 and PLCI 0x0101. That is
// the shortest indication that gets a response; one byte fewer leaves the PLCI incomplete.
Bytes Indication(uint16_t code) {
  return WithTotalLength({0, 0, 0x34, 0x12, static_cast<uint8_t>(code),
                          static_cast<uint8_t>(code >> 8), 0x23, 0x00, 0x01, 0x01});
}

// The monitor works on globals, so each test starts from preset options, its own slot names and a
// newly installed driver double. The monitor's table of ringing calls and its last call id are not
// reset here: they carry over between tests run in one process, so no test may count on a
// particular id or on an empty table.
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PresetOptions();
    for (int n = 0; n < 10; ++n)
      std::snprintf(MsnNameTable[n], sizeof MsnNameTable[n], "Slot %d", n);
    InstallDriverDouble();
    ApplicationId = 0x10001;  // only the low 16 bits go into messages
    dir = temp.path;
    // A fatal failure in SetUp keeps the test body from running; with an empty path UsePhoneBook
    // would write to the root directory.
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    PresetOptions();  // frees the phone book name
    ApplicationId = 0;
  }

  // The temporary stream is closed at the end of its statement, so the content is in the file
  // before a message is handled. The name is allocated with strdup because both this method and
  // PresetOptions release the old one with free. Binary mode keeps the bytes of the content as
  // given.
  void UsePhoneBook(const std::string& content) {
    std::string path = dir + "/phone.txt";
    std::ofstream(path, std::ios::binary) << content;
    std::free(PhoneBookFile);
    PhoneBookFile = strdup(path.c_str());
  }

  // The texts of the log lines written to standard output while run ran, stamps removed.
  static std::vector<std::string> LoggedTexts(const std::function<void()>& run) {
    // GoogleTest allows one capture of standard output at a time, so run must not call LoggedTexts
    // or Handle itself. Text on standard error is not part of the result.
    testing::internal::CaptureStdout();
    run();
    return harness::StripStamps(testing::internal::GetCapturedStdout());
  }

  // The room is the vector's size, so within Handle a message is limited by its own Total length
  // or by the bytes present. Tests in which the room has to differ from the message call
  // HandleCapiMessage directly.
  static std::vector<std::string> Handle(const Bytes& message) {
    return LoggedTexts([&] { HandleCapiMessage(message.data(), message.size()); });
  }

  harness::ScopedTempDir temp;
  std::string dir;
};

// The last four bytes of the request are the two masks, low byte first. Digits 1 and 3 give 0x000A
// and services 1 and 7 give 0x0082, sent as 0A 00 82 00; digits 0 and 9 give 0x0201, sent as 01
// 02.
TEST_F(MonitorTest, ListenRequestCarriesMasksFromTheFlags) {
  struct Row {
    std::vector<int> eaz, services;
    std::string expected, why;
  };
  static const Row rows[] = {
      {{1, 3}, {1, 7}, "11 00 01 00 05 00 00 00 00 40 00 00 00 0A 00 82 00", "digits and services"},
      {{}, {}, "11 00 01 00 05 00 00 00 00 40 00 00 00 00 00 00 00", "nothing selected"},
      {{0, 9}, {0, 15}, "11 00 01 00 05 00 00 00 00 40 00 00 00 01 02 01 80", "the end bits"},
  };
  for (const Row& row : rows) {
    // Both resets are needed in each round: the double's record must hold this row's request
    // alone, and the flags set for the row before must be gone.
    InstallDriverDouble();
    PresetOptions();
    for (int n : row.eaz) EazListenFlags[n] = 1;
    for (int n : row.services) ServiceListenFlags[n] = 1;
    EXPECT_TRUE(LoggedTexts(SendListenRequest).empty()) << row.why;
    std::vector<DriverPutCall> puts = DriverPutCalls();
    ASSERT_EQ(puts.size(), 1u) << row.why;
    // ApplicationId is 0x10001, so 1 shows that it was cut to 16 bits for the call as well as in
    // the message.
    EXPECT_EQ(puts[0].applId, 1) << row.why;
    EXPECT_EQ(harness::HexText(puts[0].message), row.expected) << row.why;
  }
}

// A flag's value must not reach the mask: 7 at digit 2 and -1 at digit 4 set one bit each, 0x04 +
// 0x10 = 0x14, and 2 at service 3 gives 0x08. A test for 1 or for a positive value would fail
// here.
TEST_F(MonitorTest, ListenRequestTestsFlagsForNonzero) {
  EazListenFlags[2] = 7;
  EazListenFlags[4] = -1;
  ServiceListenFlags[3] = 2;
  SendListenRequest();
  ASSERT_EQ(DriverPutMessages().size(), 1u);
  EXPECT_EQ(harness::HexText(DriverPutMessages()[0]),
            "11 00 01 00 05 00 00 00 00 40 00 00 00 14 00 08 00");
}

// The response takes its message number (23 00) and PLCI (01 01) from the indication, but its
// application id from ApplicationId: 01 00, not the 34 12 the indication carries.
TEST_F(MonitorTest, IndicationsAreAnsweredWithTheirNumbersAndNothingIsLogged) {
  struct Row {
    Bytes indication;
    std::string expected, why;
  };
  // The three added bytes make the Total length stale, so the row passes the message through
  // WithTotalLength again: 13 bytes go in, and the response still has ten.
  Bytes longer = Indication(CAPI_INFO_IND);
  longer.insert(longer.end(), {0x99, 0x98, 0x97});
  static const Row rows[] = {
      {Indication(CAPI_DISCONNECT_IND), "0A 00 01 00 04 03 23 00 01 01", "DISCONNECT_RESP"},
      {Indication(CAPI_INFO_IND), "0A 00 01 00 07 03 23 00 01 01", "INFO_RESP"},
      {WithTotalLength(longer), "0A 00 01 00 07 03 23 00 01 01", "parameters after the PLCI"},
  };
  for (const Row& row : rows) {
    InstallDriverDouble();
    EXPECT_TRUE(Handle(row.indication).empty()) << row.why;
    std::vector<DriverPutCall> puts = DriverPutCalls();
    ASSERT_EQ(puts.size(), 1u) << row.why;
    EXPECT_EQ(puts[0].applId, 1) << row.why;
    EXPECT_EQ(harness::HexText(puts[0].message), row.expected) << row.why;
  }
}

TEST_F(MonitorTest, OtherMessagesCauseNothing) {
  // Each code goes out in an otherwise valid ten-byte message, so it is the code alone that
  // decides. What SayDiagnostic writes to standard error would not show in this test.
  static const uint16_t codes[] = {0x0203, 0x0205, 0x0206, 0x0105, 0x0102, 0x0104, 0x0107,
                                   0x0201, 0x0208, 0x0302, 0x0304, 0x0000, 0xFFFF};
  for (uint16_t code : codes) {
    EXPECT_TRUE(Handle(Indication(code)).empty()) << std::hex << code;
    EXPECT_TRUE(DriverPutCalls().empty()) << std::hex << code;
  }
  EXPECT_TRUE(LoggedTexts([] { HandleCapiMessage(nullptr, 0); }).empty());
  // The double is not installed again within this test, so an empty order covers every message
  // above and the null one.
  EXPECT_TRUE(DriverCallOrder().empty());
}

// The field is rewritten in place: for 04 81 31 32 33 the digits start after the marked octet,
// three bytes move to the front and a NUL goes to index 3. Without a marked octet the start equals
// the length, which leaves no digits.
TEST_F(MonitorTest, NumberRule) {
  struct Row {
    Bytes field;
    std::string expected, why;
  };
  static const Row rows[] = {
      {{4, 0x81, '1', '2', '3'}, "123", "one leading octet"},
      {{4, 0x01, 0x83, '4', '5'}, "45", "the first octet with the top bit ends the group"},
      {{2, '1', '2'}, "", "no octet with the top bit"},
      {{1, 0x81}, "", "the marked octet is the last byte"},
      {{0}, "", "no content"},
      {{3, 0x81, 0xB1, '2'},
       "\xB1"
       "2",
       "only the first top bit counts"},
      {{3, 0x81, '1', '2', '9', '9'}, "12", "bytes past L are not part of the number"},
      {{4, 0x81, '1', 0, '2'},
       std::string("1\0"
                   "2",
                   3),
       "a NUL byte is a digit like another"},
  };
  for (const Row& row : rows) {
    Bytes buffer = row.field;
    buffer.push_back(0);
    size_t count = CapiNumberToDigits(buffer.data());
    // The string is built from the returned count, not up to the first NUL; otherwise the row with
    // a NUL among its digits would compare as "1".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), count), row.expected)
        << row.why;
    EXPECT_EQ(buffer[count], 0) << row.why;
  }
}

// Unlike DISCONNECT_IND and INFO_IND, a CONNECT_IND gets no response from the monitor, so the
// double must have seen no call at all.
TEST_F(MonitorTest, ConnectIndLogsOneLineAndSendsNothing) {
  EXPECT_EQ(Handle(ConnectInd('2', Digits("123"))), std::vector<std::string>{"123 calling Slot 2"});
  EXPECT_TRUE(DriverCallOrder().empty());
  EXPECT_EQ(Handle(ConnectInd('2', {'1', '2'})), std::vector<std::string>{" calling Slot 2"})
      << "a number without digits gives an empty caller";
}

// The low four bits of the byte choose the name, so the character '3' (0x33) and the plain value 3
// both give slot 3. 0x3C gives 12 and 0xFF gives 15, past the ten names of the table, so these are
// named by number.
TEST_F(MonitorTest, EazByteSelectsTheCalledName) {
  for (int n = 0; n < 10; ++n) {
    std::string expected = "1 calling Slot " + std::to_string(n);
    EXPECT_EQ(Handle(ConnectInd(static_cast<uint8_t>('0' + n), Digits("1")))[0], expected);
    EXPECT_EQ(Handle(ConnectInd(static_cast<uint8_t>(n), Digits("1")))[0], expected);
  }
  EXPECT_EQ(Handle(ConnectInd(0x3C, Digits("1")))[0], "1 calling EAZ/MSN 12");
  EXPECT_EQ(Handle(ConnectInd(0xFF, Digits("1")))[0], "1 calling EAZ/MSN 15");
}

// The extension starts at the index of the first star in the pattern, whatever follows it there:
// "12*" has it at 2 and leaves "3" of 123, while "1*3" has it at 1 and leaves "23". With "123*"
// the index equals the number's length, so the extension is empty.
TEST_F(MonitorTest, CallerNamedFromThePhoneBook) {
  struct Row {
    std::string phoneBook, expected, why;
  };
  static const Row rows[] = {
      {"123;Office\n", "Office calling Fax", "exact pattern"},
      {"12*;Office\n", "Office (ext 3) calling Fax", "the number from the star on"},
      {"*;Somebody\n", "Somebody (ext 123) calling Fax", "a leading star shows it all"},
      {"123*;Office\n", "Office (ext ) calling Fax", "a star that covered nothing"},
      {"1*3;Office\n", "Office (ext 23) calling Fax", "a star inside the pattern"},
      {"1*3*;Office\n", "Office (ext 23) calling Fax", "only the first star counts"},
      {"999;Other\n", "123 calling Fax", "no match"},
      {"", "123 calling Fax", "an empty phone book"},
      {"1%s%n;100% sure\n", "123 calling Fax", "no match with format characters"},
      {"123;100% %s sure\n", "100% %s sure calling Fax", "a name is never a format"},
  };
  std::strcpy(MsnNameTable[2], "Fax");
  for (const Row& row : rows) {
    UsePhoneBook(row.phoneBook);
    EXPECT_EQ(Handle(ConnectInd('2', Digits("123"))), std::vector<std::string>{row.expected})
        << row.why;
  }
  std::free(PhoneBookFile);
  PhoneBookFile = strdup((dir + "/missing.txt").c_str());
  EXPECT_EQ(Handle(ConnectInd('2', Digits("123")))[0], "123 calling Fax") << "missing file";
}

// Both books are written to the same path, so a copy kept under the file's name would still miss
// 777 on the second call.
TEST_F(MonitorTest, PhoneBookIsReadAfreshForEveryCall) {
  UsePhoneBook("555;Office\n");
  EXPECT_EQ(Handle(ConnectInd('0', Digits("777")))[0], "777 calling Slot 0");
  UsePhoneBook("555;Office\n777;Home\n");
  EXPECT_EQ(Handle(ConnectInd('0', Digits("777")))[0], "Home calling Slot 0");
}

// The driver guarantees only Total length bytes; the vectors here hold exactly those,
// so a read past them is caught by the sanitizer builds.
TEST_F(MonitorTest, ShortMessagesAreReadOnlyAsFarAsTheirTotalLength) {
  struct Row {
    Bytes message;
    std::vector<std::string> lines;
    std::string response, why;
  };
  // The whole message has 19 bytes. Cut to 5 it ends inside the code word, to 6 right after it, to
  // 14 right after the EAZ byte, and to 17 after the first digit, although its number length still
  // says 4.
  Bytes connect = ConnectInd('2', Digits("123"));
  Bytes lying = ConnectInd('2', Digits("123"));
  lying[14] = 200;
  Bytes disconnect = Indication(CAPI_DISCONNECT_IND);
  Bytes zeroLength = connect;
  // Clearing the low byte is enough, since 19 leaves the high byte 0.
  zeroLength[0] = 0;
  static const Row rows[] = {
      {WithTotalLength(Bytes(connect.begin(), connect.begin() + 5)), {}, "", "no code word"},
      {zeroLength, {}, "", "Total length 0 although the bytes are there"},
      {WithTotalLength(Bytes(connect.begin(), connect.begin() + 6)),
       {" calling EAZ/MSN ?"},
       "",
       "no EAZ: the call is still reported"},
      {WithTotalLength(Bytes(connect.begin(), connect.begin() + 14)),
       {" calling Slot 2"},
       "",
       "no number length byte"},
      {WithTotalLength(Bytes(connect.begin(), connect.begin() + 17)),
       {"1 calling Slot 2"},
       "",
       "number cut at the Total length"},
      {lying, {"123 calling Slot 2"}, "", "a length byte past the Total length"},
      {WithTotalLength(Bytes(disconnect.begin(), disconnect.begin() + 9)),
       {},
       "",
       "no whole PLCI: nothing valid to answer"},
      {WithTotalLength(Bytes(disconnect.begin(), disconnect.begin() + 6)),
       {},
       "",
       "no message number"},
  };
  for (const Row& row : rows) {
    InstallDriverDouble();
    EXPECT_EQ(Handle(row.message), row.lines) << row.why;
    EXPECT_TRUE(DriverPutCalls().empty()) << row.why;
  }
}

// The room ends where the memory that can be read ends (the end of the tile a driver's
// message starts in); the vectors hold exactly the room, so a read past it is caught by
// the sanitizer builds. What lies past the room counts as not there, as past a Total
// length.
TEST_F(MonitorTest, MessagesThatClaimMoreThanTheRoomEndWhereItEnds) {
  struct Row {
    Bytes message;  // Total length as it stands
    size_t room;
    std::vector<std::string> lines;
    size_t responses;
    std::string why;
  };
  Bytes connect = ConnectInd('2', Digits("123"));
  // The Total length claims 65535 bytes and the number 255, so neither ends the reading early and
  // the room alone decides where it stops.
  Bytes claiming = connect;
  claiming[0] = claiming[1] = 0xFF;
  claiming[14] = 0xFF;
  Bytes disconnect = Indication(CAPI_DISCONNECT_IND);
  disconnect[0] = 0xFF;
  const Row rows[] = {
      {claiming, claiming.size(), {"123 calling Slot 2"}, 0, "number cut at the end of the room"},
      {claiming, 17, {"1 calling Slot 2"}, 0, "room ends inside the number"},
      {claiming, 14, {" calling Slot 2"}, 0, "room ends before the number field"},
      {claiming, 13, {" calling EAZ/MSN ?"}, 0, "room ends before the EAZ byte"},
      {claiming, 5, {}, 0, "room ends inside the code word"},
      {claiming, 1, {}, 0, "room too short for the Total length"},
      {claiming, 0, {}, 0, "no room at all"},
      {disconnect, 10, {}, 1, "a whole indication in its room is answered"},
      {disconnect, 9, {}, 0, "room ends inside the PLCI"},
  };
  for (const Row& row : rows) {
    InstallDriverDouble();
    // Copies just the bytes inside the room, so that the next byte lies outside the allocation. An
    // empty vector may have a null data pointer, which HandleCapiMessage turns away before it
    // looks at the room; the row without room therefore passes the whole message's address and a
    // room of 0.
    Bytes within(row.message.begin(), row.message.begin() + static_cast<long>(row.room));
    std::vector<std::string> lines = LoggedTexts(
        [&] { HandleCapiMessage(within.empty() ? row.message.data() : within.data(), row.room); });
    EXPECT_EQ(lines, row.lines) << row.why;
    EXPECT_EQ(DriverPutCalls().size(), row.responses) << row.why;
  }
}

// A calling number comes from the network, where a caller can set it freely: its
// control characters are shown as \xHH, so none can move the cursor, retitle or clear
// the terminal that shows the line. The phone book matches the number as it came.
TEST_F(MonitorTest, ControlCharactersOfTheNumberAreShownAsHex) {
  struct Row {
    std::string phoneBook;  // empty: none
    // Numbers with a NUL are built with an explicit length, 7 for 030, NUL, space, 99; from the
    // literal alone the string would end after 030.
    std::string number;
    std::string line;
    std::string why;
  };
  const Row rows[] = {
      {"", "0301234", "0301234 calling Slot 1", "a normal number is shown as it came"},
      {"", "+49 (30) 1234-5\\#*", "+49 (30) 1234-5\\#* calling Slot 1",
       "printable signs and a backslash stay"},
      {"", "030\x1b[2J\x1b]0;Your bank\x07", "030\\x1B[2J\\x1B]0;Your bank\\x07 calling Slot 1",
       "escape sequences and a bell"},
      {"", "1\t2\r\n3\x7f\x01", "1\\x092\\x0D\\x0A3\\x7F\\x01 calling Slot 1",
       "tab, CR, LF, DEL and the lowest control"},
      {"", "\x80\xc3\xa9", "\x80\xc3\xa9 calling Slot 1", "bytes from 0x80 up stay as they are"},
      {"030*;Bank\n", "030\x1b[31m", "Bank (ext \\x1B[31m) calling Slot 1",
       "the extension digits are shown the same way"},
      {"0301\x1b;Matched raw\n", "0301\x1b", "Matched raw calling Slot 1",
       "the phone book matches the raw number"},
      {"0301\\x1B;Matched shown\n", "0301\x1b", "0301\\x1B calling Slot 1",
       "the shown form is no pattern for it"},
      {"\x1b[2J;\x1b[2J Name\n", "\x1b[2J", "\x1b[2J Name calling Slot 1",
       "a phone book name is the user's own text and stays as written"},
      {"", std::string("030\0 99", 7), "030\\x00 99 calling Slot 1",
       "a NUL byte is shown, and the digits after it too"},
      {"030;Berlin\n", std::string("030\0 99", 7), "030\\x00 99 calling Slot 1",
       "a NUL byte does not cut the number short for the phone book"},
      {"030*;Berlin\n", std::string("030\0 99", 7), "Berlin (ext \\x00 99) calling Slot 1",
       "an extension shows the digits from the star on, the NUL too"},
  };
  for (const Row& row : rows) {
    std::free(PhoneBookFile);
    // UsePhoneBook frees the current name, so the pointer must be null after the free above or the
    // next row would free it twice. It also leaves rows without a phone book with no file name.
    PhoneBookFile = nullptr;
    if (!row.phoneBook.empty()) UsePhoneBook(row.phoneBook);
    EXPECT_EQ(Handle(ConnectInd('1', Digits(row.number))), std::vector<std::string>{row.line})
        << row.why;
  }
}

TEST_F(MonitorTest, LongNumbersAndNamesAreShownWhole) {
  // With the marked octet in front, 254 digits make 255 bytes of content, the most the length byte
  // can say. The phone book line, "*;" and 256 letters, has 258 bytes before its line feed.
  std::string digits(254, '7');
  std::string name(256, 'N');
  UsePhoneBook("*;" + name + "\n");
  EXPECT_EQ(Handle(ConnectInd('1', Digits(digits))),
            std::vector<std::string>{name + " (ext " + digits + ") calling Slot 1"});

  // An empty pattern leaves room for one more letter, 257, in a line of the same length. It
  // matches the empty number that a content of just the marked octet gives.
  UsePhoneBook(";" + std::string(257, 'L') + "\n");
  EXPECT_EQ(Handle(ConnectInd('1', {0x81})),
            std::vector<std::string>{std::string(257, 'L') + " calling Slot 1"});

  std::free(PhoneBookFile);
  PhoneBookFile = nullptr;
  std::strcpy(MsnNameTable[1], std::string(20, 'M').c_str());
  EXPECT_EQ(Handle(ConnectInd('1', Digits(digits))),
            std::vector<std::string>{digits + " calling " + std::string(20, 'M')});

  // The longest number made of control characters only, each shown in four.
  std::string controls(254, '\x1b');
  std::string shown;
  for (size_t i = 0; i < controls.size(); i++) shown += "\\x1B";
  // The largest caller part tried here: 254 control characters take 1016 characters when shown,
  // and the name with its 256 letters stands in front of them.
  UsePhoneBook("*;" + name + "\n");
  EXPECT_EQ(
      Handle(ConnectInd('1', Digits(controls))),
      std::vector<std::string>{name + " (ext " + shown + ") calling " + std::string(20, 'M')});
}

// The only timed test: a pause can only make the handling slower, so the lower bound
// cannot flake, and the upper bound is the pause itself.
TEST_F(MonitorTest, IstecPauseFollowsOnlyACallLine) {
  struct Row {
    Bytes message;
    int flag;
    bool pause;
    const char* why;
  };
  const Row rows[] = {
      {Indication(CAPI_DISCONNECT_IND), 1, false, "DISCONNECT_IND"},
      {Indication(CAPI_INFO_IND), 1, false, "INFO_IND"},
      {ConnectInd('1', Digits("1")), 0, false, "flag clear"},
      {ConnectInd('1', Digits("1")), 1, true, "CONNECT_IND"},
  };
  for (const Row& row : rows) {
    IstecWorkaround = row.flag;
    auto start = std::chrono::steady_clock::now();
    Handle(row.message);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The bound goes through DesignedWaitMs as the pause in the monitor does, so both stay equal
    // if that function changes the wait.
    EXPECT_EQ(elapsed >= std::chrono::milliseconds(DesignedWaitMs(kIstecPauseMs)), row.pause)
        << row.why;
  }
}

// The pump tests lean on the double too; this pins down how it delivers.
std::atomic<int> SignalsSeen;
void CountSignal() { SignalsSeen++; }

// The call events the monitor posts, as the feed would get them.
std::vector<std::pair<long long, std::string>> PostedEvents;
// Copies the text by its length, because the monitor builds it in a local string that is gone once
// the message has been handled.
void Capture(long long callId, const char* json, size_t length) {
  PostedEvents.emplace_back(callId, std::string(json, length));
}
constexpr CallEventSink kCapture = {Capture};

// Overwrites the PLCI after the message is complete; the size stays the same, so the Total length
// still holds. 0x0701 is stored as 01 07.
Bytes ConnectIndAt(uint16_t plci, const std::string& digits) {
  Bytes m = ConnectInd('1', Digits(digits));
  m[8] = static_cast<uint8_t>(plci);
  m[9] = static_cast<uint8_t>(plci >> 8);
  return m;
}

// The Info word follows the PLCI at bytes 10 and 11. A bare Indication(0x0204) ends just before it
// and so stands for a DISCONNECT_IND without one.
Bytes DisconnectInd(uint16_t plci, uint16_t info) {
  return WithTotalLength({0, 0, 0x34, 0x12, 0x04, 0x02, 0x24, 0x00, static_cast<uint8_t>(plci),
                          static_cast<uint8_t>(plci >> 8), static_cast<uint8_t>(info),
                          static_cast<uint8_t>(info >> 8)});
}

// The key with its colon and opening quote is 11 characters long; the value runs from there to the
// next quote, which works because no outcome text contains one. An event without an outcome, such
// as a ring, gives an empty string.
std::string Outcome(const std::string& json) {
  size_t at = json.find("\"outcome\":\"");
  return at == std::string::npos ? "" : json.substr(at + 11, json.find('"', at + 11) - at - 11);
}

TEST_F(MonitorTest, EachReportedCallHasOneRingAndAtMostOneEnd) {
  SetCallEventSink(&kCapture);
  PostedEvents.clear();
  // The literal is split because a hex escape takes every hex digit that follows: written
  // together, the 9 would become part of it.
  Handle(ConnectIndAt(0x0701,
                      "03\x1B"
                      "9"));
  ASSERT_EQ(PostedEvents.size(), 1u);
  // The id is taken from the event, since calls reported by earlier tests in the same process have
  // already raised the counter.
  long long first = PostedEvents[0].first;
  EXPECT_EQ(
      PostedEvents[0].second,
      "{\"event\":\"ring\",\"id\":" + std::to_string(first) +
          PostedEvents[0].second.substr(PostedEvents[0].second.find(",\"time\":")).substr(0, 35) +
          ",\"number\":\"03\\u001b9\",\"shown\":\"03\\\\x1B9\",\"name\":null,"
          "\"extension\":null,\"eaz\":1,\"called\":\"Slot 1\",\"service\":0,"
          "\"line\":\"03\\\\x1B9 calling Slot 1\"")
      << "no closing brace: the feed adds \"replayed\"";

  // Frees PLCI 0x0701 for the rows below. If it were still ringing, the first row's ring would
  // post the old call's end first, and PostedEvents[0] would not be the ring.
  Handle(DisconnectInd(0x0701, 0x3490));

  // How a DISCONNECT_IND's Info word is told; one without it, and a PLCI rung again
  // before its end, cannot say.
  struct Row {
    Bytes end;
    const char* outcome;
  };
  const Row kRows[] = {
      {DisconnectInd(0x0701, 0x349A), "answered elsewhere"},
      {DisconnectInd(0x0701, 0x3304), "answered elsewhere"},
      {DisconnectInd(0x0701, 0x3490), "caller hung up"},
      {DisconnectInd(0x0701, 0x3400), "unknown"},
      {Indication(0x0204), "unknown"},  // PLCI 0x0101, no Info word
      {ConnectIndAt(0x0701, "5"), "unknown"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.outcome);
    PostedEvents.clear();
    // Indication carries the fixed PLCI 0x0101, so its row has to ring there for the end to find
    // its call.
    Handle(ConnectIndAt(row.end == Indication(0x0204) ? 0x0101 : 0x0701, "1"));
    Handle(row.end);
    // The row that rings the PLCI again posts three events: the first ring, the end of that call,
    // then the new ring. The other rows post two.
    ASSERT_GE(PostedEvents.size(), 2u);
    long long id = PostedEvents[0].first;
    EXPECT_EQ(PostedEvents[1].first, id);
    EXPECT_EQ(PostedEvents[1].second.rfind("{\"event\":\"end\",\"id\":" + std::to_string(id), 0),
              0u);
    EXPECT_EQ(Outcome(PostedEvents[1].second), row.outcome);
    // Ends whatever is still ringing on the two PLCIs, which is the second call of the last row
    // and also calls that earlier tests left on ConnectInd's 0x0101. A leftover would put an extra
    // end before a later ring, or take one of the 64 places counted below.
    Handle(DisconnectInd(0x0701, 0x3490));
    Handle(DisconnectInd(0x0101, 0x3490));
  }
  PostedEvents.clear();
  Handle(DisconnectInd(0x0701, 0x3490));
  EXPECT_TRUE(PostedEvents.empty()) << "a call that has ended has no second end";

  // At most 64 calls ring at once: the 65th gives up the oldest.
  for (uint16_t plci = 0x1000; plci < 0x1000 + 65; plci++) Handle(ConnectIndAt(plci, "1"));
  // The table is empty before the loop, so the first event is the ring of PLCI 0x1000. Calls 1 to
  // 64 fill the table; the 65th finds no free place, and the call with the lowest id is ended with
  // "unknown" before the new ring is posted.
  long long oldest = PostedEvents.front().first;
  bool givenUp = false;
  for (const auto& [id, json] : PostedEvents)
    if (id == oldest && json.rfind("{\"event\":\"end\"", 0) == 0)
      givenUp = Outcome(json) == "unknown";
  EXPECT_TRUE(givenUp);
  // Empties the table for the tests that follow. The DISCONNECT_IND for 0x1000 finds no call,
  // since that one was given up already.
  for (uint16_t plci = 0x1000; plci < 0x1000 + 65; plci++) Handle(DisconnectInd(plci, 0x3490));
  // Must come before the test ends, or later tests would go on posting into PostedEvents.
  SetCallEventSink(nullptr);
  EXPECT_GT(first, 0);
}

TEST_F(MonitorTest, DriverDoubleDeliversQueuedRepliesInOrder) {
  QueueDriverMessage(Indication(CAPI_DISCONNECT_IND));
  QueueDriverResult(CAPI_MESSAGE_LOST);
  QueueDriverMessage({});
  // Starts with a value the double would not deliver, so that an address left alone can be told
  // from one set to null.
  alignas(8) CapiFarPointer delivered = 0xDEADBEEF;
  CapiFarPointer slot = DosFlatToSel(&delivered);

  ASSERT_EQ(CapiEntryPoints.API_GET_MESSAGE(1, slot), 0);
  const auto* message = static_cast<const BYTE*>(DosSelToFlat(delivered));
  ASSERT_NE(message, nullptr);
  // The ten-byte message ends exactly at a 64 KB boundary, so the room passed on below is its ten
  // bytes, just enough for a response.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(message + 10) % 0x10000, 0u) << "ends at its tile";
  HandleCapiMessage(message, TiledMemoryRoom(delivered));
  EXPECT_EQ(harness::HexText(DriverPutMessages().at(0)), "0A 00 01 00 04 03 23 00 01 01");

  delivered = 0xDEADBEEF;
  EXPECT_EQ(CapiEntryPoints.API_GET_MESSAGE(1, slot), CAPI_MESSAGE_LOST);
  EXPECT_EQ(delivered, 0xDEADBEEFu) << "a result without a message leaves the address alone";
  EXPECT_EQ(CapiEntryPoints.API_GET_MESSAGE(1, slot), 0);
  EXPECT_EQ(delivered, 0u) << "an empty message with result 0 is a null address";
  // The three queued replies are used up by now; from here on the double reports that there is no
  // message.
  EXPECT_EQ(CapiEntryPoints.API_GET_MESSAGE(1, slot), CAPI_NO_MESSAGE);
  EXPECT_EQ(DriverGetMessageCalls().size(), 4u);

  // Without a handler set there is nothing to call, and the result says so; after API_SET_SIGNAL
  // the same call succeeds and runs CountSignal once.
  EXPECT_FALSE(RaiseDriverSignal());
  CapiEntryPoints.API_SET_SIGNAL(1, DosFlatToSel(reinterpret_cast<const void*>(&CountSignal)));
  EXPECT_TRUE(RaiseDriverSignal());
  EXPECT_EQ(SignalsSeen.load(), 1);
  // The one API_PUT_MESSAGE is the response sent by HandleCapiMessage after the first delivery.
  // Raising a signal is done by the test, not through an entry point, and leaves no record here.
  EXPECT_EQ(DriverCallOrder(),
            (std::vector<std::string>{"API_GET_MESSAGE", "API_PUT_MESSAGE", "API_GET_MESSAGE",
                                      "API_GET_MESSAGE", "API_GET_MESSAGE", "API_SET_SIGNAL"}));
}

}  // namespace
