#pragma once
// The metrics endpoint: a minimal HTTP/1.1 server on a non-blocking TCP socket that serves the
// node's state in the Prometheus text format at /metrics, driven by the frame loop (at most 4
// accepts, 16 clients and one receive or send per client per frame; one request per
// connection). State: main thread only.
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

struct Prometheus_Client {
  s32 socket = -1;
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

bool prometheus_metrics_start(u16 port);
void prometheus_metrics_update();
void prometheus_metrics_stop();
bool prometheus_metrics_update_client(Prometheus_Client& client);
void prometheus_client_prepare_response(Prometheus_Client& client);
std::string prometheus_http_response(std::string_view status, std::string_view content_type, std::string_view body);
std::string prometheus_metrics_document();
constexpr size_t PROMETHEUS_HOST_TRAFFIC_LINES = 8;
// A host's eight traffic lines under a role, zeros for an absent host.
std::array<std::string, PROMETHEUS_HOST_TRAFFIC_LINES> prometheus_host_traffic_lines(std::string_view role,
                                                                                   const Socket_Host* host);
// Both hosts' traffic lines, each metric's series together.
void prometheus_emit_host_traffic(std::string& out, const Socket_Host* clients, const Socket_Host* nodes);
void prometheus_close_client(Prometheus_Client& client);
s32 prometheus_send_flags();
