// The HTTP client against the test server on 127.0.0.1: bodies and statuses, downloads into files
// (and what is left behind when they fail), redirects and the address rules, cancel from another
// thread, progress without a length, the result line, and SHA-256 of files.
#include <gtest/gtest.h>
#include <sodium.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/http/http_client.h"
#include "support/game_root_fixture.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"

namespace http_client_test {

namespace fs = std::filesystem;

// Truncates, so a shorter text written over a longer file leaves no old tail.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The i / 251 term keeps the bytes from repeating every 256. A 4096-byte chunk that is dropped or
// written twice shifts the values by 16 or 17, so comparing contents finds it.
std::string pattern_bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// The site's folder is made before the server starts serving it.
std::string make_site(const Temporary_Game_Root& root) {
  const std::string site = root.path("site");
  fs::create_directories(site);
  write_file(site + "/small.txt", "hello");
  write_file(site + "/archive.bin", pattern_bytes(64 * 1024));
  write_file(site + "/slow.bin", pattern_bytes(512 * 1024));
  return site;
}

// The members depend on their order: the folder must exist before make_site fills it, and the site
// before the server is given its path. Each test gets its own folder, server and log.
class Http_Client : public ::testing::Test {
 protected:
  Temporary_Game_Root root_;
  std::string site_ = make_site(root_);
  Http_Test_Server server_{site_};
  Captured_Log log_;

  std::string url(const std::string& path) const { return server_.base_url() + path; }
  std::string destination() const { return root_.path("download.part"); }
  size_t lines_with(std::string_view text) const { return log_.count_containing(text); }
  // Returns the first match, or an empty string when no line matches; the checks that look for
  // text in it then fail instead of passing by accident.
  std::string line_with(std::string_view text) const {
    for (const std::string& line : log_.texts()) {
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }
};

// A 404 is a completed transfer: curl_code stays CURLE_OK and the error page is returned as the
// body. Callers must look at response_code to tell the two apart.
TEST_F(Http_Client, GetReturnsTheBodyWhateverTheStatus) {
  ASSERT_TRUE(server_.ok());
  const Http_Get_Result found = http_get(url("small.txt"));
  EXPECT_EQ(found.curl_code, CURLE_OK);
  EXPECT_EQ(found.response_code, 200);
  EXPECT_EQ(found.body, "hello");

  const Http_Get_Result missing = http_get(url("missing.json"));
  EXPECT_EQ(missing.curl_code, CURLE_OK);
  EXPECT_EQ(missing.response_code, 404);
  EXPECT_EQ(missing.body, "<html><body>404 Not Found</body></html>");
  const std::string result = line_with("HTTP GET result: url=" + url("missing.json"));
  // rfind with position 0 matches only at the start of the line, so this checks level and category
  // as a prefix.
  EXPECT_EQ(result.rfind("[Info] [Network] ", 0), 0u) << result;
  EXPECT_NE(result.find(" curl_code=OK curl_error='No error'; backend_error='No error'; http=404 "), std::string::npos)
      << result;
  // The 404 page above is 39 characters long, so the logged count is that of the body alone,
  // without headers.
  EXPECT_NE(result.find(" bytes=39 "), std::string::npos) << result;
  EXPECT_NE(result.find(" content_type=text/html "), std::string::npos) << result;
  EXPECT_NE(result.find(" redirect_url=<none> primary_ip=127.0.0.1 "), std::string::npos) << result;
  EXPECT_EQ(lines_with("HTTP GET start: url=" + url("missing.json") + " timeout_s=10"), 1u);
}

TEST_F(Http_Client, DownloadWritesTheWholeFileOverAnOlderOne) {
  write_file(destination(), pattern_bytes(200 * 1024));  // longer than the download: must be cut
  Http_Download_Progress progress;
  const Http_Download_Result result = http_download_to_file(url("archive.bin"), destination(), &progress);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.response_code, 200);
  EXPECT_EQ(result.curl_code, CURLE_OK);
  // Compares the full contents, so a tail of the older 200 KiB file or a damaged chunk would fail
  // here.
  EXPECT_EQ(read_file(destination()), pattern_bytes(64 * 1024));
  const Http_Progress_Values values = http_download_progress_read(&progress);
  EXPECT_EQ(values.downloaded, 64 * 1024);
  EXPECT_EQ(values.total, 64 * 1024);
  EXPECT_EQ(lines_with("HTTP download start: url=" + url("archive.bin") + " destination=" + destination() +
                       " timeout_s=1800"),
            1u);
  EXPECT_NE(line_with("HTTP download result:").find(" bytes=65536 "), std::string::npos);
}

TEST_F(Http_Client, DownloadOfAMissingFileLeavesNoFile) {
  // A file already stands at the destination, so its absence afterwards shows that the failed
  // download removed it, whoever wrote it.
  write_file(destination(), "an earlier attempt");
  Http_Download_Progress progress;
  const Http_Download_Result result = http_download_to_file(url("missing.tar.gz"), destination(), &progress);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.response_code, 404);
  EXPECT_EQ(result.curl_code, CURLE_OK);
  EXPECT_FALSE(fs::exists(destination()));
  // The result line stays Info because the transfer itself worked; the Error line that follows
  // reports that a 404 is no usable download.
  EXPECT_EQ(lines_with("[Info] [Network] HTTP download result: url=" + url("missing.tar.gz") + " curl_code=OK"), 1u);
  EXPECT_EQ(lines_with("[Error] [Network] Download of " + url("missing.tar.gz") +
                       " failed (curl_code=OK response_code=404 cancelled=false)."),
            1u);
}

