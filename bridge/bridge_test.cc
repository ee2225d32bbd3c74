// Tests of the bridge module as the monitor loads it, with the real libcapi20 loaded, against the
// fake remote-CAPI peer: far addresses, registration, both directions, the signals, a
// peer that goes away and comes back, and one that stalls in the middle of a frame.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/capi_app.h"
#include "tests/support/fake_peer.h"
#include "wire/capi_wire.h"
#include "os2/os2.h"

namespace {

// The entry points of the loaded module.
struct Bridge {
  ApiInstalledFn installed;
  ApiGetManufacturerFn getManufacturer;
  ApiGetSerialNumberFn getSerialNumber;
  ApiRegisterFn registerApp;
  ApiReleaseFn release;
  ApiGetMessageFn getMessage;
  ApiPutMessageFn putMessage;
  ApiSetSignalFn setSignal;
  ApiManufacturerFn manufacturer;
};

Bridge Api;
FakePeer* Peer;
std::string Home;

template <typename Fn>
void Resolve(void* module, const char* name, Fn* fn) {
  *fn = reinterpret_cast<Fn>(dlsym(module, name));
  ASSERT_NE(*fn, nullptr) << name;
}

// One peer and one libcapi20 configuration for the whole process: libcapi20 reads its
// configuration once.
struct PeerEnvironment : testing::Environment {
  harness::ScopedTempDir* dir = nullptr;
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the program does
    dir = new harness::ScopedTempDir;
    ASSERT_FALSE(dir->path.empty());
    Peer = new FakePeer;
    ASSERT_EQ(Peer->Start(), 0);
    Home = MakeCapiHome(dir->path, Peer->port);
    ASSERT_FALSE(Home.empty());
    setenv("HOME", Home.c_str(), 1);
    void* module = dlopen(BRIDGE_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    Resolve(module, "API_INSTALLED", &Api.installed);
    Resolve(module, "API_GET_MANUFACTURER", &Api.getManufacturer);
    Resolve(module, "API_GET_SERIAL_NUMBER", &Api.getSerialNumber);
    Resolve(module, "API_REGISTER", &Api.registerApp);
    Resolve(module, "API_RELEASE", &Api.release);
    Resolve(module, "API_GET_MESSAGE", &Api.getMessage);
    Resolve(module, "API_PUT_MESSAGE", &Api.putMessage);
    Resolve(module, "API_SET_SIGNAL", &Api.setSignal);
    Resolve(module, "API_MANUFACTURER", &Api.manufacturer);
  }
  void TearDown() override {
    delete Peer;
    delete dir;
  }
};
testing::Environment* const kPeerEnvironment =
    testing::AddGlobalTestEnvironment(new PeerEnvironment);

// Tile-aligned memory that far addresses reach: the message buffer, the variable
// API_GET_MESSAGE fills in, and the outgoing messages.
using harness::TileMemory;

std::atomic<int> Signals{0};
void CountSignal() { Signals++; }

// A registration with the peer, as the monitor makes it.
struct Registration {
  TileMemory buffer{65000};
  TileMemory variable{4};
  TileMemory outgoing{256};
  uint16_t applId = 0;

