// The server program under hostile input, over real sockets on 127.0.0.1: game messages over the
// size limit, a connection flood from one address, idle and malformed metrics requests, and
// default-object files it must not read.
#include <arpa/inet.h>
#include <enet/enet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/socket/socket_crypto.h"
#include "game/object/default_objects.h"
#include "prometheus_text_parser.h"
#include "support/server_process/server_process.h"
#include "support/database_fixture.h"
#include "targets/server/prometheus.h"

namespace input_limits_test {

constexpr double START_SECONDS = 60;  // a sanitizer build starts slowly

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Resident memory of a process in KiB, 0 when unknown.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

ENetAddress address_of(const char* ip, int port) {
  ENetAddress address{};
  enet_address_set_host_ip(&address, ip);
  address.port = static_cast<enet_uint16>(port);
  return address;
}

// A game client that speaks the wire itself, so it can choose its source address: it finishes
// the key exchange (hello, the server's hello, the sealed finish) and then stays quiet.
class Wire_Client {
 public:
  Wire_Client(const char* local_ip, int server_port) {
    ENetAddress local = address_of(local_ip, 0);
    host_ = enet_host_create(&local, 1, 2, 0, 0);
    ENetAddress server = address_of("127.0.0.1", server_port);
    if (host_) peer_ = enet_host_connect(host_, &server, 2, 0);
  }
  ~Wire_Client() {
    if (host_) enet_host_destroy(host_);
  }
  // One service pass; true once this side holds the session keys and has sent its finish.
  bool step() {
    ENetEvent event;
    while (host_ && peer_ && enet_host_service(host_, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_CONNECT) {
        socket_session_begin(&session_, SOCKET_CIPHER_CHACHA20_POLY1305);
        u8 hello[SOCKET_CLIENT_HELLO_BYTES];
        socket_client_hello_write(session_, hello);
        enet_peer_send(peer_, 0, enet_packet_create(hello, sizeof hello, ENET_PACKET_FLAG_RELIABLE));
      } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        u8 server_public[32];
        u8 cipher = 0;
        if (!finished_ &&
            socket_server_hello_read(event.packet->data, static_cast<s64>(event.packet->dataLength), session_, nullptr,
                                     server_public, &cipher) == Socket_Server_Hello_Result::OK &&
            socket_session_derive_client(&session_, server_public, cipher)) {
          u8 finish[SOCKET_FINISH_BYTES];
          socket_finish_write(session_, finish);
          u8 sealed[SOCKET_SEAL_OVERHEAD + SOCKET_FINISH_BYTES];
          socket_seal(session_, Socket_Sealed_Header{Socket_Wire_Kind::FINISH, 0, Socket_Seal_Class::CONTROL, 0}, finish,
                      SOCKET_FINISH_BYTES, sealed);
          enet_peer_send(peer_, 0, enet_packet_create(sealed, sizeof sealed, ENET_PACKET_FLAG_RELIABLE));
          enet_host_flush(host_);
          finished_ = true;
        }
        enet_packet_destroy(event.packet);
      }
    }
    return finished_;
  }
  ENetHost* host() const { return host_; }
  ENetPeer* peer() const { return peer_; }

 private:
  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
  Socket_Session session_;
  bool finished_ = false;
};

struct Raw_Reply {
  std::string text;
  bool closed = false;  // the server closed the connection
};

// Sends the bytes on a fresh connection and reads until the server closes it or `seconds` pass.
Raw_Reply raw_request(int port, const std::string& bytes, double seconds = 2.0) {
  Raw_Reply reply;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (double end = now_seconds() + seconds; now_seconds() < end;) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n == 0) {
        reply.closed = true;
        break;
      }
      if (n > 0) reply.text.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

int connect_idle(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
  return count;
}

// A file of that size without writing its bytes.
void make_sparse(const std::string& path, uintmax_t size) {
  std::ofstream{path};
  std::filesystem::resize_file(path, size);
}

// Polls the output until the text appears `count` times.
bool wait_for_count(Server_Process& server, const std::string& text, size_t count, double seconds) {
  for (double end = now_seconds() + seconds; now_seconds() < end; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (count_of(server.output(), text) >= count) return true;
  }
  return false;
}