// The destination is opened before anything is sent. With no transfer, curl_code keeps CURLE_OK
// and response_code is 0, so ok is the field that shows the failure.
TEST_F(Http_Client, DestinationThatCannotBeOpenedMakesNoRequest) {
  const std::string nowhere = root_.path("no-such-folder/archive.bin");
  const Http_Download_Result result = http_download_to_file(url("archive.bin"), nowhere, nullptr);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.response_code, 0);
  EXPECT_EQ(result.curl_code, CURLE_OK);
  EXPECT_EQ(lines_with("[Error] [Network] Could not open " + nowhere + " for writing."), 1u);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Http_Client, WriteFailurePartwayDeletesTheFile) {
  // The process may write no file beyond 16 KiB for a moment: the 64 KiB download fails partway.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the client can handle.
  const auto saved_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Lowers the soft limit only; the hard limit stays, so the process may raise the soft one again
  // afterwards.
  limited.rlim_cur = 16 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const Http_Download_Result result = http_download_to_file(url("archive.bin"), destination(), nullptr);
  // Limit and handler are put back before the checks, so that reporting and later tests can write
  // files of normal size.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_handler);

  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.curl_code, CURLE_WRITE_ERROR);
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_EQ(lines_with("[Error] [Network] HTTP download result: url=" + url("archive.bin") + " curl_code=WRITE_ERROR"),
            1u);
  EXPECT_EQ(lines_with("[Error] [Network] Writing " + destination() + " failed partway through the download."), 1u);
  // The write error has its own message, so the general "Download of ... failed" line must not
  // appear as well.
  EXPECT_EQ(lines_with("Download of "), 0u);
}

// One chain and its expected end. The redirects field is compared with the number in the log line,
// since the GET result is not asked for it.
struct Redirect_Row {
  const char* name;
  const char* start;  // path asked for
  CURLcode curl_code;
  s64 redirects;
  const char* final_path;  // effective_url's path; "" when the chain is refused
};