  uint16_t Register() {
    if (Api.installed() == 0) return 0;
    applId = Api.registerApp(buffer.Far(), 40, 2, 12, 2048);
    return applId;
  }
  ~Registration() {
    if (applId != 0) Api.release(applId);
  }
  uint16_t Put(const Bytes& message11) {
    memcpy(outgoing.flat, message11.data(), message11.size());
    return Api.putMessage(applId, outgoing.Far());
  }
  // The next message for the application, waiting at most timeoutMs; empty when none.
  Bytes Fetch(int timeoutMs = 10000) {
    if (!harness::WaitUntil([&] { return Api.getMessage(applId, variable.Far()) == 0; }, timeoutMs))
      return {};
    CapiFarPointer address;
    memcpy(&address, variable.flat, 4);
    const uint8_t* message = static_cast<const uint8_t*>(DosSelToFlat(address));
    if (message == nullptr) return {};
    return Bytes(message, message + ReadCapiWord(message, 0));
  }
  // A LISTEN_REQ for every EAZ digit but 9 and SI 1 and 7, and its confirmation.
  void Listen() {
    ASSERT_EQ(Put({0x11, 0, static_cast<uint8_t>(applId), 0, 5, 0, 0, 0, 0, 0x40, 0, 0, 0, 0xFF,
                   0x01, 0x82, 0x00}),
              0);
    Bytes request;
    ASSERT_TRUE(Peer->Take(kListenReq20, &request));
    ASSERT_EQ(Fetch().size(), 11u);
  }
};

Bytes Response11(uint8_t command, uint16_t applId, const Bytes& indication) {
  return {10,
          0,
          static_cast<uint8_t>(applId),
          static_cast<uint8_t>(applId >> 8),
          command,
          3,
          indication[6],
          indication[7],
          indication[8],
          indication[9]};
}

TEST(BridgeTest, StackIsInstalledAndNamesItsManufacturer) {
  TileMemory text(104);
  EXPECT_NE(Api.installed(), 0);
  // The texts come from the connection made in the background.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    memset(text.flat, 'x', 104);
  } while (Api.getManufacturer(text.Far()) != 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_STREQ(reinterpret_cast<char*>(text.flat), "AVM Berlin");
  EXPECT_EQ(Api.getSerialNumber(text.Far()), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text.flat), "1234567");
  EXPECT_NE(Api.manufacturer(0, text.Far()), 0) << "no manufacturer functions";
}

TEST(BridgeTest, BadFarAddressesAreRefusedNotFollowed) {
  TileMemory buffer(65536);
  const CapiFarPointer unknownSelector = 0xFFF00000;
  EXPECT_EQ(Api.registerApp(0, 40, 2, 12, 2048), 0) << "null message buffer";
  EXPECT_EQ(Api.registerApp(unknownSelector, 40, 2, 12, 2048), 0);
  EXPECT_EQ(Api.registerApp(buffer.Far(0xFFF0), 40, 2, 12, 2048), 0)
      << "a buffer that ends 16 bytes later, at the end of its tile";
  EXPECT_NE(Api.getManufacturer(0), 0);
  EXPECT_NE(Api.getManufacturer(buffer.Far(0xFFF0)), 0) << "104 bytes do not fit";

  Registration app;
  ASSERT_NE(app.Register(), 0);
  EXPECT_NE(Api.getMessage(app.applId, 0), 0);
  EXPECT_NE(Api.getMessage(app.applId, unknownSelector), 0);
  EXPECT_NE(Api.getMessage(app.applId, buffer.Far(0xFFFE)), 0) << "4 bytes do not fit";
  EXPECT_NE(Api.putMessage(app.applId, 0), 0);
  EXPECT_NE(Api.setSignal(app.applId, 0), 0);
  EXPECT_EQ(Api.getMessage(static_cast<uint16_t>(app.applId + 1), app.variable.Far()), 0x1002);
  EXPECT_EQ(Api.registerApp(app.buffer.Far(), 40, 2, 12, 2048), 0) << "one registration at a time";

  // A Total length past the end of the tile, or past the longest 1.1 message.
  memcpy(buffer.flat + 0xFFF8, "\x20\x00\x01\x00\x04\x03\x00\x00", 8);
  EXPECT_NE(Api.putMessage(app.applId, buffer.Far(0xFFF8)), 0);
  Bytes tooLong = {0xB5, 0, 1, 0, 5, 0, 0, 0};
  tooLong.resize(181);
  EXPECT_NE(app.Put(tooLong), 0);
  EXPECT_EQ(Peer->Count(kListenReq20), 0u) << "nothing of it reached the stack";
}

