#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the updater's tests and benchmark: serves the files of
// one folder (GET only, one request per connection, "Connection: close"), and on chosen paths
// answers a redirect, stalls, leaves out the length, or drips the body slowly.
// State: its own threads; configure routes before requests arrive.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base.h"

class Http_Test_Server {
 public:
  explicit Http_Test_Server(std::string folder);
  ~Http_Test_Server();
  Http_Test_Server(const Http_Test_Server&) = delete;
  Http_Test_Server& operator=(const Http_Test_Server&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  u16 port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string base_url() const;

  // path (with its leading "/") answered 302 with Location: target (a path or an address).
  void redirect(const std::string& path, const std::string& target);
  // path answered with the headers, then nothing until the server stops.
  void stall(const std::string& path);
  // path answered without Content-Length (the end of the body is the connection's close).
  void omit_length(const std::string& path);
  // path sent in chunks of `bytes` with a pause of `pause_ms` after each.
  void drip(const std::string& path, s64 bytes, s32 pause_ms);
  // Requests seen, as "GET /path".
  std::vector<std::string> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  std::string folder_;
  int listen_fd_ = -1;
  u16 port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, bool> stalls_;
  std::map<std::string, bool> no_length_;
  struct Drip {
    s64 bytes;
    s32 pause_ms;
  };
  std::map<std::string, Drip> drips_;
  std::vector<std::string> requests_;
};