TEST_F(Http_Client, RedirectsAreFollowedFiveTimesWithinTheRules) {
  // r1 -> small.txt; c1 -> c2 -> ... -> c5 -> small.txt (5); d1 -> ... -> d6 -> small.txt (6).
  server_.redirect("/r1", "/small.txt");
  // Builds the chain link by link: c1 leads to c2, and the last, c5, leads to the file, which
  // makes five redirects in all.
  for (int i = 1; i <= 5; i++) {
    server_.redirect("/c" + std::to_string(i), i < 5 ? "/c" + std::to_string(i + 1) : "/small.txt");
  }
  for (int i = 1; i <= 6; i++) {
    server_.redirect("/d" + std::to_string(i), i < 6 ? "/d" + std::to_string(i + 1) : "/small.txt");
  }
  // 0.0.0.0 reaches this machine's server, but is not a loopback address: plain http to it is
  // refused before the connection is made.
  server_.redirect("/to-any-address", "http://0.0.0.0:" + std::to_string(server_.port()) + "/small.txt");
  server_.redirect("/to-ftp", "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/small.txt");
  // For d1 the count stops at 5 because the sixth redirect is refused. The two refused targets
  // show 1: the redirect was taken up, but the rules stopped the request to its new address.
  const Redirect_Row rows[] = {
      {"one redirect", "r1", CURLE_OK, 1, "small.txt"},
      {"five redirects", "c1", CURLE_OK, 5, "small.txt"},
      {"six redirects", "d1", CURLE_TOO_MANY_REDIRECTS, 5, ""},
      {"plain http to a non-loopback address", "to-any-address", CURLE_COULDNT_CONNECT, 1, ""},
      {"another protocol", "to-ftp", CURLE_UNSUPPORTED_PROTOCOL, 1, ""},
  };
  for (const Redirect_Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so the warning counted below can only come from this row's request.
    log_.clear();
    const Http_Get_Result result = http_get(url(row.start));
    EXPECT_EQ(result.curl_code, row.curl_code) << http_curl_code_name(result.curl_code);
    const std::string line = line_with("HTTP GET result: url=" + url(row.start));
    EXPECT_NE(line.find(" redirects=" + std::to_string(row.redirects) + " "), std::string::npos) << line;
    if (row.curl_code == CURLE_OK) {
      EXPECT_EQ(result.response_code, 200);
      EXPECT_EQ(result.body, "hello");
      EXPECT_NE(line.find(" effective_url=" + url(row.final_path) + " "), std::string::npos) << line;
    } else {
      // The GET's caller reports what the failure means.
      EXPECT_EQ(line.rfind("[Info] [Network] ", 0), 0u) << line;
    }
    // Only the row with the non-loopback address may log the warning; a refused protocol or too
    // long a chain must not.
    const bool guarded = row.curl_code == CURLE_COULDNT_CONNECT;
    EXPECT_EQ(lines_with("[Warning] [Network] HTTP refused plain http to a non-loopback address: url=http://0.0.0.0:"),
              guarded ? 1u : 0u);
  }
  // Nothing was served through the refused address.
  const std::vector<std::string> requests = server_.requests();
  // The two are the r1 and c1 rows. The d1 chain also ends at this file but is stopped before
  // reaching it.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /small.txt"), 2);
}

