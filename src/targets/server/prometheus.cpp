// The endpoint's sockets and requests. State: main thread only.
#include "targets/server/prometheus.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "engine/log/log.h"
#include "engine/timing.h"

// Serves the metrics page over HTTP with non-blocking sockets, a small step per frame. After a
// successful start, each update accepts waiting connections and then moves every client one step:
// reading until the request can be judged, or sending what is left of its answer. An empty
// response string marks a client that is still reading, so filling it is what switches the client
// to sending. The step functions return false when a connection is finished or has failed, and the
// update loop then closes and erases it.
s32 prometheus_listener = -1;
u16 prometheus_port = 0;
std::vector<Prometheus_Client> prometheus_clients;
u64 prometheus_scrapes = 0;
u64 prometheus_errors = 0;

namespace {

bool make_non_blocking(s32 socket) {
  // The current flags are read first so that O_NONBLOCK is added to them; setting it alone would
  // drop the others.
  int flags = fcntl(socket, F_GETFL, 0);
  return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// An empty host listens on every IPv4 address; otherwise on that literal address only.
bool listen_on(s32 socket, std::string_view host, u16 port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // inet_pton needs a terminated string, which a view does not promise. For text that is no dotted
  // address it returns 0 without setting errno, so EINVAL is set to give the caller's log line a
  // cause.
  if (!host.empty() && inet_pton(AF_INET, std::string(host).c_str(), &address.sin_addr) != 1) {
    errno = EINVAL;
    return false;
  }
  address.sin_port = htons(port);
  return bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(socket, 16) == 0 &&
         make_non_blocking(socket);
}

// With every slot taken, new connections wait in the listen backlog until a deadline frees one.
void accept_clients() {
  for (s32 i = 0; i < PROMETHEUS_ACCEPTS_PER_FRAME; i++) {
    if (static_cast<s64>(prometheus_clients.size()) >= PROMETHEUS_MAX_CLIENTS) return;
    s32 socket = accept(prometheus_listener, nullptr, nullptr);
    if (socket < 0) {
      if (!would_block(errno)) prometheus_errors++;
      return;
    }
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener; without this call
    // a slow client would stall the frame in recv or send.
    if (!make_non_blocking(socket)) {
      close(socket);
      prometheus_errors++;
      continue;
    }
    Prometheus_Client& client = prometheus_clients.emplace_back();
    client.socket = socket;
    client.accepted_at = seconds_since_init();
  }
}

// Gives true while bytes remain. If a send takes 3000 of 5000 bytes, response_sent becomes 3000
// and the next call offers the other 2000.
bool send_response_rest(Prometheus_Client& client) {
  const char* rest = client.response.data() + client.response_sent;
  size_t remaining = client.response.size() - static_cast<size_t>(client.response_sent);
  ssize_t sent = send(client.socket, rest, remaining, prometheus_send_flags());
  if (sent > 0) client.response_sent += sent;
  if (client.response_sent == static_cast<s64>(client.response.size())) return false;
  // errno has a meaning only when send returned a negative value, so that test comes first.
  if (sent >= 0 || would_block(errno)) return true;
  prometheus_errors++;
  return false;
}

bool receive_request(Prometheus_Client& client) {
  // Room is at least 1 here: at 2048 bytes the classifier no longer answers INCOMPLETE, so a full
  // buffer already has its response. A zero-length recv would return 0 and look like a closed
  // connection.
  size_t room = static_cast<size_t>(PROMETHEUS_MAX_REQUEST_BYTES - client.request_count);
  ssize_t received = recv(client.socket, client.request + client.request_count, room, 0);
  if (received == 0) return false;
  if (received < 0) {
    if (would_block(errno)) return true;
    prometheus_errors++;
    return false;
  }
  client.request_count += received;
  prometheus_client_prepare_response(client);
  if (client.response.empty() && client.request_count >= PROMETHEUS_MAX_REQUEST_BYTES) {
    prometheus_errors++;
    return false;
  }
  return true;
}

}  // namespace

// Without this flag, sending to a peer that has gone raises SIGPIPE, which by default ends the
// process; with it, send fails with EPIPE.
s32 prometheus_send_flags() { return MSG_NOSIGNAL; }

bool prometheus_metrics_start(u16 port, std::string_view host) {
  // A disabled endpoint counts as success and leaves the listener at -1, so updates return at
  // once.
  if (port == 0) {
    log_info(Log_Subsystem::NONE, "Prometheus metrics endpoint disabled.");
    return true;
  }
  s32 socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) {
    log_error(Log_Subsystem::NONE, "Could not create the Prometheus metrics socket: %.", std::strerror(errno));
    return false;
  }
  int one = 1;
  // Lets a restarted server bind the port while connections of the previous run are still in
  // TIME_WAIT.
  if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    log_error(Log_Subsystem::NONE, "Could not set SO_REUSEADDR on the Prometheus metrics socket: %.",
              std::strerror(errno));
    close(socket);
    return false;
  }
  if (!listen_on(socket, host, port)) {
    const std::string where = host.empty() ? std::string(tprint("%", port)) : std::string(tprint("% at %", port, host));
    // Logged before the close, which may itself change errno.
    log_error(Log_Subsystem::NONE, "Could not listen for Prometheus metrics on TCP port %: %.", where,
              std::strerror(errno));
    close(socket);
    return false;
  }
  prometheus_listener = socket;
  prometheus_port = port;
  log_info(Log_Subsystem::NONE, "Prometheus metrics listening on TCP port % path=% address=%.", port,
           PROMETHEUS_METRICS_PATH, host.empty() ? std::string_view("0.0.0.0") : host);
  return true;
}

