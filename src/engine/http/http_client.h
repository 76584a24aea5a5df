#pragma once
// The updater's HTTP client over libcurl's easy interface: one GET into memory, one streamed
// download into a file with progress and cancel, each on a fresh handle, made once and logged in
// detail; and the SHA-256 of a file. Only https:// is spoken (http:// too, for a loopback host,
// which the tests use), also across redirects, which stop after five.
// State: the transfers block their calling thread (the updater's workers); a progress record is
// shared with the frame thread word by word.
#include <array>
#include <atomic>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "engine/base.h"

struct Http_Download_Progress {
  std::atomic<s64> downloaded{0};
  std::atomic<s64> total{0};  // 0 while the server announced no length
  std::atomic<s32> cancel_requested{0};
};

struct Http_Diagnostics {
  f64 total_s = 0;
  s64 response_code = 0;
  s64 connect_code = 0;
  s64 os_error = 0;
  s64 ssl_verify_result = 0;
  s64 redirects = 0;
  const char* effective_url = nullptr;  // the handle's texts: valid until its cleanup
  const char* redirect_url = nullptr;
  const char* primary_ip = nullptr;
  const char* local_ip = nullptr;
  const char* content_type = nullptr;
  const char* cainfo = nullptr;
  const char* capath = nullptr;
};

inline constexpr s64 HTTP_GET_TIMEOUT_S = 10;
inline constexpr s64 HTTP_DOWNLOAD_TIMEOUT_S = 1800;
inline constexpr s64 HTTP_MAX_REDIRECTS = 5;

struct Http_Get_Result {
  std::string body;
  s64 response_code = 0;
  CURLcode curl_code = CURLE_OK;
};
Http_Get_Result http_get(std::string_view url);

struct Http_Download_Result {
  bool ok = false;
  s64 response_code = 0;
  CURLcode curl_code = CURLE_OK;
};
// Creates or cuts the file; on every failure after it was opened it is deleted.
Http_Download_Result http_download_to_file(std::string_view url, std::string_view destination,
                                           Http_Download_Progress* progress);
void http_download_request_cancel(Http_Download_Progress* progress);
bool http_download_cancel_requested(const Http_Download_Progress* progress);
struct Http_Progress_Values {
  s64 downloaded = 0;
  s64 total = 0;
};
Http_Progress_Values http_download_progress_read(const Http_Download_Progress* progress);

using Sha256_Digest = std::array<u8, 32>;
struct Sha256_Result {
  Sha256_Digest digest{};  // all zero on failure
  bool ok = false;
};
Sha256_Result sha256_file(std::string_view path);
std::string sha256_to_hex(const Sha256_Digest& digest);

// The transfer's one result line (Info, or Error when the curl code is not OK and
// `failure_is_error`); texts of the diagnostics print as "<none>" when null and "<empty>" when
// empty. A GET's caller says once what its failure means (an update service that cannot be
// reached is a Warning), so its result line stays Info; a failed download is an Error.
void http_log_result(std::string_view kind, std::string_view url, CURLcode curl_code, const char* error_buffer,
                     const Http_Diagnostics& diagnostics, s64 bytes, bool failure_is_error);

// The runtime line is logged once per process; for tests, the next transfer logs it again.
void http_runtime_configuration_reset();
// Makes every running and later transfer of the process end at its next progress call
// (ABORTED_BY_CALLBACK): the client's quit must not wait out a transfer's time-out, nor leave a
// worker running while the process ends. `http_allow_transfers` takes it back (tests).
void http_request_stop_all();
void http_allow_transfers();

// A curl code's name without the CURLE_ prefix ("OK", "ABORTED_BY_CALLBACK", ...).
std::string_view http_curl_code_name(CURLcode code);
// Whether the address's host is 127.x.y.z, localhost or [::1].
bool http_url_is_loopback(std::string_view url);