// Asking for such an address directly gives CURLE_UNSUPPORTED_PROTOCOL, while a redirect to it
// gives CURLE_COULDNT_CONNECT as in the test above. Code that tells failures apart must expect
// both.
TEST_F(Http_Client, PlainHttpToANonLoopbackAddressIsRefusedUnsent) {
  const std::string address = "http://0.0.0.0:" + std::to_string(server_.port()) + "/small.txt";
  const Http_Get_Result result = http_get(address);
  EXPECT_EQ(result.curl_code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(result.response_code, 0);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Http_Client, CancelFromAnotherThreadStopsAndDeletesThePartFile) {
  server_.drip("/slow.bin", 4096, 5);  // 128 chunks: about 0.6 s if nobody cancels
  Http_Download_Progress progress;
  Http_Download_Result result;
  // The thread writes result through the reference, so it may be read only after join. The
  // progress object is the part both threads use during the transfer.
  std::thread transfer([&] { result = http_download_to_file(url("slow.bin"), destination(), &progress); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits for the first bytes so the cancel lands in the middle of the transfer. The deadline lets
  // a transfer that never starts fail the check below instead of hanging here.
  while (http_download_progress_read(&progress).downloaded == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(http_download_progress_read(&progress).downloaded, 0);
  http_download_request_cancel(&progress);
  transfer.join();

  EXPECT_TRUE(http_download_cancel_requested(&progress));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.curl_code, CURLE_ABORTED_BY_CALLBACK);
  // The status is kept although the transfer was aborted, because the headers had come before the
  // cancel.
  EXPECT_EQ(result.response_code, 200);
  // Fewer than all bytes arrived, which shows that the cancel cut the transfer short and did not
  // just mark a finished one.
  EXPECT_LT(http_download_progress_read(&progress).downloaded, 512 * 1024);
  EXPECT_FALSE(fs::exists(destination()));
  EXPECT_EQ(lines_with("[Error] [Network] HTTP download result: url=" + url("slow.bin") +
                       " curl_code=ABORTED_BY_CALLBACK"),
            1u);
  // A requested cancel is no fault, so this summary is Info with cancelled=true, while the result
  // line for the same transfer is still an Error.
  EXPECT_EQ(lines_with("[Info] [Network] Download of " + url("slow.bin") +
                       " failed (curl_code=ABORTED_BY_CALLBACK response_code=200 cancelled=true)."),
            1u);
}

// Without a length from the server the total becomes 0, meaning unknown, even over the caller's
// preset. The download still succeeds, so a progress display must not divide by total unchecked.
TEST_F(Http_Client, NoLengthSetsTotalToZeroWhileTheBytesArrive) {
  server_.omit_length("/archive.bin");
  Http_Download_Progress progress;
  progress.total = 12345;  // the caller's preset, from the manifest
  const Http_Download_Result result = http_download_to_file(url("archive.bin"), destination(), &progress);
  EXPECT_TRUE(result.ok);
  const Http_Progress_Values values = http_download_progress_read(&progress);
  EXPECT_EQ(values.total, 0);
  EXPECT_EQ(values.downloaded, 64 * 1024);
  EXPECT_EQ(read_file(destination()).size(), 64u * 1024);
}

TEST_F(Http_Client, RuntimeLineOnceBeforeTheFirstStartLine) {
  // The line is logged once per process, and earlier tests may have used that up; the reset makes
  // it due again.
  http_runtime_configuration_reset();
  http_get(url("small.txt"));
  http_download_to_file(url("archive.bin"), destination(), nullptr);
  http_get(url("missing"));
  const std::vector<std::string> texts = log_.texts();
  size_t runtime_lines = 0;
  // Starting at texts.size() stands for "not found", which is larger than any real index and works
  // with std::min.
  size_t first_runtime = texts.size();
  size_t first_start = texts.size();
  for (size_t i = 0; i < texts.size(); i++) {
    if (texts[i].find("HTTP runtime: libcurl=") != std::string::npos) {
      runtime_lines++;
      first_runtime = std::min(first_runtime, i);
    }
    if (texts[i].find(" start: url=") != std::string::npos) first_start = std::min(first_start, i);
  }
  EXPECT_EQ(runtime_lines, 1u);
  EXPECT_LT(first_runtime, first_start);
  // Stops the test when no runtime line was found, since the next lines would index past the end.
  ASSERT_LT(first_runtime, texts.size());
  EXPECT_EQ(texts[first_runtime].rfind("[Info] [Network] HTTP runtime: libcurl=", 0), 0u);
  EXPECT_NE(texts[first_runtime].find(" native_ca_option=false"), std::string::npos) << texts[first_runtime];
}

// Calls the logging procedure directly with made-up results, so exact texts can be checked without
// a network. The last argument decides whether a failed transfer is logged as Error or stays Info.
TEST(Http_Client_Result_Line, TextsLevelsAndErrors) {
  Captured_Log log;
  Http_Diagnostics diagnostics;
  diagnostics.response_code = 302;
  diagnostics.redirects = 2;
  diagnostics.effective_url = "";
  diagnostics.content_type = "text/plain";
  // With nothing in the buffer, backend_error falls back to 'No error', the text for the code; the
  // second call shows a filled buffer printed as it is.
  const char empty_buffer[CURL_ERROR_SIZE] = {};
  http_log_result("GET", "https://example.invalid/a", CURLE_OK, empty_buffer, diagnostics, 7, false);
  const char backend[CURL_ERROR_SIZE] = "Connection timed out after 10001 milliseconds";
  http_log_result("download", "https://example.invalid/b", CURLE_OPERATION_TIMEDOUT, backend, Http_Diagnostics{}, 0,
                  true);
  // A failure its caller reports stays Info.
  http_log_result("GET", "https://example.invalid/c", CURLE_COULDNT_CONNECT, empty_buffer, Http_Diagnostics{}, 0, false);
  const std::vector<std::string> texts = log.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2].rfind("[Info] [Network] HTTP GET result: url=https://example.invalid/c curl_code=COULDNT_CONNECT ",
                           0),
            0u)
      << texts[2];
  EXPECT_EQ(texts[0],
            "[Info] [Network] HTTP GET result: url=https://example.invalid/a curl_code=OK curl_error='No error'; "
            "backend_error='No error'; http=302 connect_http=0 os_error=0 ssl_verify_result=0 redirects=2 bytes=7 "
            "total_s=" + tprint("%", 0.0) + " effective_url=<empty> redirect_url=<none> primary_ip=<none> "
            "local_ip=<none> content_type=text/plain cainfo=<none> capath=<none>\n");
  EXPECT_EQ(texts[1].rfind("[Error] [Network] HTTP download result: url=https://example.invalid/b "
                           "curl_code=OPERATION_TIMEDOUT curl_error='" +
                               std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                               "'; backend_error='Connection timed out after 10001 milliseconds'; http=0 ",
                           0),
            0u)
      << texts[1];
}

TEST(Http_Client_Names, CurlCodesByName) {
  // The names are the constants without their CURLE_ prefix. CURL_LAST is the end marker of the
  // enum and not an error, so it gets UNKNOWN.
  const std::pair<CURLcode, std::string_view> rows[] = {
      {CURLE_OK, "OK"},
      {CURLE_UNSUPPORTED_PROTOCOL, "UNSUPPORTED_PROTOCOL"},
      {CURLE_COULDNT_RESOLVE_HOST, "COULDNT_RESOLVE_HOST"},
      {CURLE_WRITE_ERROR, "WRITE_ERROR"},
      {CURLE_OPERATION_TIMEDOUT, "OPERATION_TIMEDOUT"},
      {CURLE_ABORTED_BY_CALLBACK, "ABORTED_BY_CALLBACK"},
      {CURLE_TOO_MANY_REDIRECTS, "TOO_MANY_REDIRECTS"},
      {CURLE_PEER_FAILED_VERIFICATION, "PEER_FAILED_VERIFICATION"},
      {CURLE_UNRECOVERABLE_POLL, "UNRECOVERABLE_POLL"},
      {CURL_LAST, "UNKNOWN"},
  };
  for (const auto& [code, name] : rows) EXPECT_EQ(http_curl_code_name(code), name);
}

TEST(Http_Client_Names, LoopbackAddresses) {
  const std::pair<std::string_view, bool> rows[] = {
      {"http://127.0.0.1:8080/updates/", true},
      {"http://127.255.3.4/", true},
      {"https://localhost/x", true},
      {"http://LOCALHOST:99", true},
      {"http://[::1]:8080/", true},
      {"http://user:pw@127.0.0.1/", true},
      {"http://127.0.0.1@example.com/", false},
      {"http://example.com/#@127.0.0.1/", false},
      {"http://example.com/127.0.0.1", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://128.0.0.1/", false},
      {"http://127.0.0.256/", false},
      {"http://127.0.0/", false},
      {"http://0.0.0.0/", false},
      {"http://[::2]/", false},
      {"http://localhost.example.com/", false},
      {"127.0.0.1", false},
      {"", false},
  };
  for (const auto& [url, loopback] : rows) EXPECT_EQ(http_url_is_loopback(url), loopback) << url;
}

struct Sha_Row {
  const char* name;
  std::string bytes;
  const char* hex;  // nullptr: compared with the digest of the bytes in one piece
};

// Known digests cover the empty and the short text. The large one has 12345 bytes beyond two whole
// MiB, so a tail left out of the hash would change the digest.
TEST(Http_Client_Sha256, FilesOfEverySize) {
  Temporary_Game_Root root;
  const Sha_Row rows[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"across several reads", pattern_bytes(2 * 1048576 + 12345), nullptr},
  };
  for (const Sha_Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = root.path("hashed.bin");
    write_file(path, row.bytes);
    const Sha256_Result result = sha256_file(path);
    EXPECT_TRUE(result.ok);
    if (row.hex) {
      EXPECT_EQ(sha256_to_hex(result.digest), row.hex);
    } else {
      Sha256_Digest whole{};
      // Hashes the same bytes from memory in one call, as a reference independent of how the file
      // is read in pieces.
      crypto_hash_sha256(whole.data(), reinterpret_cast<const u8*>(row.bytes.data()), row.bytes.size());
      EXPECT_EQ(result.digest, whole);
    }
  }
}

// Failing to open and failing to read are logged differently but return the same: ok is false and
// the digest all zero. Callers must test ok before they compare digests.
TEST(Http_Client_Sha256, UnreadableFilesGiveZeroDigests) {
  Temporary_Game_Root root;
  Captured_Log log;
  const std::string missing = root.path("missing.bin");
  const Sha256_Result not_there = sha256_file(missing);
  EXPECT_FALSE(not_there.ok);
  EXPECT_EQ(not_there.digest, Sha256_Digest{});
  EXPECT_EQ(log.count_containing("[Error] [Network] Could not open " + missing + " to hash it."), 1u);

  const std::string folder = root.path("data");  // opens, but cannot be read
  const Sha256_Result folder_result = sha256_file(folder);
  EXPECT_FALSE(folder_result.ok);
  EXPECT_EQ(folder_result.digest, Sha256_Digest{});
  EXPECT_EQ(log.count_containing("[Error] [Network] Reading " + folder + " failed while hashing it."), 1u);
}

}  // namespace http_client_test
