// The anchor of the follower's MQTT rate: the least a libmosquitto program does to
// publish lines. Connects, prints "connected" once the broker has taken the connection,
// publishes each line of standard input as one message at QoS 1, not retained, with 20
// in flight at once (as the follower), and ends once the broker has acknowledged every
// one. Exits with 1 when the broker cannot be reached or a publish is refused.
//   mqtt_publisher HOST PORT TOPIC
#include <mosquitto.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Written by libmosquitto's thread in its callbacks, waited for by main.
std::mutex Lock;
std::condition_variable Changed;
int ConnectResult = -1;
int Acknowledged = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mqtt_publisher HOST PORT TOPIC\n");
    return 2;
  }
  mosquitto_lib_init();
  mosquitto* client = mosquitto_new(nullptr, true, nullptr);
  if (client == nullptr) return 1;
  mosquitto_connect_callback_set(client, [](mosquitto*, void*, int rc) {
    std::lock_guard<std::mutex> hold(Lock);
    ConnectResult = rc;
    Changed.notify_all();
  });
  mosquitto_publish_callback_set(client, [](mosquitto*, void*, int) {
    std::lock_guard<std::mutex> hold(Lock);
    Acknowledged++;
    Changed.notify_all();
  });
  mosquitto_max_inflight_messages_set(client, 20);
  if (mosquitto_connect(client, argv[1], std::atoi(argv[2]), 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS)
    return 1;
  {
    std::unique_lock<std::mutex> hold(Lock);
    if (!Changed.wait_for(hold, std::chrono::seconds(30), [] { return ConnectResult >= 0; }) ||
        ConnectResult != 0)
      return 1;
  }
  std::printf("connected\n");
  std::fflush(stdout);
  int sent = 0;
  char* line = nullptr;
  size_t room = 0;
  for (ssize_t length; (length = getline(&line, &room, stdin)) > 0; sent++) {
    if (line[length - 1] == '\n') length--;
    if (mosquitto_publish(client, nullptr, argv[3], static_cast<int>(length), line, 1, false) !=
        MOSQ_ERR_SUCCESS)
      return 1;
  }
  std::free(line);
  {
    std::unique_lock<std::mutex> hold(Lock);
    if (!Changed.wait_for(hold, std::chrono::seconds(300), [&] { return Acknowledged >= sent; }))
      return 1;
  }
  mosquitto_disconnect(client);
  mosquitto_loop_stop(client, false);
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  return 0;
}
