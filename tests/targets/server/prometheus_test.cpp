// The metrics endpoint inside one process: the reading of request heads, the answers and closes,
// the client limit and the counters, driven frame by frame as the loop does.
#include "targets/server/prometheus.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "prometheus_text_parser.h"
#include "support/server_process/server_process.h"
#include "engine/histogram.h"
#include "game/entity/entity_storage.h"
#include "game/simulation/simulation_tick.h"
#include "game/simulation/world/simulation_unit_lifecycle.h"
#include "targets/server/runtime_state.h"

namespace {

// Runs a real listener on a free loopback port, with client and endpoint on the same thread. The
// endpoint moves only when prometheus_metrics_update() is called, so a test must run frames() or
// reply() before it can expect an accept, an answer or a close. The two counters are globals and
// start from 0 in each test.
class Prometheus_Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    prometheus_scrapes = 0;
    prometheus_errors = 0;
    port_ = free_port(true);
    ASSERT_TRUE(prometheus_metrics_start(static_cast<u16>(port_)));
  }
  void TearDown() override {
    // Closes what connect_client() opened. A test that closes a socket itself must also take it
    // out of sockets_, or the descriptor would be closed twice, and by then its number may belong
    // to something else.
    for (int fd : sockets_) close(fd);
    prometheus_metrics_stop();
  }
  // Returns before the endpoint has accepted anything: the kernel completes the connection to a
  // listening socket by itself, so the blocking connect() needs no frame to run.
  int connect_client() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    sockets_.push_back(fd);
    return fd;
  }
  // Pauses 2 ms after each update so that loopback traffic can arrive between frames; ten frames
  // take at least 20 ms.
  void frames(int count) {
    for (int i = 0; i < count; i++) {
      prometheus_metrics_update();
      usleep(2000);
    }
  }
  // Everything the endpoint sent until it closed the connection.
  std::string reply(int fd) {
    // The wait is short because a blocked recv() would also stop the endpoint, which shares this
    // thread. With 10 ms per try and 100 tries, a connection that stays open and silent is given
    // up after about a second.
    timeval timeout{0, 10000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string all;
    char buffer[4096];
    for (int attempt = 0; attempt < 100; attempt++) {
      prometheus_metrics_update();
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      // 0 bytes means the endpoint closed its side. A negative result, such as the timeout, falls
      // through to the next try.
      if (n == 0) return all;
      if (n > 0) all.append(buffer, static_cast<size_t>(n));
    }
    // The marker follows whatever did arrive, so a caller can tell an answer without a close from
    // a finished one.
    return all + "<still open>";
  }
  int port_ = 0;
  std::vector<int> sockets_;
};

// Pins down how early a verdict falls. A wrong method or a bad version is refused once the request
// line has ended, and junk bytes even before that, while a GET for the right path stays INCOMPLETE
// until the blank line that ends the head. A lone \r at the end also waits, as the \n may come
// with the next read.
TEST(Prometheus_Request_Head, IsDecidedAsSoonAsTheBytesAllow) {
  using R = Prometheus_Request;
  const std::string long_header = "GET /metrics HTTP/1.1\r\nX: " + std::string(PROMETHEUS_MAX_REQUEST_BYTES, 'x');
  struct Case {
    const char* name;
    // A std::string keeps its length, so a case can hold NUL bytes; the two that do pass the
    // length explicitly, since a bare literal would end at the first NUL.
    std::string bytes;
    // True when the buffer has no room left. A head that is still unfinished then becomes
    // TOO_LARGE, because waiting for more bytes could not complete it.
    bool full;
    R expected;
  } cases[] = {
      {"metrics", "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", false, R::METRICS},
      {"metrics_bare_line_ends", "GET /metrics HTTP/1.0\n\n", false, R::METRICS},
      {"metrics_with_query", "GET /metrics?name=x HTTP/1.1\r\n\r\n", false, R::METRICS},
      {"longer_path", "GET /metricsx HTTP/1.1\r\n\r\n", false, R::NOT_FOUND},
      {"other_path", "GET / HTTP/1.1\r\n\r\n", false, R::NOT_FOUND},
      {"get_waits_for_the_end_of_the_head", "GET /metrics HTTP/1.1\r\nHost: a\r\n", false, R::INCOMPLETE},
      {"line_end_split_between_reads", "GET /metrics HTTP/1.1\r", false, R::INCOMPLETE},
      {"partial_line", "GET /met", false, R::INCOMPLETE},
      {"partial_version", "GET /metrics HT", false, R::INCOMPLETE},
      {"head", "HEAD /metrics HTTP/1.1\r\n", false, R::NOT_ALLOWED},
      {"post", "POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", false, R::NOT_ALLOWED},
      {"lower_case_get_is_another_method", "get /metrics HTTP/1.1\r\n\r\n", false, R::NOT_ALLOWED},
      {"binary_junk_at_once", std::string("\x16\x03\x01\x02\x00", 5), false, R::MALFORMED},
      {"nul_in_target", std::string("GET /met\0rics", 14), false, R::MALFORMED},
      {"no_version", "GET /metrics\r\n\r\n", false, R::MALFORMED},
      {"bad_version", "GET /metrics HTTP/x.1\r\n", false, R::MALFORMED},
      {"two_spaces", "GET  /metrics HTTP/1.1\r\n", false, R::MALFORMED},
      {"empty_line_first", "\r\nGET /metrics HTTP/1.1\r\n\r\n", false, R::MALFORMED},
      {"control_byte_in_a_header", "GET /metrics HTTP/1.1\r\nX: \x01\r\n\r\n", false, R::MALFORMED},
      {"head_over_the_buffer", long_header.substr(0, PROMETHEUS_MAX_REQUEST_BYTES), true, R::TOO_LARGE},
      {"line_over_the_buffer", "GET /" + std::string(PROMETHEUS_MAX_REQUEST_BYTES, 'a'), true, R::TOO_LARGE},
  };
  for (const Case& c : cases) EXPECT_EQ(prometheus_classify_request(c.bytes, c.full), c.expected) << c.name;
}

