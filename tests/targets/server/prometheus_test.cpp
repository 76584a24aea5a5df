// The metrics endpoint inside one process: request decisions on the bytes received so far, the
// client limit, oversized requests and the counters, driven frame by frame as the loop does.
#include "targets/server/prometheus.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "prometheus_text_parser.h"
#include "server_process.h"

namespace {

class Prometheus_Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    prometheus_scrapes = 0;
    prometheus_errors = 0;
    port_ = free_port(true);
    ASSERT_TRUE(prometheus_metrics_start(static_cast<u16>(port_)));
  }
  void TearDown() override {
    for (int fd : sockets_) close(fd);
    prometheus_metrics_stop();
  }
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
  void frames(int count) {
    for (int i = 0; i < count; i++) {
      prometheus_metrics_update();
      usleep(2000);
    }
  }
  // Everything the endpoint sent until it closed the connection.
  std::string reply(int fd) {
    timeval timeout{0, 10000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string all;
    char buffer[4096];
    for (int attempt = 0; attempt < 100; attempt++) {
      prometheus_metrics_update();
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) return all;
      if (n > 0) all.append(buffer, static_cast<size_t>(n));
    }
    return all + "<still open>";
  }
  int port_ = 0;
  std::vector<int> sockets_;
};

TEST_F(Prometheus_Endpoint, RequestsAreDecidedOnTheBytesReceivedSoFar) {
  struct Case {
    const char* name;
    std::string request;
    std::string status;  // "" when nothing is answered yet
  };
  const Case cases[] = {
      {"metrics", "GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"},
      {"metrics_with_query", "GET /metrics?name=x HTTP/1.1\r\n", "HTTP/1.1 200 OK"},
      {"longer_path", "GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"partial_path_answered_at_once", "GET /met", "HTTP/1.1 404 Not Found"},
      {"post_waits", "POST /metrics HTTP/1.1\r\n", ""},
  };
  for (const Case& c : cases) {
    int fd = connect_client();
    send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    std::string text = reply(fd);
    if (c.status.empty()) {
      EXPECT_EQ(text, "<still open>") << c.name;
    } else {
      EXPECT_EQ(text.substr(0, c.status.size()), c.status) << c.name << ": " << text;
    }
  }
  EXPECT_EQ(prometheus_scrapes, 2u);
  EXPECT_EQ(prometheus_errors, 2u) << "each 404 counts as an error";
}

TEST_F(Prometheus_Endpoint, AFullRequestBufferWithoutARecognisedRequestIsDropped) {
  int fd = connect_client();
  std::string post = "POST /metrics HTTP/1.1\r\n" + std::string(PROMETHEUS_MAX_REQUEST_BYTES, 'x');
  send(fd, post.data(), post.size(), MSG_NOSIGNAL);
  EXPECT_EQ(reply(fd), "");
  EXPECT_EQ(prometheus_errors, 1u);
  EXPECT_TRUE(prometheus_clients.empty());
}

TEST_F(Prometheus_Endpoint, TheSeventeenthClientIsClosedAndCounted) {
  for (int i = 0; i < PROMETHEUS_MAX_CLIENTS + 1; i++) connect_client();
  frames(10);
  EXPECT_EQ(static_cast<s64>(prometheus_clients.size()), PROMETHEUS_MAX_CLIENTS);
  EXPECT_EQ(prometheus_errors, 1u);
  int closed = sockets_.back();
  EXPECT_EQ(reply(closed), "");
}

TEST_F(Prometheus_Endpoint, APeerThatClosesIsDroppedWithoutAnError) {
  int fd = connect_client();
  frames(3);
  ASSERT_EQ(prometheus_clients.size(), 1u);
  close(fd);
  sockets_.pop_back();
  frames(3);
  EXPECT_TRUE(prometheus_clients.empty());
  EXPECT_EQ(prometheus_errors, 0u);
}

TEST(Prometheus_Document, ParsesStrictlyWithEveryMetricGroupedAndNoHostPresent) {
  Prometheus_Page page = parse_prometheus_text(prometheus_metrics_document());
  EXPECT_EQ(page.error, "");
  EXPECT_EQ(page.samples["torvane_server_info{node_id=\"unknown\"}"], "1") << "no node id before the cluster start";
  EXPECT_EQ(page.samples["torvane_server_ready"], "0");
  EXPECT_EQ(page.samples["torvane_cluster_nodes{state=\"known\"}"], "1");
  EXPECT_EQ(page.samples["torvane_network_service_failures_total{role=\"nodes\"}"], "0");
  EXPECT_EQ(page.samples.size(), 39u) << "23 node lines and 8 traffic lines per role";
}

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
  };
  for (const char* text : broken) EXPECT_NE(parse_prometheus_text(text).error, "") << text;
}

}  // namespace
