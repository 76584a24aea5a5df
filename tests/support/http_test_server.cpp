/*
 * Serves files from a folder over HTTP on a loopback port, with per-path settings that redirect,
 * stall, slow down or omit the length of a reply. One thread accepts connections and gives each
 * its own thread, which answers a single request and closes. The mutex guards the settings, the
 * request log and the list of threads. The loops check stopping_, so the destructor can join them
 * all.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool send_text(int fd, const std::string& text) { return send_all(fd, text.data(), text.size()); }

}  // namespace

Http_Test_Server::Http_Test_Server(std::string folder) : folder_(std::move(folder)) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at 0, so the system picks one and getsockname reads it back. If a step
  // fails, no thread is started.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Http_Test_Server::~Http_Test_Server() {
  stopping_ = true;
  // The acceptor is joined first so that no connection is added after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined without the lock, because serve() takes the same mutex
    // and would otherwise never finish.
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string Http_Test_Server::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void Http_Test_Server::redirect(const std::string& path, const std::string& target) {
  std::lock_guard lock(mutex_);
  redirects_[path] = target;
}
void Http_Test_Server::stall(const std::string& path) {
  std::lock_guard lock(mutex_);
  stalls_[path] = true;
}
void Http_Test_Server::omit_length(const std::string& path) {
  std::lock_guard lock(mutex_);
  no_length_[path] = true;
}
void Http_Test_Server::drip(const std::string& path, s64 bytes, s32 pause_ms) {
  std::lock_guard lock(mutex_);
  drips_[path] = {bytes, pause_ms};
}
std::vector<std::string> Http_Test_Server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Http_Test_Server::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stopping_ even when no client connects.
    if (poll(&p, 1, 20) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      close(fd);
    });
  }
}

void Http_Test_Server::serve(int fd) {
  // The request head, read until its blank line (bounded in size and time).
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    if (stopping_ || std::chrono::steady_clock::now() > deadline) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  const size_t first_space = head.find(' ');
  const size_t second_space = head.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return;
  const std::string method = head.substr(0, first_space);
  // "GET /a.bin HTTP/1.1" gives the method "GET" and the path "/a.bin", with its leading slash,
  // which is also the form the settings are looked up by.
  const std::string path = head.substr(first_space + 1, second_space - first_space - 1);
  std::string redirect_target;
  bool stall = false;
  bool no_length = false;
  Drip drip{0, 0};
  {
    // The settings are copied under the lock and the reply is sent without it, so a slow reply
    // holds up no other connection. A later change affects only later requests.
    std::lock_guard lock(mutex_);
    requests_.push_back(method + " " + path);
    if (auto it = redirects_.find(path); it != redirects_.end()) redirect_target = it->second;
    stall = stalls_.count(path) != 0;
    no_length = no_length_.count(path) != 0;
    if (auto it = drips_.find(path); it != drips_.end()) drip = it->second;
  }
  if (!redirect_target.empty()) {
    send_text(fd, "HTTP/1.1 302 Found\r\nLocation: " + redirect_target +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // Paths name files under the folder; anything that climbs out of it is not found.
  struct stat info {};
  const std::string file = folder_ + path;
  int file_fd = -1;
  if (method == "GET" && path.find("..") == std::string::npos && stat(file.c_str(), &info) == 0 &&
      S_ISREG(info.st_mode)) {
    file_fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (file_fd < 0) {
    const std::string body = "<html><body>404 Not Found</body></html>";
    send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    return;
  }
  std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
  // Without a length the client learns the end of the body only from the closing of the
  // connection.
  if (!no_length) headers += "Content-Length: " + std::to_string(info.st_size) + "\r\n";
  headers += "Connection: close\r\n\r\n";
  if (!send_text(fd, headers)) {
    close(file_fd);
    return;
  }
  // The headers have already gone out, so the client waits for a body that does not come until the
  // server is destroyed.
  if (stall) {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    close(file_fd);
    return;
  }
  // The chunk size is also the drip size: with 4 bytes per drip a 10 byte file goes out as 4, 4
  // and 2, with the pause after each.
  std::vector<char> chunk(static_cast<size_t>(drip.bytes > 0 ? drip.bytes : 1 << 20));
  for (;;) {
    if (stopping_) break;
    const ssize_t n = read(file_fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    if (!send_all(fd, chunk.data(), static_cast<size_t>(n))) break;
    if (drip.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(drip.pause_ms));
  }
  close(file_fd);
  shutdown(fd, SHUT_WR);
}
