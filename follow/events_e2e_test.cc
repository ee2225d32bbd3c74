// The follower on the event feed: programs for missed calls, the MQTT messages of a ring
// and an end, the status that follows the monitor, and Home Assistant's discovery,
// against the real monitor with the simulated adapter and a real mosquitto.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/broker.h"
#include "tests/support/harness.h"

using harness::Process;

namespace {

struct EventsRun : harness::MonitorRun {
  std::vector<std::string> Env() const { return {"XDG_RUNTIME_DIR=" + dir.path}; }
  std::vector<std::string> Args() const {
    return {"-PB:" + dir.File("book"), "-LE:1", "-LS:1", "-EI:1:Front calling desk",
            "-PN:\\PIPE\\RINGWATCH"};
  }
  bool Start() {
    dir.Write("book", "0301*;Anna\n");
    return MonitorRun::Start(Args(), "", Env()) && monitor.WaitForOutput("ISDN-Interface started");
  }
  bool StartFollower(Process& follower, std::vector<std::string> args) {
    args.insert(args.begin(), {harness::Program("ringwatch-follow"), "\\PIPE\\RINGWATCH"});
    return follower.Start(args, Env());
  }
};

// The RINGWATCH_* variables a run of the test's program saw, one file per run.
std::vector<std::set<std::string>> Runs(const std::string& dir) {
  std::vector<std::set<std::string>> runs;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    if (entry.path().filename().string().rfind("env.", 0) != 0) continue;
    std::vector<std::string> lines = harness::FileLines(entry.path().string());
    runs.emplace_back(lines.begin(), lines.end());
  }
  return runs;
}

bool Has(const std::set<std::string>& run, const std::string& variable) {
  return run.count(variable) == 1;
}

TEST(FollowerEvents, MissedCallsRunTheirProgramOnceWithEveryField) {
  EventsRun run;
  ASSERT_TRUE(run.Start());
  // Before the follower: one call over, one still ringing (its end comes live).
  ASSERT_TRUE(
      run.Ring("listening\nring 0301111 hangup=0 plci=0x4FF\ndisconnect 0x4FF reason=0x3490\n"
               "ring 0301222 hangup=0 plci=0x500\n"));
  ASSERT_TRUE(run.WaitForLine("Anna (ext 222) calling Front calling desk"));

  std::string out = run.dir.File("out");
  std::filesystem::create_directory(out);
  std::string program = run.dir.Write("missed.sh",
                                      "#!/bin/sh\n"
                                      "env | grep '^RINGWATCH_' > \"$0.tmp.$$\"\n"
                                      "mv \"$0.tmp.$$\" \"" +
                                          out + "/env.$$\"\n");
  chmod(program.c_str(), 0755);
  Process follower;
  ASSERT_TRUE(run.StartFollower(follower, {"--missed", program}));
  ASSERT_TRUE(follower.WaitForErrors("following \\PIPE\\RINGWATCH"));

  ASSERT_TRUE(
      run.Ring("ring 0555 hangup=1 cause=elsewhere\nring 0301239 hangup=1\n"
               "disconnect 0x500 reason=0x3490\n"));
  ASSERT_TRUE(harness::WaitUntil([&] {
    follower.Pump(10);
    return Runs(out).size() >= 2;
  }));
  ASSERT_TRUE(follower.WaitForOutput("  Anna (ext 239) calling Front calling desk\n"));
  follower.Drain(200);
  std::vector<std::set<std::string>> runs = Runs(out);
  ASSERT_EQ(runs.size(), 2u) << "the call answered elsewhere runs nothing";
  for (const std::set<std::string>& variables : runs) {
    bool replayed = Has(variables, "RINGWATCH_NUMBER=0301222");
    EXPECT_TRUE(replayed || Has(variables, "RINGWATCH_NUMBER=0301239"));
    std::string extension = replayed ? "222" : "239";
    EXPECT_TRUE(Has(variables, "RINGWATCH_EVENT=end"));
    EXPECT_TRUE(Has(variables, std::string("RINGWATCH_ID=") + (replayed ? "2" : "4")));
    EXPECT_TRUE(Has(variables, "RINGWATCH_CALLER=Anna (ext " + extension + ")"))
        << "the split keeps \" calling \" in the called name";
    EXPECT_TRUE(Has(variables, "RINGWATCH_CALLED=Front calling desk"));
    EXPECT_TRUE(Has(variables, "RINGWATCH_NAME=Anna"));
    EXPECT_TRUE(Has(variables, "RINGWATCH_EXTENSION=" + extension));
    EXPECT_TRUE(Has(variables, "RINGWATCH_EAZ=1"));
    EXPECT_TRUE(Has(variables, "RINGWATCH_SERVICE=1"));
    EXPECT_TRUE(Has(variables, "RINGWATCH_OUTCOME=caller hung up"));
    EXPECT_EQ(std::count_if(variables.begin(), variables.end(),
                            [](const std::string& v) {
                              return v.rfind("RINGWATCH_RANG_MS=", 0) == 0 && v.size() > 18;
                            }),
              1);
  }
  // Only the live rings are shown; the replayed ones were shown when they came.
  EXPECT_EQ(Process::Count(follower.output, "\n"), 2u) << follower.output;
  EXPECT_EQ(follower.output.find("0301111"), std::string::npos);
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
  EXPECT_EQ(run.Quit(), 0);
}

