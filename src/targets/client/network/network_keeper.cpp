// The network keeper (see network_keeper.h).
#include "targets/client/network/network_keeper.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/socket/socket.h"
#include "targets/client/network/client_network.h"

namespace {

struct Keeper {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread thread;
  bool lent = false;
  bool stopping = false;
  // A program that ends without the network's shutdown still ends the thread.
  ~Keeper() { network_keeper_stop(); }
};
Keeper keeper;

// The host is touched only with the lock held and while it is lent; the waits release the lock,
// so taking back never waits longer than one service.
void keep() {
  std::unique_lock lock(keeper.mutex);
  while (!keeper.stopping) {
    if (!keeper.lent) {
      keeper.wake.wait(lock);
      continue;
    }
    if (client_session.client_host) socket_host_service_transport(client_session.client_host);
    keeper.wake.wait_for(lock, std::chrono::milliseconds(NETWORK_KEEPER_INTERVAL_MS));
  }
}

}  // namespace

void network_keeper_lend() {
  {
    std::lock_guard lock(keeper.mutex);
    if (!keeper.thread.joinable()) {
      keeper.stopping = false;
      keeper.thread = std::thread(keep);
    }
    keeper.lent = true;
  }
  keeper.wake.notify_one();
}

void network_keeper_take_back() {
  std::lock_guard lock(keeper.mutex);
  keeper.lent = false;
}

void network_keeper_stop() {
  {
    std::lock_guard lock(keeper.mutex);
    keeper.stopping = true;
    keeper.lent = false;
  }
  keeper.wake.notify_one();
  if (keeper.thread.joinable()) keeper.thread.join();
}
