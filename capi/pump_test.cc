// Tests of the message pump: the start line, the loop per adapter family, and how
// many messages each receive loop fetches for a given run of signals and results.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/options.h"
#include "capi/binding.h"
#include "capi/family.h"
#include "capi/pump.h"
#include "capi/registration.h"
#include "clock/waits.h"
#include "wire/capi_wire.h"
#include "tests/support/driver_double.h"
#include "tests/support/helpers.h"

namespace {

const std::vector<uint8_t> kNull;  // result 0 with a null message address

// Fetches made by the thread that runs a loop; the driver double's hook runs on the
// calling thread, so each loop thread counts only its own.
thread_local int FetchesOnThisThread = 0;

// A driver double and a fresh MessageSignal per test. The loops under test run on
// threads of the test, which joins them before it looks at the results.
class PumpTest : public testing::Test {
 protected:
  void SetUp() override {
    InstallDriverDouble();
    ASSERT_EQ(DosCreateEventSem(nullptr, &MessageSignal, 0, 0), NO_ERROR);
    ApplicationId = 3;
    CapiVendor = Unrecognised;
    PumpStopRequested = 0;
  }
  void TearDown() override {
    if (capturing) TakeOutput();
    DosCloseEventSem(MessageSignal);
    MessageSignal = NULLHANDLE;
    PumpStopRequested = 0;
  }
  void CaptureOutput() {
    testing::internal::CaptureStdout();
    capturing = true;
  }
  std::string TakeOutput() {
    capturing = false;
    return testing::internal::GetCapturedStdout();
  }
  static void Post(int times) {
    for (int i = 0; i < times; i++) DosPostEventSem(MessageSignal);
  }
  static void DropPosts() {
    ULONG count = 0;
    DosResetEventSem(MessageSignal, &count);
  }
  // Asks the loop to stop from within the fetch numbered stopAt; the loop still ends
  // its run and tests the flag only afterwards.
  static void StopAtFetch(size_t stopAt) {
    SetDriverGetMessageHook([stopAt](size_t calls) {
      FetchesOnThisThread++;
      if (calls == stopAt) PumpStopRequested = 1;
    });
  }
  static void Queue(const std::vector<uint16_t>& results) {
    for (uint16_t result : results) QueueDriverResult(result, kNull);
  }
  // Runs loop on a thread of its own and returns how many fetches it made.
  static int RunLoop(void (*loop)()) {
    int fetches = -1;
    std::thread runner([&] {
      loop();
      fetches = FetchesOnThisThread;
    });
    runner.join();
    return fetches;
  }
  bool capturing = false;
};

double MonotonicSeconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

// API_SET_SIGNAL as a driver that already holds messages: it names the routine to the
// double and then calls it three times, before the pump starts its first wait.
ApiSetSignalFn RecordingSetSignal;
uint16_t SetSignalAndRaiseThree(uint16_t applId, CapiFarPointer routine) {
  uint16_t result = RecordingSetSignal(applId, routine);
  for (int i = 0; i < 3; i++) RaiseDriverSignal();
  return result;
}

TEST_F(PumpTest, EachAdapterFamilyGetsItsLineAndLoop) {
  // Three signals come in at API_SET_SIGNAL and the driver answers "a message", then
  // "none": the counted loop fetches three times, the draining loop twice (up to the
  // first nonzero result), the polling loop once before it sees the stop.
  struct Row {
    CapiVendorKind vendor;
    const char* line;
    bool setsSignal;
    int fetches;
    const char* why;
  } rows[] = {
      {Diehl, "ISDN-Interface started for Diehl !\r\n", true, 3, "counted"},
      {Teles, "ISDN-Interface started for Teles !\r\n", true, 2, "draining"},
      {HighSoft, "ISDN-Interface started for NCP !\r\n", true, 2, "High Soft shows NCP"},
      {Unrecognised, "ISDN-Interface started for Unkown !\r\n", true, 2, "draining, as spelt"},
      {Ncp, "ISDN-Interface started for NCP_ACTIVE !\r\n", false, 1, "polling, no signal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    InstallDriverDouble();
    RecordingSetSignal = CapiEntryPoints.API_SET_SIGNAL;
    CapiEntryPoints.API_SET_SIGNAL = SetSignalAndRaiseThree;
    CapiVendor = row.vendor;
    PumpStopRequested = 0;
    // Posts from before the pump started are dropped by its first reset.
    Post(5);
    Queue({0, CAPI_NO_MESSAGE});
    StopAtFetch(1);
    CaptureOutput();
    EXPECT_EQ(RunLoop([] { MessagePump(0); }), row.fetches);
    std::string output = TakeOutput();

    // The one line of the pump, after the 25-character stamp and a blank.
    EXPECT_EQ(output.substr(output.size() < 26 ? 0 : 26), row.line) << output;
    std::vector<DriverApplIdCall> setSignals = DriverSetSignalCalls();
    ASSERT_EQ(setSignals.size(), row.setsSignal ? 1u : 0u);
    if (row.setsSignal) {
      EXPECT_EQ(setSignals[0].applId, 3);
      EXPECT_EQ(setSignals[0].address, DosFlatToSel(reinterpret_cast<const void*>(&SIGNALROUTINE)));
    }
    for (const DriverApplIdCall& get : DriverGetMessageCalls()) {
      EXPECT_EQ(get.applId, 3);
      EXPECT_LE((get.address & 0xFFFF) + 4u, 0x10000u) << "the address variable fits its tile";
    }
    DropPosts();
  }
}

TEST_F(PumpTest, CountedReceiveFetchesExactlyThePostCount) {
  // Three posts, five results waiting: a lost message and an empty answer in between
  // do not cut the run short, and the last two results stay with the driver.
  Post(3);
  Queue({CAPI_MESSAGE_LOST, CAPI_NO_MESSAGE, 0, 0, 0});
  StopAtFetch(1);
  CaptureOutput();
  EXPECT_EQ(RunLoop(CountedReceive), 3);
  std::string output = TakeOutput();
  EXPECT_EQ(DriverRepliesLeft(), 2u);
  EXPECT_EQ(harness::Count(output, "<Message lost>\r\n"), 1u) << output;
}

TEST_F(PumpTest, DrainingReceiveFetchesUpToTheFirstNonzeroResult) {
  struct Row {
    std::vector<uint16_t> results;
    int fetches;
    size_t lostLines;
    const char* why;
  } rows[] = {
      {{0, 0, 0, CAPI_NO_MESSAGE, 0}, 4, 0, "drains the queue, one more fetch finds it empty"},
      {{0, CAPI_MESSAGE_LOST, 0, 0}, 2, 1, "a lost message ends the run after its line"},
      {{0x2001, 0}, 1, 0, "any other result counts as no message, without a line"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    InstallDriverDouble();
    PumpStopRequested = 0;
    Post(1);
    Queue(row.results);
    StopAtFetch(1);
    CaptureOutput();
    EXPECT_EQ(RunLoop(DrainingReceive), row.fetches);
    std::string output = TakeOutput();
    EXPECT_EQ(harness::Count(output, "<Message lost>\r\n"), row.lostLines) << output;
    EXPECT_EQ(DriverRepliesLeft(), row.results.size() - static_cast<size_t>(row.fetches));
  }
}

TEST_F(PumpTest, FetchedMessagesGoToTheCallMonitor) {
  // An INFO_IND (message number 0x23, PLCI 0x101) is read through the address the
  // driver stored and answered with an INFO_RESP; a null address is handed on as null,
  // which the call monitor passes over.
  QueueDriverMessage({0x0A, 0x00, 0x03, 0x00, 0x07, 0x02, 0x23, 0x00, 0x01, 0x01});
  QueueDriverResult(0, kNull);
  CaptureOutput();
  EXPECT_EQ(FetchCapiMessage(), 0);
  EXPECT_EQ(FetchCapiMessage(), 0);
  EXPECT_EQ(FetchCapiMessage(), CAPI_NO_MESSAGE);
  std::vector<std::vector<uint8_t>> puts = DriverPutMessages();
  ASSERT_EQ(puts.size(), 1u) << "only the INFO_IND is answered";
  EXPECT_EQ(puts[0],
            (std::vector<uint8_t>{0x0A, 0x00, 0x03, 0x00, 0x07, 0x03, 0x23, 0x00, 0x01, 0x01}));
  EXPECT_EQ(TakeOutput(), "") << "a fetch logs only a lost message";
}

TEST_F(PumpTest, MessageThatClaimsMoreThanItsTileIsReadToTheTileEnd) {
  // The double puts a message at the very end of its tile: this CONNECT_IND says it is
  // 65535 bytes long and its number 255, but its tile ends after the digits 123.
  PresetOptions();
  QueueDriverMessage({0xFF, 0xFF, 0x03, 0x00, 0x02, 0x02, 0x01, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00,
                      '1', 0xFF, 0x81, '1', '2', '3'});
  CaptureOutput();
  EXPECT_EQ(FetchCapiMessage(), 0);
  std::string output = TakeOutput();
  EXPECT_EQ(harness::Count(output, "  123 calling EAZ/MSN 1\r\n"), 1u) << output;
}

// The two tests below wait out the pump's time-out, shortened by the tests' wait scale.

TEST_F(PumpTest, TimeOutWithoutASignal) {
  // Both signalling loops wait out the time-out with nothing posted and a stop already
  // requested: the counted loop, whose count is still 0, fetches nothing; the draining
  // loop fetches once anyway; only then do they see the stop.
  SetDriverGetMessageHook([](size_t) { FetchesOnThisThread++; });
  PumpStopRequested = 1;
  double start = MonotonicSeconds();
  int counted = -1;
  int draining = -1;
  std::thread countedRunner([&] {
    CountedReceive();
    counted = FetchesOnThisThread;
  });
  std::thread drainingRunner([&] {
    DrainingReceive();
    draining = FetchesOnThisThread;
  });
  countedRunner.join();
  drainingRunner.join();
  EXPECT_EQ(counted, 0);
  EXPECT_EQ(draining, 1);
  EXPECT_GE(MonotonicSeconds() - start, DesignedWaitMs(kPumpSignalWaitMs) / 1000.0 - 0.01)
      << "the loops must wait the full time-out";
}

TEST_F(PumpTest, CountedReceiveRepeatsTheLastCountAfterATimeOut) {
  // A signal counts three posts; the following pass times out and fetches three times
  // again. The stop, asked for in the first fetch of that pass, ends the loop after it.
  Post(3);
  StopAtFetch(4);
  EXPECT_EQ(RunLoop(CountedReceive), 6);
}

TEST_F(PumpTest, StopWaitsForTheMessageInHandUpToItsTimeOut) {
  // Nothing in hand: it returns at once (a lost look would hold it the whole minute).
  AwaitMessageInHand(60000);
  // A fetch held inside the driver until the test lets it go.
  HEV inFetch = NULLHANDLE;
  HEV letGo = NULLHANDLE;
  ASSERT_EQ(DosCreateEventSem(nullptr, &inFetch, 0, 0), NO_ERROR);
  ASSERT_EQ(DosCreateEventSem(nullptr, &letGo, 0, 0), NO_ERROR);
  SetDriverGetMessageHook([&](size_t) {
    DosPostEventSem(inFetch);
    DosWaitEventSem(letGo, SEM_INDEFINITE_WAIT);
  });
  for (bool letItEnd : {false, true}) {
    ULONG posts = 0;
    DosResetEventSem(inFetch, &posts);
    DosResetEventSem(letGo, &posts);
    PumpStopRequested = 0;
    std::thread pump([] { FetchCapiMessage(); });
    DosWaitEventSem(inFetch, SEM_INDEFINITE_WAIT);
    PumpStopRequested = 1;
    std::thread release;
    if (letItEnd) release = std::thread([&] { DosPostEventSem(letGo); });
    AwaitMessageInHand(letItEnd ? 60000 : 20);
    EXPECT_EQ(PumpHandlingMessage.load(), letItEnd ? 0 : 1)
        << (letItEnd ? "woken by the end of the fetch" : "a fetch that never ends: the time-out");
    if (release.joinable()) release.join();
    DosPostEventSem(letGo);
    pump.join();
  }
  DosCloseEventSem(inFetch);
  DosCloseEventSem(letGo);
}

}  // namespace