#ifdef RINGWATCH_FOLLOW_MQTT

using harness::Broker;
using harness::Payloads;
using harness::Retained;
using harness::WaitForPayloads;

const char kPrefix[] = "ringwatch/RINGWATCH";
const char kDiscovery[] = "homeassistant/device/ringwatch_RINGWATCH/config";

std::string Topic(const char* level) { return std::string(kPrefix) + "/" + level; }

// The discovery message as key paths with their values (JSON, one per line), read by
// Python's json module, so that the test holds it against Home Assistant's keys and not
// against our own writer.
const char kFlatten[] = R"(
import json, sys
def walk(path, value):
    if isinstance(value, dict):
        for key, item in value.items():
            walk(path + [key], item)
    else:
        print('.'.join(path) + '=' + json.dumps(value))
walk([], json.loads(sys.stdin.read()))
)";

std::set<std::string> Flatten(const std::string& json) {
  Process python;
  if (!python.Start({"/usr/bin/env", "python3", "-c", kFlatten})) return {};
  python.Send(json);
  python.CloseInput();
  if (python.Wait(30000) != 0) return {"not JSON: " + python.errors};
  std::set<std::string> paths;
  for (size_t at = 0; at < python.output.size();) {
    size_t end = python.output.find('\n', at);
    paths.insert(python.output.substr(at, end - at));
    at = end + 1;
  }
  return paths;
}

