// Tests of the CAPI registration: what the driver is asked and told, the console lines of
// a failed registration, and the release.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "capi/binding.h"
#include "capi/family.h"
#include "capi/pump.h"
#include "capi/registration.h"
#include "tests/support/driver_double.h"
#include "tests/support/helpers.h"

namespace {

// Counts the pump threads that have fetched a message and that have ended since. The
// driver double's hook runs on the fetching thread, so a thread-local object made there
// lives exactly as long as the pump thread.
std::atomic<int> PumpsSeen;
std::atomic<int> PumpsEnded;
struct PumpThreadWatch {
  PumpThreadWatch() { PumpsSeen++; }
  ~PumpThreadWatch() { PumpsEnded++; }
};
void WatchFetchingThread(size_t) { static thread_local PumpThreadWatch watch; }

// RegisterWithCapi starts a real pump thread. Each test releases it and raises the
// driver's signal until the pump has woken, fetched, seen the stop and ended, so no
// pump is left behind for the next test.
class RegistrationTest : public testing::Test {
 protected:
  void SetUp() override {
    PumpsSeen = 0;
    PumpsEnded = 0;
    ApplicationId = 0;
    CapiVendor = Unrecognised;
    PumpStopRequested = 0;
  }
  void Register(const DriverDoubleKnobs& knobs) {
    InstallDriverDouble(knobs);
    SetDriverGetMessageHook(WatchFetchingThread);
    testing::internal::CaptureStdout();
    RegisterWithCapi();
    output = testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    ReleaseCapi();
    EXPECT_TRUE(harness::WaitUntil(
        [] {
          RaiseDriverSignal();
          return PumpsSeen.load() == 1 && PumpsEnded.load() == 1;
        },
        60000))
        << "the pump did not end after the stop request and a signal";
  }
  std::string output;
};

// The console lines of output, each without its 25-character stamp, blank and CR LF.
TEST_F(RegistrationTest, DiehlRegistersWithItsBlockCountAndStartsThePump) {
  DriverDoubleKnobs knobs;
  // All 104 bytes filled and no NUL: the text is still read inside the buffer.
  knobs.manufacturer = "dIEHL" + std::string(99, 'x');
  knobs.registerResult = 0x1234;
  Register(knobs);

  EXPECT_EQ(CapiVendor.load(), Diehl);
  EXPECT_EQ(ApplicationId.load(), 0x1234u);
  std::vector<CapiFarPointer> manufacturer = DriverManufacturerCalls();
  ASSERT_EQ(manufacturer.size(), 1u);
  EXPECT_LE((manufacturer[0] & 0xFFFF) + 104u, 0x10000u) << "the buffer must not cross a tile";

  std::vector<DriverRegisterCall> registers = DriverRegisterCalls();
  ASSERT_EQ(registers.size(), 1u);
  ASSERT_NE(MessageBuffer, nullptr);
  EXPECT_EQ(registers[0].messageBuffer, DosFlatToSel(MessageBuffer));
  EXPECT_EQ(registers[0].messageBuffer & 0xFFFF, 0u) << "the buffer starts on a tile";
  EXPECT_EQ(registers[0].messageCount, 40);
  EXPECT_EQ(registers[0].level3Count, 2);
  EXPECT_EQ(registers[0].dataBlockCount, 27);
  EXPECT_EQ(registers[0].dataBlockLength, 2048);

  // The pump names the signal routine during the one-second pause, before the
  // LISTEN_REQ goes out.
  std::vector<std::string> order = DriverCallOrder();
  EXPECT_EQ(order, (std::vector<std::string>{"API_INSTALLED", "API_GET_MANUFACTURER",
                                             "API_REGISTER", "API_SET_SIGNAL", "API_PUT_MESSAGE"}));
  std::vector<DriverApplIdCall> setSignals = DriverSetSignalCalls();
  ASSERT_EQ(setSignals.size(), 1u);
  EXPECT_EQ(setSignals[0].applId, 0x1234);
  EXPECT_EQ(setSignals[0].address, DosFlatToSel(reinterpret_cast<const void*>(&SIGNALROUTINE)));
  EXPECT_EQ(harness::StripStamps(output),
            (std::vector<std::string>{"ISDN-Interface started for Diehl !"}));

  // The driver calls the routine back through the far address; the pump wakes and
  // fetches once for the one post.
  ASSERT_TRUE(RaiseDriverSignal());
  EXPECT_TRUE(harness::WaitUntil([] { return DriverGetMessageCalls().size() == 1; }));
}

TEST_F(RegistrationTest, NotInstalledAndRefusedStillRunsEveryStep) {
  // A message buffer from before is kept, not allocated again.
  static void* const earlierBuffer = std::aligned_alloc(0x10000, 0x10000);
  MessageBuffer = earlierBuffer;
  DriverDoubleKnobs knobs;
  knobs.installedResult = 0;
  knobs.registerResult = 0;
  knobs.manufacturer = "Diehl";
  Register(knobs);

  EXPECT_TRUE(DriverManufacturerCalls().empty()) << "an absent CAPI is not asked";
  EXPECT_EQ(CapiVendor.load(), Unrecognised);
  EXPECT_EQ(ApplicationId.load(), 0u);
  std::vector<DriverRegisterCall> registers = DriverRegisterCalls();
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].dataBlockCount, 12);
  EXPECT_EQ(MessageBuffer, earlierBuffer);
  EXPECT_EQ(registers[0].messageBuffer, DosFlatToSel(earlierBuffer));
  EXPECT_EQ(
      harness::StripStamps(output),
      (std::vector<std::string>{"ERROR : CAPI not Installed !", "ERROR : CAPI not registered !",
                                "ISDN-Interface started for Unkown !"}));
  // The pump and the LISTEN_REQ still go ahead, with ApplID 0.
  std::vector<DriverApplIdCall> setSignals = DriverSetSignalCalls();
  ASSERT_EQ(setSignals.size(), 1u);
  EXPECT_EQ(setSignals[0].applId, 0);
  std::vector<DriverPutCall> puts = DriverPutCalls();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].applId, 0);
}

// API_RELEASE that notes whether the stop had been requested by the time it was called.
ApiReleaseFn RecordingRelease;
int StopRequestedAtRelease = -1;
uint16_t NoteStopAndRelease(uint16_t applId) {
  StopRequestedAtRelease = PumpStopRequested.load();
  return RecordingRelease(applId);
}

TEST(ReleaseCapi, RequestsTheStopBeforeReleasing) {
  InstallDriverDouble();
  RecordingRelease = CapiEntryPoints.API_RELEASE;
  CapiEntryPoints.API_RELEASE = NoteStopAndRelease;
  ApplicationId = 0x4321;
  PumpStopRequested = 0;
  ReleaseCapi();
  EXPECT_EQ(StopRequestedAtRelease, 1);
  std::vector<DriverApplIdCall> releases = DriverReleaseCalls();
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].applId, 0x4321);
  EXPECT_EQ(ApplicationId.load(), 0x4321u) << "the ApplID is left as it was";

  // Without a registration only the stop is requested.
  InstallDriverDouble();
  ApplicationId = 0;
  PumpStopRequested = 0;
  ReleaseCapi();
  EXPECT_EQ(PumpStopRequested.load(), 1);
  EXPECT_TRUE(DriverCallOrder().empty());
  PumpStopRequested = 0;
}

}  // namespace
