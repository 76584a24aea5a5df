#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>

namespace {

// The port the system gives a fresh socket bound to port 0 there; 0 when it gives none.
u16 unused_port(bool tcp, bool loopback_only) {
  int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
  socklen_t len = sizeof a;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

}  // namespace

u16 free_port_at(bool tcp, bool loopback_only) {
  // The socket is closed before the caller binds, so the system may give the same port again
  // (to this process, or while a process that was given it earlier is still ending): a port
  // goes out once per process, whichever protocol asked for it.
  static std::mutex lock;
  static std::unordered_set<u16> handed_out;
  std::lock_guard<std::mutex> hold(lock);
  u16 port = 0;
  for (int attempt = 0; attempt < 1000; attempt++) {
    port = unused_port(tcp, loopback_only);
    if (port != 0 && handed_out.insert(port).second) return port;
  }
  return port;
}