void prometheus_metrics_update() {
  if (prometheus_listener < 0) return;
  accept_clients();
  // Runs backwards so that erasing an entry shifts only clients already handled in this frame.
  for (size_t i = prometheus_clients.size(); i-- > 0;) {
    if (prometheus_metrics_update_client(prometheus_clients[i])) continue;
    prometheus_close_client(prometheus_clients[i]);
    prometheus_clients.erase(prometheus_clients.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

bool prometheus_metrics_update_client(Prometheus_Client& client) {
  if (seconds_since_init() - client.accepted_at > PROMETHEUS_REQUEST_DEADLINE_SECONDS) {
    prometheus_errors++;
    return false;
  }
  if (!client.response.empty()) return send_response_rest(client);
  return receive_request(client);
}

void prometheus_client_prepare_response(Prometheus_Client& client) {
  std::string_view bytes(client.request, static_cast<size_t>(client.request_count));
  switch (prometheus_classify_request(bytes, client.request_count >= PROMETHEUS_MAX_REQUEST_BYTES)) {
    case Prometheus_Request::INCOMPLETE: return;
    case Prometheus_Request::METRICS:
      client.response = prometheus_http_response("200 OK", "text/plain; version=0.0.4", prometheus_metrics_document());
      // Counted after the page is built, so a page shows the scrapes before it; the return skips
      // the error count that the refusals below share.
      prometheus_scrapes++;
      return;
    case Prometheus_Request::NOT_FOUND:
      client.response = prometheus_http_response("404 Not Found", "text/plain", "not found\n");
      break;
    case Prometheus_Request::NOT_ALLOWED:
      client.response = prometheus_http_response("405 Method Not Allowed", "text/plain", "method not allowed\n",
                                                 "Allow: GET\r\n");
      break;
    case Prometheus_Request::MALFORMED:
      client.response = prometheus_http_response("400 Bad Request", "text/plain", "bad request\n");
      break;
    case Prometheus_Request::TOO_LARGE:
      client.response = prometheus_http_response("431 Request Header Fields Too Large", "text/plain",
                                                 "request header fields too large\n");
      break;
  }
  prometheus_errors++;
}

std::string prometheus_http_response(std::string_view status, std::string_view content_type, std::string_view body,
                                     std::string_view extra_headers) {
  return tprint("HTTP/1.1 %\r\nContent-Type: %\r\nContent-Length: %\r\n%Connection: close\r\n\r\n%", status,
                content_type, body.size(), extra_headers, body);
}

void prometheus_close_client(Prometheus_Client& client) {
  if (client.socket >= 0) close(client.socket);
  // The reset puts the socket back to -1, so a second close of the same client does nothing.
  client = Prometheus_Client{};
}

void prometheus_metrics_stop() {
  for (Prometheus_Client& client : prometheus_clients) prometheus_close_client(client);
  prometheus_clients.clear();
  prometheus_clients.shrink_to_fit();
  if (prometheus_listener >= 0) close(prometheus_listener);
  prometheus_listener = -1;
  prometheus_port = 0;
}