TEST(BridgeTest, CallsTravelBothWaysByteForByte) {
  Registration app;
  ASSERT_NE(app.Register(), 0);
  // The application's ApplID is the bridge's own; the stack's (s) is libcapi20's.
  uint8_t a = static_cast<uint8_t>(app.applId);

  // The monitor's LISTEN_REQ: EAZ digits 1 and 3, SI 1 and 7, message number 0. It is
  // kept until the stack is registered with, then sent.
  ASSERT_EQ(app.Put({0x11, 0, a, 0, 5, 0, 0, 0, 0, 0x40, 0, 0, 0, 0x0A, 0, 0x82, 0}), 0);
  Bytes request;
  ASSERT_TRUE(Peer->Take(kListenReq20, &request));
  uint8_t s = request[2];
  EXPECT_NE(s, 0);
  EXPECT_EQ(harness::HexText(request),
            harness::HexText({0x1A, 0, s, 0,    5,    0x80, 0,    0, 1, 0, 0, 0, 0x40,
                              0,    0, 0, 0xFF, 0x03, 0xFF, 0x1F, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(harness::HexText(app.Fetch()), harness::HexText({11, 0, a, 0, 5, 1, 0, 0, 0, 0, 0}));

  // A call for MSN ...3 (speech): up with the bridge's PLCI and the calling struct.
  ASSERT_EQ(Peer->Send(ConnectInd20(0x33, 0x0101, 1, "5553", Calling("4567"))), 0);
  Bytes connect = app.Fetch();
  ASSERT_EQ(connect.size(), 21u);
  EXPECT_EQ(harness::HexText(connect),
            harness::HexText({0x15, 0, a,   0, 2,    2,    0x33, 0,   connect[8], connect[9], 0,
                              1,    0, '3', 6, 0x01, 0x80, '4',  '5', '6',        '7'}));

  // INFO_IND up as CAPI 1.1 INFO (0x07) and its INFO_RESP down as CAPI 2.0 INFO (0x08).
  ASSERT_EQ(Peer->Send(InfoInd20(0x34, 0x0101, 0x0028, {0x41})), 0);
  Bytes info = app.Fetch();
  EXPECT_EQ(harness::HexText(info), harness::HexText({14, 0, a, 0, 7, 2, 0x34, 0, connect[8],
                                                      connect[9], 0x28, 0, 1, 0x41}));
  ASSERT_EQ(app.Put(Response11(7, app.applId, info)), 0);
  Bytes infoResp;
  ASSERT_TRUE(Peer->Take(kInfoResp20, &infoResp));
  EXPECT_EQ(harness::HexText(infoResp),
            harness::HexText({12, 0, s, 0, 8, 0x83, 0x34, 0, 1, 1, 0, 0}));

  // A fax call is not listened to (SI 2), nor a call for MSN ...5: neither reaches the
  // application, and the bridge answers their DISCONNECT_IND itself.
  ASSERT_EQ(Peer->Send(ConnectInd20(0x40, 0x0201, 17, "5553", Calling("111"))), 0);
  ASSERT_EQ(Peer->Send(ConnectInd20(0x41, 0x0301, 1, "5555", Calling("222"))), 0);
  ASSERT_EQ(Peer->Send(DisconnectInd20(0x42, 0x0201, 0x3490)), 0);
  ASSERT_EQ(Peer->Send(DisconnectInd20(0x43, 0x0301, 0x3490)), 0);
  EXPECT_TRUE(app.Fetch(1000).empty()) << "the fetch that reads them passes nothing up";
  Bytes own;
  ASSERT_TRUE(Peer->Take(kDisconnectResp20, &own));
  EXPECT_EQ(harness::HexText(own), harness::HexText({12, 0, s, 0, 4, 0x83, 0x42, 0, 1, 2, 0, 0}));
  ASSERT_TRUE(Peer->Take(kDisconnectResp20, &own));
  EXPECT_EQ(harness::HexText(own), harness::HexText({12, 0, s, 0, 4, 0x83, 0x43, 0, 1, 3, 0, 0}));

  // The watched call ends: DISCONNECT_IND up, DISCONNECT_RESP down with the stack's PLCI.
  ASSERT_EQ(Peer->Send(DisconnectInd20(0x35, 0x0101, 0x3304)), 0);
  Bytes disconnect = app.Fetch();
  EXPECT_EQ(harness::HexText(disconnect),
            harness::HexText({12, 0, a, 0, 4, 2, 0x35, 0, connect[8], connect[9], 4, 0x33}));
  ASSERT_EQ(app.Put(Response11(4, app.applId, disconnect)), 0);
  Bytes disconnectResp;
  ASSERT_TRUE(Peer->Take(kDisconnectResp20, &disconnectResp));
  EXPECT_EQ(harness::HexText(disconnectResp),
            harness::HexText({12, 0, s, 0, 4, 0x83, 0x35, 0, 1, 1, 0, 0}));

  // A CONNECT_RESP is refused by the bridge; the stack never sees one.
  EXPECT_NE(app.Put({11, 0, a, 0, 2, 3, 0x33, 0, connect[8], connect[9], 0}), 0);
  EXPECT_TRUE(app.Fetch(200).empty()) << "nothing else was passed up";
  EXPECT_EQ(Peer->Count(kConnectResp20), 0u);
}

TEST(BridgeTest, SignalsWhileThePeerIsThereAndReconnectsWhenItComesBack) {
  Registration app;
  ASSERT_NE(app.Register(), 0);
  app.Listen();
  ASSERT_EQ(Api.setSignal(app.applId, DosFlatToSel(reinterpret_cast<const void*>(CountSignal))), 0);

  int before = Signals.load();
  ASSERT_EQ(Peer->Send(ConnectInd20(1, 0x0101, 1, "1", Calling("99"))), 0);
  harness::WaitUntil([&] { return Signals.load() != before; }, 10000);
  EXPECT_GT(Signals.load(), before) << "a message that arrives is signalled";
  EXPECT_EQ(app.Fetch().size(), 19u);

  // The server goes away: a message sent just before is still delivered, then "no
  // message" at once (nothing blocks), no signals, and nothing is sent.
  ASSERT_EQ(Peer->Send(DisconnectInd20(2, 0x0101, 0)), 0);
  int port = Peer->port;
  Peer->Stop();
  EXPECT_EQ(app.Fetch().size(), 12u);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; i++)
    EXPECT_EQ(Api.getMessage(app.applId, app.variable.Far()), CAPI_NO_MESSAGE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  int settled = Signals.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Signals.load(), settled) << "no signal while the link is gone";
  EXPECT_NE(app.Put(Response11(4, app.applId, {12, 0, 1, 0, 4, 2, 2, 0, 1, 0})), 0)
      << "nothing is sent to a closed link";

  // The server is back: the bridge registers again and sends the LISTEN_REQ again, and
  // calls are delivered, under the same ApplID of the application.
  ASSERT_EQ(Peer->Start(port), 0);
  Bytes request;
  ASSERT_TRUE(Peer->Take(kListenReq20, &request, 60000)) << "the LISTEN_REQ again";
  EXPECT_EQ(request[16], 0xFF) << "every CIP, as before";
  ASSERT_EQ(Peer->Send(ConnectInd20(3, 0x0201, 1, "5551", Calling("77"))), 0);
  Bytes connect = app.Fetch();
  ASSERT_EQ(connect.size(), 19u) << "the LISTEN_CONF of a request sent again stays in the bridge";
  EXPECT_EQ(connect[2], app.applId);
  EXPECT_EQ(harness::HexText(Bytes(connect.begin() + 15, connect.end())),
            harness::HexText({0x01, 0x80, '7', '7'}));

  // A new registration after the release works again.
  ASSERT_EQ(Api.release(app.applId), 0);
  app.applId = 0;
  Registration again;
  ASSERT_NE(again.Register(), 0);
  again.Listen();
}

// A peer that stops in the middle of a frame holds up nothing: the frame is not read,
// fetches answer at once, and a release ends the connection without waiting for it.
TEST(BridgeTest, APeerThatStallsInTheMiddleOfAFrameHoldsUpNothing) {
  Registration app;
  ASSERT_NE(app.Register(), 0);
  app.Listen();
  ASSERT_EQ(Api.setSignal(app.applId, DosFlatToSel(reinterpret_cast<const void*>(CountSignal))), 0);
  Bytes frame = Peer->Frame(ConnectInd20(1, 0x0101, 1, "1", Calling("99")));
  int before = Signals.load();
  ASSERT_EQ(Peer->SendRaw(Bytes(frame.begin(), frame.begin() + 9)), 0);
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(Api.getMessage(app.applId, app.variable.Far()), CAPI_NO_MESSAGE);
  EXPECT_EQ(Signals.load(), before) << "half a frame is no message";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Api.release(app.applId), 0);
  app.applId = 0;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
