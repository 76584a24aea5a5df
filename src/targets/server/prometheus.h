#pragma once
// The metrics endpoint: a minimal HTTP/1.1 server on a non-blocking TCP socket that serves the
// node's state in the Prometheus text format at /metrics, driven by the frame loop (at most 4
// accepts, 16 clients and one receive or send per client per frame; one request per
// connection, closed after its answer or at its deadline). State: main thread only.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base.h"

struct Socket_Host;

constexpr std::string_view PROMETHEUS_METRICS_PATH = "/metrics";
constexpr s64 PROMETHEUS_MAX_CLIENTS = 16;
constexpr s64 PROMETHEUS_MAX_REQUEST_BYTES = 2048;
constexpr s32 PROMETHEUS_ACCEPTS_PER_FRAME = 4;
// A connection is closed this long after it was accepted, answered or not, so idle or slow
// connections cannot hold the client slots; a scrape waiting in the listen backlog is taken
// once a slot frees.
constexpr f64 PROMETHEUS_REQUEST_DEADLINE_SECONDS = 3.0;

// What the bytes received so far ask for.
enum class Prometheus_Request : u8 {
  INCOMPLETE,   // the request head has not ended yet
  METRICS,      // GET of the metrics path (a query string allowed): 200
  NOT_FOUND,    // GET of another target: 404
  NOT_ALLOWED,  // a well-formed request line with another method: 405
  MALFORMED,    // not an HTTP/1.x request: 400
  TOO_LARGE,    // the head did not end within the request buffer: 431
};
// Decides on the bytes so far: a broken request line is refused as soon as it shows, another
// method once its line ends, and a GET once the whole head has arrived. `buffer_full`: no more
// bytes will be read.
Prometheus_Request prometheus_classify_request(std::string_view bytes, bool buffer_full);

struct Prometheus_Client {
  s32 socket = -1;
  f64 accepted_at = 0;  // seconds_since_init when accepted
  char request[PROMETHEUS_MAX_REQUEST_BYTES] = {};
  s64 request_count = 0;
  std::string response;
  s64 response_sent = 0;
};

extern s32 prometheus_listener;
extern u16 prometheus_port;
extern std::vector<Prometheus_Client> prometheus_clients;
extern u64 prometheus_scrapes;
extern u64 prometheus_errors;

// Listens on `host` (a literal IPv4 address, the server's bind host) or, when it is empty, on
// every address. Port 0 disables the endpoint.
bool prometheus_metrics_start(u16 port, std::string_view host = {});
void prometheus_metrics_update();
void prometheus_metrics_stop();
bool prometheus_metrics_update_client(Prometheus_Client& client);
void prometheus_client_prepare_response(Prometheus_Client& client);
// extra_headers: whole header lines ("Allow: GET\r\n"), written before "Connection: close".
std::string prometheus_http_response(std::string_view status, std::string_view content_type, std::string_view body,
                                     std::string_view extra_headers = {});
std::string prometheus_metrics_document();
constexpr size_t PROMETHEUS_HOST_TRAFFIC_LINES = 8;
// A host's eight traffic lines under a role, zeros for an absent host.
std::array<std::string, PROMETHEUS_HOST_TRAFFIC_LINES> prometheus_host_traffic_lines(std::string_view role,
                                                                                   const Socket_Host* host);
// Both hosts' traffic lines, each metric's series together.
void prometheus_emit_host_traffic(std::string& out, const Socket_Host* clients, const Socket_Host* nodes);
void prometheus_close_client(Prometheus_Client& client);
s32 prometheus_send_flags();