TEST(FollowerEvents, MqttMessagesStatusAndHomeAssistantDiscovery) {
  SKIP_WITHOUT_BROKER();
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Process all;
  ASSERT_TRUE(broker.Subscribe(all, "#"));
  EventsRun run;
  Process follower;
  ASSERT_TRUE(run.StartFollower(follower, {"--quiet", "--mqtt", broker.Address()}));
  ASSERT_TRUE(WaitForPayloads(all, Topic("status"), 1));
  EXPECT_EQ(Payloads(all.output, Topic("status"))[0], "offline") << "no monitor yet";

  // The discovery message holds what Home Assistant requires, with its own key names.
  ASSERT_TRUE(WaitForPayloads(all, kDiscovery, 1));
  std::set<std::string> paths = Flatten(Payloads(all.output, kDiscovery)[0]);
  const std::string call = "components.ringwatch_RINGWATCH_call.";
  const std::string last = "components.ringwatch_RINGWATCH_last_caller.";
  const char* const kRequired[] = {
      "device.identifiers",  // a list: flattened as a whole
      "device.name",
      "origin.name",
      "availability_topic",
  };
  struct Row {
    std::string path;
    std::string value;
  };
  const Row kValues[] = {
      {"device.identifiers", "[\"ringwatch_RINGWATCH\"]"},
      {"availability_topic", "\"ringwatch/RINGWATCH/status\""},
      {"payload_available", "\"online\""},
      {"payload_not_available", "\"offline\""},
      {call + "platform", "\"event\""},
      {call + "unique_id", "\"ringwatch_RINGWATCH_call\""},
      {call + "state_topic", "\"ringwatch/RINGWATCH/event\""},
      {call + "event_types", "[\"ring\", \"missed\", \"answered elsewhere\"]"},
      {last + "platform", "\"sensor\""},
      {last + "unique_id", "\"ringwatch_RINGWATCH_last_caller\""},
      {last + "state_topic", "\"ringwatch/RINGWATCH/last_caller\""},
      {last + "json_attributes_topic", "\"ringwatch/RINGWATCH/last_caller/attributes\""},
  };
  auto valueOf = [&](const std::string& path) {
    for (const std::string& entry : paths)
      if (entry.rfind(path + "=", 0) == 0) return entry.substr(path.size() + 1);
    return std::string("(missing)");
  };
  for (const char* path : kRequired) EXPECT_NE(valueOf(path), "(missing)") << path;
  for (const Row& row : kValues) EXPECT_EQ(valueOf(row.path), row.value) << row.path;
  // Home Assistant refuses a root key that is not a shared one.
  const std::set<std::string> kRootKeys = {"device",
                                           "origin",
                                           "components",
                                           "availability_topic",
                                           "payload_available",
                                           "payload_not_available",
                                           "qos"};
  for (const std::string& entry : paths) {
    std::string root = entry.substr(0, entry.find_first_of(".="));
    EXPECT_EQ(kRootKeys.count(root), 1u) << entry;
  }

  // Sent again when Home Assistant comes back.
  Process birth;
  std::vector<std::string> pub = {harness::kMosquittoPub};
  for (const std::string& a : broker.Client({"-t", "homeassistant/status", "-m", "online"}))
    pub.push_back(a);
  ASSERT_TRUE(birth.Start(pub));
  birth.Wait(30000);
  ASSERT_TRUE(WaitForPayloads(all, kDiscovery, 2));

  // Online only while a live monitor is followed.
  ASSERT_TRUE(run.Start());
  ASSERT_TRUE(WaitForPayloads(all, Topic("status"), 2));
  EXPECT_EQ(Payloads(all.output, Topic("status"))[1], "online");

  ASSERT_TRUE(run.Ring("listening\nring 0301239 hangup=1 cause=elsewhere\nring 0777 hangup=1\n"));
  ASSERT_TRUE(WaitForPayloads(all, Topic("end"), 2)) << all.output;
  std::vector<std::string> rings = Payloads(all.output, Topic("ring"));
  std::vector<std::string> ends = Payloads(all.output, Topic("end"));
  ASSERT_EQ(rings.size(), 2u);
  EXPECT_EQ(harness::JsonField(rings[0], "caller"), "\"Anna (ext 239)\"");
  EXPECT_EQ(harness::JsonField(rings[0], "called"), "\"Front calling desk\"");
  EXPECT_EQ(harness::JsonField(rings[0], "number"), "\"0301239\"");
  EXPECT_EQ(harness::JsonField(rings[0], "name"), "\"Anna\"");
  // Each end names its call; the calls may end in either order.
  std::set<std::string> outcomes, types;
  for (const std::string& end : ends)
    outcomes.insert(harness::JsonField(end, "number") + " " + harness::JsonField(end, "outcome"));
  EXPECT_EQ(outcomes, (std::set<std::string>{"\"0301239\" \"answered elsewhere\"",
                                             "\"0777\" \"caller hung up\""}));
  for (const std::string& event : Payloads(all.output, Topic("event")))
    types.insert(harness::JsonField(event, "number") + " " +
                 harness::JsonField(event, "event_type"));
  EXPECT_EQ(types,
            (std::set<std::string>{"\"0301239\" \"ring\"", "\"0777\" \"ring\"",
                                   "\"0301239\" \"answered elsewhere\"", "\"0777\" \"missed\""}));
  EXPECT_EQ(Retained(broker, Topic("last_caller")), "0777\n");
  // The attributes of the last call, with how it ended: one message per event.
  ASSERT_TRUE(WaitForPayloads(all, Topic("last_caller/attributes"), 4));
  EXPECT_NE(Payloads(all.output, Topic("last_caller/attributes"))[3].find("\"outcome\":"),
            std::string::npos);
  EXPECT_NE(Retained(broker, Topic("last_caller/attributes")).find("\"outcome\":"),
            std::string::npos);

  // A withheld number without a phone book name is said in words: an empty retained
  // message would delete the sensor's state.
  ASSERT_TRUE(run.Ring("ring - hangup=0\n"));
  ASSERT_TRUE(WaitForPayloads(all, Topic("last_caller"), 3));
  EXPECT_EQ(Payloads(all.output, Topic("last_caller"))[2], "withheld");

  // The monitor goes: offline, while the follower waits for it.
  EXPECT_EQ(run.Quit(), 0);
  ASSERT_TRUE(WaitForPayloads(all, Topic("status"), 3));
  EXPECT_EQ(Payloads(all.output, Topic("status"))[2], "offline");
  EXPECT_EQ(Retained(broker, Topic("status")), "offline\n");
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);

  // --remove-discovery empties the retained message, and ends.
  Process remover;
  ASSERT_TRUE(run.StartFollower(remover, {"--mqtt", broker.Address(), "--remove-discovery"}));
  EXPECT_EQ(remover.Wait(30000), 0) << remover.errors;
  ASSERT_TRUE(WaitForPayloads(all, kDiscovery, 3)) << all.output << remover.errors;
  std::string removed = Payloads(all.output, kDiscovery)[2];
  EXPECT_TRUE(removed.empty() || removed == "(null)") << removed;
}

TEST(FollowerEvents, WithoutDiscoveryOnlyTheRingAndTheEnd) {
  SKIP_WITHOUT_BROKER();
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Process all;
  ASSERT_TRUE(broker.Subscribe(all, "#"));
  EventsRun run;
  ASSERT_TRUE(run.Start());
  Process follower;
  ASSERT_TRUE(
      run.StartFollower(follower, {"--quiet", "--mqtt", broker.Address(), "--no-discovery"}));
  ASSERT_TRUE(follower.WaitForErrors("mqtt connected"));
  ASSERT_TRUE(run.Ring("listening\nring 0301239 hangup=1\n"));
  ASSERT_TRUE(WaitForPayloads(all, Topic("end"), 1));
  // One client's messages arrive in order: anything sent before the end is here.
  EXPECT_EQ(Payloads(all.output, Topic("ring")).size(), 1u);
  for (const std::string& topic : {Topic("event"), Topic("last_caller"), std::string(kDiscovery)})
    EXPECT_TRUE(Payloads(all.output, topic).empty()) << topic;
  kill(follower.pid, SIGTERM);
  EXPECT_EQ(follower.Wait(), 0);
  EXPECT_EQ(run.Quit(), 0);
}

#endif  // RINGWATCH_FOLLOW_MQTT

}  // namespace