class Input_Limits : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    ASSERT_EQ(enet_initialize(), 0);
  }
  void TearDown() override {
    enet_deinitialize();
    Database_Test::TearDown();
  }
  std::vector<std::string> env() {
    return {"QUORLS_SERVER_PORT=" + std::to_string(game_port), "QUORLS_METRICS_PORT=" + std::to_string(metrics_port),
            "QUORLS_LOG_LEVEL=normal", "QUORLS_DATABASE_URL=" + database_url()};
  }
  Prometheus_Page scrape() { return parse_prometheus_text(http_get(metrics_port, "GET /metrics HTTP/1.1\r\n\r\n").body); }
  int game_port = free_port(false);
  int metrics_port = free_port(true);
};

TEST_F(Input_Limits, GameMessagesOverTheSizeLimitAreRefusedBeforeTheyAreReassembled) {
  std::vector<std::string> e = env();
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer holds freed memory back for a while, so resident memory would grow with any
  // allocation at all; without that quarantine it measures what the server keeps.
  const char* options = std::getenv("ASAN_OPTIONS");
  e.push_back(std::string("ASAN_OPTIONS=") + (options ? options : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
#endif
  Server_Process server(e);
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
  // Sixteen clients, each from its own address, each through its key exchange.
  constexpr int CLIENTS = 16;
  std::vector<std::unique_ptr<Wire_Client>> clients;
  std::vector<std::string> addresses;
  for (int i = 0; i < CLIENTS; i++) addresses.push_back("127.0.0." + std::to_string(10 + i));
  for (const std::string& address : addresses) clients.push_back(std::make_unique<Wire_Client>(address.c_str(), game_port));
  auto pump = [&](double seconds, const std::function<bool()>& done) {
    for (double end = now_seconds() + seconds; now_seconds() < end && !done();) {
      for (auto& client : clients) client->step();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  int finished = 0;
  pump(10, [&] {
    finished = 0;
    for (auto& client : clients) finished += client->step();
    return finished == CLIENTS;
  });
  ASSERT_EQ(finished, CLIENTS);
  auto all_acknowledged = [](ENetPeer* peer) {
    return peer->reliableDataInTransit == 0 && enet_list_empty(&peer->sentReliableCommands) &&
           enet_list_empty(&peer->outgoingCommands);
  };
  // A message under the limit is taken and acknowledged: the server reads these connections.
  ENetPeer* first = clients[0]->peer();
  enet_peer_send(first, 1, enet_packet_create(nullptr, 400 * 1024, ENET_PACKET_FLAG_RELIABLE));
  pump(10, [&] { return all_acknowledged(first); });
  ASSERT_TRUE(all_acknowledged(first));

  long idle_kib = rss_kib(server.pid());
  ASSERT_GT(idle_kib, 0);
  // One 30 MB message, shared by the 16 sends (the packet is reference-counted).
  ENetPacket* big = enet_packet_create(nullptr, 30u << 20, ENET_PACKET_FLAG_RELIABLE);
  for (auto& client : clients) ASSERT_EQ(enet_peer_send(client->peer(), 1, big), 0);
  long peak_kib = idle_kib;
  for (double end = now_seconds() + 3; now_seconds() < end;) {
    pump(0.1, [] { return false; });
    peak_kib = std::max(peak_kib, rss_kib(server.pid()));
  }
  for (auto& client : clients) {
    EXPECT_EQ(client->peer()->state, ENET_PEER_STATE_CONNECTED);
    EXPECT_FALSE(all_acknowledged(client->peer())) << "a message over the limit was taken";
  }
  EXPECT_LT(peak_kib - idle_kib, 8 * 1024) << "idle " << idle_kib << " KiB, peak " << peak_kib << " KiB";
  clients.clear();

  EXPECT_TRUE(server.running());
  EXPECT_EQ(scrape().samples["torvane_server_ready"], "1");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(30), 0) << server.output();
}

TEST_F(Input_Limits, AConnectionFloodFromOneAddressLeavesRoomForAnotherAddress) {
  Server_Process server(env());
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
  // 500 connections from 127.0.0.1 that never start their key exchange.
  constexpr int FLOOD = 500;
  ENetHost* flood = enet_host_create(nullptr, FLOOD, 2, 0, 0);
  ASSERT_NE(flood, nullptr);
  ENetAddress to = address_of("127.0.0.1", game_port);
  for (int i = 0; i < FLOOD; i++) ASSERT_NE(enet_host_connect(flood, &to, 2, 0), nullptr);
  ENetEvent event;
  auto pump_flood = [&] {
    while (enet_host_service(flood, &event, 0) > 0) {
      if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
  };
  for (double end = now_seconds() + 0.5; now_seconds() < end;) {
    pump_flood();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  double started = now_seconds();
  Wire_Client client("127.0.0.2", game_port);
  bool finished = false;
  std::string connected;
  for (double end = started + 10; now_seconds() < end && connected != "1";) {
    pump_flood();
    finished = client.step() || finished;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (finished) connected = scrape().samples["torvane_server_clients{state=\"connected\"}"];
  }
  EXPECT_TRUE(finished) << "the client from 127.0.0.2 never got the server's hello";
  EXPECT_EQ(connected, "1") << "the server never finished the key exchange";
  EXPECT_LT(now_seconds() - started, 3.0);
  double flooded = now_seconds() - started + 0.5;
  enet_host_destroy(flood);

  std::string output = server.output();
  size_t refusals = count_of(output, "ENet refused a connection from 127.0.0.1 because ");
  EXPECT_GE(refusals, 1u) << output;
  EXPECT_LE(refusals, static_cast<size_t>(flooded) + 2) << "refusals are logged at most once a second";
  EXPECT_NE(output.find("similar refusals not logged."), std::string::npos);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(30), 0) << server.output();
}

TEST_F(Input_Limits, TheMetricsEndpointAnswersDespiteIdleConnectionsAndRefusesWhatIsNotAScrape) {
  Server_Process server(env());
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();

  std::vector<int> idle;
  for (s64 i = 0; i < PROMETHEUS_MAX_CLIENTS; i++) idle.push_back(connect_idle(metrics_port));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double asked = now_seconds();
  Raw_Reply scrape_reply = raw_request(metrics_port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
                                       PROMETHEUS_REQUEST_DEADLINE_SECONDS + 2);
  double waited = now_seconds() - asked;
  EXPECT_EQ(scrape_reply.text.substr(0, 15), "HTTP/1.1 200 OK");
  // Answered when the idle connections' deadline frees a slot, not a second deadline later; the
  // margin allows for a loaded machine.
  EXPECT_LT(waited, PROMETHEUS_REQUEST_DEADLINE_SECONDS + 1.5);
  for (int fd : idle) {
    char byte;
    timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    EXPECT_EQ(recv(fd, &byte, 1, 0), 0) << "an idle connection is closed at its deadline";
    close(fd);
  }

  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"head", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"post", "POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 405 Method Not Allowed"},
      {"binary_junk", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), "HTTP/1.1 400 Bad Request"},
      {"oversized_head", "GET /metrics HTTP/1.1\r\nCookie: " + std::string(4096, 'c') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    Raw_Reply reply = raw_request(metrics_port, c.request);
    EXPECT_EQ(reply.text.substr(0, reply.text.find("\r\n")), c.status_line) << c.name;
    EXPECT_TRUE(reply.closed) << c.name;
  }

  // The page passes the format's own checker as well as the strict reader.
  Http_Reply page = http_get(metrics_port, "GET /metrics HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(page.ok);
  EXPECT_EQ(parse_prometheus_text(page.body).error, "");
  std::string page_path = server.path("metrics.txt");
  std::ofstream(page_path, std::ios::binary) << page.body;
  std::string command = "promtool check metrics < '" + page_path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string findings;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) findings.append(buffer, n);
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << "promtool is installed by scripts/setup\n" << findings;
  EXPECT_EQ(findings, "");

  EXPECT_EQ(scrape().samples["torvane_server_ready"], "1");
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(30), 0) << server.output();
}

TEST_F(Input_Limits, DefaultObjectFilesThatAreHugeOrNotRegularAreRefusedAndTheLastGoodOneKept) {
  namespace fs = std::filesystem;
  // Verbose: the frame loop reports its steps' average and longest times every 60 frames.
  std::vector<std::string> verbose = env();
  verbose[2] = "QUORLS_LOG_LEVEL=verbose";
  // Start-up meets a link to /dev/zero among the files.
  Server_Process server(verbose, {}, [](const std::string& root) {
    fs::create_directories(root + "/data/CDO");
    fs::create_symlink("/dev/zero", root + "/data/CDO/Wall.cdo");
  });
  ASSERT_TRUE(server.wait_for_file("server.ready", START_SECONDS)) << server.output();
  std::string cdo = server.path("data/CDO/Bed.cdo");
  EXPECT_NE(server.output().find("Refused to read \"" + server.path("data/CDO/Wall.cdo") + "\": it is not a regular file."),
            std::string::npos)
      << server.output();

  std::ofstream(cdo + ".new", std::ios::binary) << R"({"health": 77})";
  fs::rename(cdo + ".new", cdo);
  ASSERT_TRUE(server.wait_for_output("Hot reloaded CDO 'Bed'.", 10)) << server.output();

  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;  // builds the replacement beside the file
    std::string refusal;
  } cases[] = {
      {"64 MB", [](const std::string& p) { make_sparse(p, 64u << 20); },
       "its 67108864 bytes are over the limit of " + std::to_string(CDO_MAX_FILE_BYTES) + " bytes."},
      {"200 MB", [](const std::string& p) { make_sparse(p, 200u << 20); },
       "its 209715200 bytes are over the limit of " + std::to_string(CDO_MAX_FILE_BYTES) + " bytes."},
      {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "it is not a regular file."},
  };
  size_t failures = 0;
  size_t refusals_start = server.output().size();
  for (const Case& c : cases) {
    c.make(cdo + ".new");
    double frames_before = std::stod(scrape().samples["torvane_server_frames_total"]);
    fs::rename(cdo + ".new", cdo);
    EXPECT_TRUE(server.wait_for_output("Refused to read \"" + cdo + "\": " + c.refusal, 10)) << c.name << "\n" << server.output();
    EXPECT_TRUE(wait_for_count(server, "Failed to hot reload CDO 'Bed' from '" + cdo + "'; keeping the previous defaults.",
                               ++failures, 10))
        << c.name;
    Prometheus_Page page = scrape();
    EXPECT_EQ(page.samples["torvane_server_ready"], "1") << c.name;
    EXPECT_GT(std::stod(page.samples["torvane_server_frames_total"]), frames_before) << c.name;
  }
  // No frame spent more than a few milliseconds on the changed files meanwhile (reports taken
  // from the first refusal until two more have come).
  std::string reports;
  for (double end = now_seconds() + 20; now_seconds() < end && count_of(reports, "metrics avg/max:") < 4;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reports = server.output().substr(refusals_start);
  }
  ASSERT_GE(count_of(reports, "metrics avg/max:"), 4u);
  const std::string label = "server_cdo_changes=";
  double longest_ms = 0;
  size_t reloads_timed = 0;
  for (size_t at = reports.find(label); at != std::string::npos; at = reports.find(label, at + 1)) {
    size_t slash = reports.find('/', at);
    longest_ms = std::max(longest_ms, std::stod(reports.substr(slash + 1)));
    reloads_timed++;
  }
  EXPECT_GT(reloads_timed, 0u);
  // About 0.2 ms in a plain build; a sanitizer build on a busy machine has taken 27 ms. Reading
  // and parsing the 200 MB file would take seconds, so the bound only needs to tell the two apart.
  EXPECT_LT(longest_ms, 100.0) << "the longest frame step handling a changed file";
  EXPECT_EQ(count_of(server.output(), "Hot reloaded CDO 'Bed'."), 1u) << "no refused file replaced the defaults";
  EXPECT_EQ(count_of(server.output(), "Failed to hot reload CDO 'Bed'"), 3u) << server.output();
  EXPECT_TRUE(file_exists(server.path("server.ready")));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(30), 0) << server.output();
}

}  // namespace input_limits_test