// Sends the requests over real connections, one after another, and checks the start of each answer
// together with the close. The unfinished head gets neither, and its connection stays open while
// the later cases run.
TEST_F(Prometheus_Endpoint, EachRequestIsAnsweredOnceItIsDecidedAndClosed) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;  // "" when nothing is answered yet
  };
  const Case cases[] = {
      {"metrics", "GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"metrics_with_query", "GET /metrics?name=x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"longer_path", "GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"head_not_ended_waits", "GET /metrics HTTP/1.1\r\n", ""},
      {"head", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\n"
                                                  "Content-Length: 19\r\nAllow: GET\r\nConnection: close\r\n"},
      {"post", "POST /metrics HTTP/1.1\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"junk", "\xff\xfe\x00\x01", "HTTP/1.1 400 Bad Request\r\n"},
      {"oversized_head", "GET /metrics HTTP/1.1\r\nX: " + std::string(PROMETHEUS_MAX_REQUEST_BYTES, 'x'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    int fd = connect_client();
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    std::string text = reply(fd);
    if (c.status.empty()) {
      EXPECT_EQ(text, "<still open>") << c.name;
    } else {
      // Compares only as many characters as the case gives, so a case may name the status line
      // alone or, like the HEAD one, the headers after it too.
      EXPECT_EQ(text.substr(0, c.status.size()), c.status) << c.name << ": " << text;
      EXPECT_EQ(text.find("<still open>"), std::string::npos) << c.name << ": closed after the answer";
    }
  }
  // Two cases are answered with 200. The five errors are the 404, both 405s, the 400 and the 431;
  // the request still waiting counts in neither total.
  EXPECT_EQ(prometheus_scrapes, 2u);
  EXPECT_EQ(prometheus_errors, 5u) << "each refused request counts as an error";
}

TEST_F(Prometheus_Endpoint, TheSeventeenthClientWaitsForAFreeSlot) {
  // One connection more than the limit. The connect still succeeds for the last one, which stays
  // in the kernel's queue until the endpoint accepts it.
  for (int i = 0; i < PROMETHEUS_MAX_CLIENTS + 1; i++) connect_client();
  frames(10);
  EXPECT_EQ(static_cast<s64>(prometheus_clients.size()), PROMETHEUS_MAX_CLIENTS);
  EXPECT_EQ(prometheus_errors, 0u);
  // The last client to connect is the one left over, as connections are accepted in the order they
  // came. Its request can be sent already: the kernel holds the bytes until the connection is
  // accepted and read.
  int waiting = sockets_.back();
  std::string request = "GET /metrics HTTP/1.1\r\n\r\n";
  send(waiting, request.data(), request.size(), MSG_NOSIGNAL);
  close(sockets_.front());  // the first client leaves; its slot goes to the waiting one
  sockets_.erase(sockets_.begin());
  // The updates inside reply() notice the closed client, accept the waiting one and answer it. 15
  // is the length of the expected text.
  EXPECT_EQ(reply(waiting).substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(Prometheus_Endpoint, APeerThatClosesIsDroppedWithoutAnError) {
  int fd = connect_client();
  frames(3);
  // The client has to be seen in the list first, or the empty list at the end could mean that it
  // was never accepted.
  ASSERT_EQ(prometheus_clients.size(), 1u);
  close(fd);
  sockets_.pop_back();
  frames(3);
  EXPECT_TRUE(prometheus_clients.empty());
  EXPECT_EQ(prometheus_errors, 0u);
}

// Builds the document directly, with no listener. A lookup with [] yields an empty string for a
// missing series and so fails the comparison, while count() asks for presence alone and leaves the
// value open.
TEST(Prometheus_Document, ParsesStrictlyWithEveryMetricGroupedAndNoHostPresent) {
  Prometheus_Page page = parse_prometheus_text(prometheus_metrics_document());
  EXPECT_EQ(page.error, "");
  EXPECT_EQ(page.samples["torvane_server_info{node_id=\"unknown\"}"], "1") << "no node id before the cluster start";
  EXPECT_EQ(page.samples["torvane_server_ready"], "0");
  EXPECT_EQ(page.samples["torvane_cluster_nodes{state=\"known\"}"], "1");
  EXPECT_EQ(page.samples["torvane_network_service_failures_total{role=\"nodes\"}"], "0");
  EXPECT_EQ(page.samples["torvane_server_client_packets_refused_total{reason=\"session_state\"}"], "0");
  EXPECT_EQ(page.samples.count("torvane_server_debug_calls_refused_total"), 1u);
  for (const char* reason : {"missing_proof", "bad_proof", "timeout"})
    EXPECT_EQ(page.samples.count(std::string("torvane_cluster_auth_failures_total{reason=\"") + reason + "\"}"), 1u);
  for (const char* table : {"entities", "blocks", "item_stacks", "item_slots", "bid_orders", "ask_orders",
                            "transactions", "player_loans", "users.timetable", "users.camera",
                            "users.starting_bundle", "stockpiles"}) {
    EXPECT_EQ(page.samples[std::string("torvane_database_fenced_writes_refused_total{table=\"") + table + "\"}"], "0")
        << table;
  }
  for (const char* event : {"routed", "snapshot", "resubscribe_ignored", "snapshot_deferred", "refused"})
    EXPECT_EQ(page.samples.count(std::string("torvane_server_chunk_subscription_events_total{event=\"") + event + "\"}"), 1u)
        << event;
  for (const char* event : {"walk_path_failed", "cancelled_after_failure", "stockpile_haul_backoff", "craft_backoff"})
    EXPECT_EQ(page.samples.count(std::string("torvane_server_task_failures_total{event=\"") + event + "\"}"), 1u)
        << event;
  // The parts listed add up to 122 before traffic, and 8 lines for each of two roles bring the
  // total to 138. A new series or label value on the page has to be added here.
  EXPECT_EQ(page.samples.size(), 138u) << "27 node lines (3 of them refusal reasons), 11 tick gate lines, 3 cluster "
                                          "auth failure reasons, 12 fenced write tables, 5 chunk subscription events, "
                                          "6 lines of the node's work (4 of them creature kinds), 4 task failure events, "
                                          "54 tick histogram lines and 8 traffic lines per role";
}

// Only the units this node runs count, with the creatures in them; the ticks behind are the time
// the accumulator threw away and the time it still holds, in whole ticks.
TEST(Prometheus_Document, TheNodesWorkCountsTheUnitsItRunsTheirCreaturesAndTheTicksBehind) {
  // One unit that should count and two that should not: the second is created with false as its
  // last argument, the third loses its authority below.
  SimulationUnit* running = create_simulation_unit(7001, 1, {-1, -1}, 1, true);
  SimulationUnit* hydrating = create_simulation_unit(7002, 1, {0, -1}, 1, false);
  SimulationUnit* foreign = create_simulation_unit(7003, 1, {-1, 0}, 1, true);
  ASSERT_NE(running, nullptr);
  ASSERT_NE(hydrating, nullptr);
  ASSERT_NE(foreign, nullptr);
  foreign->authoritative = false;  // a copy of another node's unit
  for (int i = 0; i < 3; i++) ASSERT_TRUE(entity_storage_add(running->entities, Quorl{}));
  ASSERT_TRUE(entity_storage_add(running->entities, Cow{}));
  // Both get a quorl and a cart, so counting them by mistake would show 5 quorls instead of 3 and
  // 2 carts instead of 0.
  for (SimulationUnit* other : {hydrating, foreign}) {
    ASSERT_TRUE(entity_storage_add(other->entities, Quorl{}));
    ASSERT_TRUE(entity_storage_add(other->entities, Cart{}));
  }
  const f64 kept_dropped = game_simulation.simulation_dropped_seconds;
  const f64 kept_accumulator = game_simulation.simulation_accumulator;
  // 100 steps thrown away and 2.5 still held make 102 ticks behind, as the half step is not a
  // whole tick.
  game_simulation.simulation_dropped_seconds = 100 * simulation_fixed_step();
  game_simulation.simulation_accumulator = 2.5 * simulation_fixed_step();
  Prometheus_Page page = parse_prometheus_text(prometheus_metrics_document());
  // The globals are put back and the units removed before the first check on the page, because a
  // failing ASSERT returns at once and would leave them changed for later tests.
  game_simulation.simulation_dropped_seconds = kept_dropped;
  game_simulation.simulation_accumulator = kept_accumulator;
  reset_tilemap_simulation_unit_storage();
  ASSERT_EQ(page.error, "");
  const struct {
    const char* series;
    const char* value;
  } rows[] = {
      {"torvane_server_running_simulation_units", "1"},
      {"torvane_server_creatures{kind=\"quorl\"}", "3"},
      {"torvane_server_creatures{kind=\"cow\"}", "1"},
      {"torvane_server_creatures{kind=\"pig\"}", "0"},
      {"torvane_server_creatures{kind=\"cart\"}", "0"},
      {"torvane_server_simulation_ticks_behind", "102"},
  };
  // Kinds with no creature are expected as "0"; a line left out of the page would read as an empty
  // string and fail.
  for (const auto& row : rows) EXPECT_EQ(page.samples[row.series], row.value) << row.series;
}

// Samples land in the first bucket at or above them; the page shows running totals.
TEST(Prometheus_Document, TheTickHistogramShowsCumulativeBuckets) {
  Histogram kept = server_tick_seconds;
  // Same bounds with empty counts, so ticks observed earlier in the process do not add to the
  // totals below.
  server_tick_seconds = make_histogram(kept.bounds);
  // 0.00001 equals a bound and counts there, both 0.003 samples first show under 0.00315, and 2.0
  // lies above the bound of 1 and so appears in +Inf alone: 1, 3, then 4.
  for (f64 seconds : {0.00001, 0.003, 0.003, 2.0}) histogram_observe(server_tick_seconds, seconds);
  Prometheus_Page page = parse_prometheus_text(prometheus_metrics_document());
  server_tick_seconds = kept;
  ASSERT_EQ(page.error, "");
  const struct {
    const char* series;
    const char* value;
  } rows[] = {
      {"torvane_server_tick_seconds_bucket{le=\"0.00001\"}", "1"},  // a sample on a bound counts in it
      {"torvane_server_tick_seconds_bucket{le=\"0.0000125\"}", "1"},
      {"torvane_server_tick_seconds_bucket{le=\"0.0025\"}", "1"},
      {"torvane_server_tick_seconds_bucket{le=\"0.00315\"}", "3"},
      {"torvane_server_tick_seconds_bucket{le=\"1\"}", "3"},
      {"torvane_server_tick_seconds_bucket{le=\"+Inf\"}", "4"},
      {"torvane_server_tick_seconds_count", "4"},
  };
  for (const auto& row : rows) EXPECT_EQ(page.samples[row.series], row.value) << row.series;
  // 0.00001 + 2 * 0.003 + 2.0 = 2.00601. The tolerance allows for floating-point addition and for
  // the printed digits.
  EXPECT_NEAR(std::stod(page.samples["torvane_server_tick_seconds_sum"]), 2.00601, 1e-9);
}

// Guards the other document tests: their empty error means something only if the parser does
// refuse pages like these.
TEST(Prometheus_Document, TheStrictParserRefusesBrokenPages) {
  const char* broken[] = {
      "a 1",                                // no final newline
      "a{x=\"1\" 1\n",                      // unterminated label set
      "a 1\nb 2\na 3\n",                    // a metric's series apart
      "a 1\n# TYPE a gauge\n",              // TYPE after the samples
      "# TYPE a gauge\n# TYPE a gauge\na 1\n",
      "a{x=\"1\"} 1\na{x=\"1\"} 2\n",        // a series twice
      "a one\n",
      "1a 1\n",
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_count 1\n",                              // no +Inf bucket
      "# TYPE h histogram\nh_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n",
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n",    // a count falls
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_count 3\n",    // count != +Inf
  };
  for (const char* text : broken) EXPECT_NE(parse_prometheus_text(text).error, "") << text;
}

}  // namespace
