/*
 * Runs blocking HTTP transfers through libcurl, into memory or into a file, and hashes files with
 * SHA-256. A transfer logs the runtime line, makes sure libcurl is set up, configures a fresh
 * handle, performs, then collects and logs diagnostics before the handle is freed, because the
 * diagnostic texts belong to it. Plain http is limited to loopback twice over: by the URL's text
 * when the handle is configured, and by the actual address when a socket is opened. One
 * process-wide stop flag and a cancel flag per download reach a running transfer through libcurl's
 * progress callback, so another thread can end it.
 */
#include "engine/http/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "engine/memory.h"

namespace {

// One read's worth of data, 1 MiB; memory use stays the same however large the file is.
constexpr size_t SHA256_BUFFER_BYTES = 1048576;

// libcurl's global set-up is not thread-safe: the first transfer of any thread runs it, once.
std::once_flag curl_global_once;

// The runtime line's flag: a transfer that finds it clear logs the line before its start line,
// and a concurrent one waits for that.
std::mutex runtime_configuration_mutex;
bool runtime_configuration_logged = false;

// What the write and progress callbacks of one download share. It lives on the stack of
// http_download_to_file, which outlasts the transfer. `write_failed` lets that function tell a
// disk failure from a network one.
struct Http_Download_State {
  int file = -1;
  Http_Download_Progress* progress = nullptr;
  bool write_failed = false;
};

// Must run before curl_easy_init, which would otherwise do the global set-up itself, without this
// guard. A failure is logged and not tried again, since call_once counts a normal return as done.
void http_curl_global_init() {
  std::call_once(curl_global_once, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      log_error(Log_Subsystem::NETWORK, "HTTP could not initialise libcurl: curl_code=%", http_curl_code_name(code));
    }
  });
}

// Keeps a missing text and an empty one apart in the log, and keeps null away from the formatter.
const char* http_text(const char* text) {
  if (!text) return "<none>";
  if (!text[0]) return "<empty>";
  return text;
}

// Judges the resolved address, not a name. IPv4 loopback is the whole 127 block, so only the top
// byte counts: 0x7F000001 >> 24 is 127. Families other than IPv4 and IPv6 are not loopback.
bool http_address_is_loopback(const curl_sockaddr* address) {
  if (address->family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address->addr);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    // An IPv4 address mapped into IPv6 keeps its four bytes at 12 to 15, so byte 12 is the one
    // that must be 127.
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Plain http is allowed for a loopback base address only, and a redirect may name any host: so
// every connection that would carry plain http is checked here, before it is made, and refused
// unless it goes to the loopback interface.
curl_socket_t http_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  CURL* handle = static_cast<CURL*>(user);
  const char* url = nullptr;
  // During a redirect this is the URL of the current hop, so each hop is judged by its own scheme.
  // If no URL comes back, the connection counts as plain http and must go to loopback.
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
  const bool https = url && strncasecmp(url, "https://", 8) == 0;
  if (!https && !http_address_is_loopback(address)) {
    log_warning(Log_Subsystem::NETWORK, "HTTP refused plain http to a non-loopback address: url=%", http_text(url));
    // libcurl takes this as a failed connection, and the transfer ends with an error code.
    return CURL_SOCKET_BAD;
  }
  // libcurl leaves creating the socket to this callback, so it has to be done here. SOCK_CLOEXEC
  // keeps it from leaking into child processes.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Returns OK, or the code of a restriction libcurl did not accept (the transfer is then not made).
CURLcode http_curl_setup(CURL* handle, std::string_view url, s64 timeout_s) {
  // libcurl reads a zero-terminated string and keeps its own copy, so the text need only last for
  // the call.
  const char* url_text = temporary_copy(url).data();
  const CURLcode url_option = curl_easy_setopt(handle, CURLOPT_URL, url_text);
  const CURLcode follow_option = curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  const CURLcode timeout_option = curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(timeout_s));
  // The native certificate-store option means nothing with OpenSSL on Linux: libcurl's default
  // CA bundle is already the system's store, so it is not set.
  if (url_option != CURLE_OK || follow_option != CURLE_OK || timeout_option != CURLE_OK) {
    // Failures of these three options are logged but do not decide the return value, which speaks
    // for the restrictions below.
    log_error(Log_Subsystem::NETWORK,
              "HTTP setup failed: url=% url_option=% follow_option=% timeout_option=% ssl_option=% timeout_s=%", url,
              http_curl_code_name(url_option), http_curl_code_name(follow_option), http_curl_code_name(timeout_option),
              "unset", timeout_s);
  }

  // The archive's integrity rests on the signed manifest, but nothing is fetched in the clear
  // from anywhere but this machine, and redirects do not run on forever.
  const bool loopback = http_url_is_loopback(url);
  // The same list governs the first request and redirects, so an https URL cannot be redirected
  // down to http. A loopback URL may use both, which is why it also needs the socket check.
  const char* protocols = loopback ? "http,https" : "https";
  const CURLcode protocols_option = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
  const CURLcode redirect_protocols_option = curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  const CURLcode max_redirects_option =
      curl_easy_setopt(handle, CURLOPT_MAXREDIRS, static_cast<long>(HTTP_MAX_REDIRECTS));
  CURLcode socket_option = CURLE_OK;
  // For other URLs only https is permitted, so no plain connection can arise and the callback is
  // not needed. The handle is passed as its data so that it can ask for the current URL.
  if (loopback) {
    socket_option = curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, http_open_socket);
    if (socket_option == CURLE_OK) socket_option = curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, handle);
  }
  // All four options are tried before any is judged, so the log line shows every outcome. The
  // first failure is returned and the callers then skip the transfer.
  for (CURLcode code : {protocols_option, redirect_protocols_option, max_redirects_option, socket_option}) {
    if (code == CURLE_OK) continue;
    log_error(Log_Subsystem::NETWORK,
              "HTTP setup could not restrict the transfer, so it is not made: url=% protocols_option=% "
              "redirect_protocols_option=% max_redirects_option=% socket_option=%",
              url, http_curl_code_name(protocols_option), http_curl_code_name(redirect_protocols_option),
              http_curl_code_name(max_redirects_option), http_curl_code_name(socket_option));
    return code;
  }
  return CURLE_OK;
}

// libcurl writes a `long`, so the value goes through a local of that type rather than straight
// into the s64. It stays 0 if libcurl has no answer.
void http_long_info(CURL* handle, CURLINFO info, s64* out) {
  long value = 0;
  curl_easy_getinfo(handle, info, &value);
  *out = value;
}

// The text is not copied: the pointer belongs to the handle and dies with curl_easy_cleanup. It is
// null when libcurl has nothing to report.
void http_text_info(CURL* handle, CURLINFO info, const char** out) {
  const char* value = nullptr;
  curl_easy_getinfo(handle, info, &value);
  *out = value;
}

// Also works on a handle that was never performed; the fields then mostly hold zeros and nulls.
// The result must be used before the handle is cleaned up.
Http_Diagnostics http_collect_diagnostics(CURL* handle) {
  Http_Diagnostics d;
  f64 total_s = 0;
  curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &total_s);
  d.total_s = total_s;
  http_long_info(handle, CURLINFO_RESPONSE_CODE, &d.response_code);
  http_long_info(handle, CURLINFO_HTTP_CONNECTCODE, &d.connect_code);
  http_long_info(handle, CURLINFO_OS_ERRNO, &d.os_error);
  http_long_info(handle, CURLINFO_SSL_VERIFYRESULT, &d.ssl_verify_result);
  http_long_info(handle, CURLINFO_REDIRECT_COUNT, &d.redirects);
  http_text_info(handle, CURLINFO_EFFECTIVE_URL, &d.effective_url);
  http_text_info(handle, CURLINFO_REDIRECT_URL, &d.redirect_url);
  http_text_info(handle, CURLINFO_PRIMARY_IP, &d.primary_ip);
  http_text_info(handle, CURLINFO_LOCAL_IP, &d.local_ip);
  http_text_info(handle, CURLINFO_CONTENT_TYPE, &d.content_type);
  http_text_info(handle, CURLINFO_CAINFO, &d.cainfo);
  http_text_info(handle, CURLINFO_CAPATH, &d.capath);
  return d;
}

void http_log_runtime_configuration() {
  std::lock_guard lock(runtime_configuration_mutex);
  if (runtime_configuration_logged) return;
  // Set before the query, so a null answer is warned about once and not on every transfer.
  runtime_configuration_logged = true;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info) {
    log_warning(Log_Subsystem::NETWORK, "HTTP diagnostics: curl_version_info returned null.");
    return;
  }
  // The default CA file and path arrived with the structure's ninth revision.
  const bool has_ca = info->age >= CURLVERSION_NINTH;
  log_info(Log_Subsystem::NETWORK,
           "HTTP runtime: libcurl=% host=% tls=% features=% default_cainfo=% default_capath=% native_ca_option=false",
           http_text(info->version), http_text(info->host), http_text(info->ssl_version), info->features,
           http_text(has_ca ? info->cainfo : nullptr), http_text(has_ca ? info->capath : nullptr));
}

// Zeroes the error buffer and hands it to libcurl; the warning names the operation.
void http_install_error_buffer(CURL* handle, char* buffer, std::string_view url, bool download) {
  // libcurl need not write a message for every failure. The zeroed buffer then reads as empty, and
  // http_log_result falls back to the general text for the code. The buffer has to stay alive as
  // long as the handle may use it.
  std::memset(buffer, 0, CURL_ERROR_SIZE);
  const CURLcode code = curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, buffer);
  if (code == CURLE_OK) return;
  if (download) {
    log_warning(Log_Subsystem::NETWORK, "HTTP download could not install Curl's error buffer: url=% curl_code=%", url,
                http_curl_code_name(code));
  } else {
    log_warning(Log_Subsystem::NETWORK, "HTTP GET could not install Curl's error buffer: url=% curl_code=%", url,
                http_curl_code_name(code));
  }
}

// libcurl always passes an element size of 1, so `count` is the number of bytes. Returning any
// other number would abort the transfer.
size_t http_body_write(char* data, size_t, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, count);
  return count;
}

// Writes the whole block, however many calls that takes: if 10000 of 16384 bytes go out, the next
// call starts at byte 10000 with 6384 left. An interrupted call is repeated.
size_t http_file_write(char* data, size_t, size_t count, void* user) {
  auto* state = static_cast<Http_Download_State*>(user);
  size_t written = 0;
  while (written < count) {
    const ssize_t n = write(state->file, data + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure too, since repeating it could loop forever.
    // Returning 0 for a block that had data makes libcurl stop with a write error.
    if (n <= 0) {
      state->write_failed = true;
      return 0;
    }
    written += static_cast<size_t>(n);
  }
  return count;
}

// Shared by all transfers on all threads. Relaxed order is enough, because the flag carries a bare
// yes or no and no other data depends on it.
std::atomic<bool> http_stop_requested{false};

// A non-zero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK.
int http_get_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return http_stop_requested.load(std::memory_order_relaxed) ? 1 : 0;
}

// Publishes the counts for other threads and answers whether to abort. The global stop is tested
// first, so it also ends a download that has no progress object. libcurl passes a total of 0 while
// the size is unknown.
int http_download_progress(void* user, curl_off_t total, curl_off_t downloaded, curl_off_t, curl_off_t) {
  if (http_stop_requested.load(std::memory_order_relaxed)) return 1;
  auto* state = static_cast<Http_Download_State*>(user);
  if (!state || !state->progress) return 0;
  state->progress->downloaded.store(downloaded, std::memory_order_relaxed);
  state->progress->total.store(total, std::memory_order_relaxed);
  return state->progress->cancel_requested.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

void http_delete_file(const std::string& path) { unlink(path.c_str()); }

}  // namespace

// The flag stays up until http_allow_transfers clears it, so transfers started in the meantime are
// aborted as well.
void http_request_stop_all() { http_stop_requested.store(true, std::memory_order_relaxed); }
void http_allow_transfers() { http_stop_requested.store(false, std::memory_order_relaxed); }

// Makes the next transfer log the runtime line again. The lock is the one the logging holds, so a
// reset cannot fall in the middle of it.
void http_runtime_configuration_reset() {
  std::lock_guard lock(runtime_configuration_mutex);
  runtime_configuration_logged = false;
}

// Writes the one summary line of a transfer. The texts in `d` still belong to the curl handle, so
// this has to run before curl_easy_cleanup. The level depends on the curl code alone: an HTTP
// status such as 404 with CURLE_OK is logged as information.
void http_log_result(std::string_view kind, std::string_view url, CURLcode curl_code, const char* error_buffer,
                     const Http_Diagnostics& d, s64 bytes, bool failure_is_error) {
  const char* curl_error = curl_easy_strerror(curl_code);
  const char* backend_error = error_buffer && error_buffer[0] ? error_buffer : curl_error;
  // The marks are filled by position from the same argument list in both calls below, so a new
  // field must be added in all three places.
  const std::string_view fmt =
      "HTTP % result: url=% curl_code=% curl_error='%'; backend_error='%'; http=% connect_http=% os_error=% "
      "ssl_verify_result=% redirects=% bytes=% total_s=% effective_url=% redirect_url=% primary_ip=% local_ip=% "
      "content_type=% cainfo=% capath=%";
  if (curl_code != CURLE_OK && failure_is_error) {
    log_error(Log_Subsystem::NETWORK, fmt, kind, url, http_curl_code_name(curl_code), curl_error, backend_error,
              d.response_code, d.connect_code, d.os_error, d.ssl_verify_result, d.redirects, bytes, d.total_s,
              http_text(d.effective_url), http_text(d.redirect_url), http_text(d.primary_ip), http_text(d.local_ip),
              http_text(d.content_type), http_text(d.cainfo), http_text(d.capath));
  } else {
    log_info(Log_Subsystem::NETWORK, fmt, kind, url, http_curl_code_name(curl_code), curl_error, backend_error,
             d.response_code, d.connect_code, d.os_error, d.ssl_verify_result, d.redirects, bytes, d.total_s,
             http_text(d.effective_url), http_text(d.redirect_url), http_text(d.primary_ip), http_text(d.local_ip),
             http_text(d.content_type), http_text(d.cainfo), http_text(d.capath));
  }
}

// Fetches a URL into memory. The HTTP status is passed on and not judged: a 404 arrives as
// CURLE_OK with its body, so callers have to check `response_code` as well as `curl_code`. The
// body may be partial when the transfer fails.
Http_Get_Result http_get(std::string_view url) {
  http_log_runtime_configuration();
  log_info(Log_Subsystem::NETWORK, "HTTP GET start: url=% timeout_s=%", url, HTTP_GET_TIMEOUT_S);
  http_curl_global_init();
  CURL* handle = curl_easy_init();
  quorls_assert(handle, "curl_easy_init returned null for %", url);
  // Still handled after the assertion, for the case that execution goes on past it.
  if (!handle) return {{}, 0, CURLE_FAILED_INIT};
  char error_buffer[CURL_ERROR_SIZE];
  http_install_error_buffer(handle, error_buffer, url, /*download=*/false);
  CURLcode curl_code = http_curl_setup(handle, url, HTTP_GET_TIMEOUT_S);
  std::string body;
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, http_body_write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  // libcurl leaves progress callbacks off by default. Without this line the stop flag would have
  // no effect on a GET.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, http_get_progress);
  // A handle that could not be restricted is never performed; the set-up code then takes the place
  // of the transfer's result and is logged like one.
  if (curl_code == CURLE_OK) curl_code = curl_easy_perform(handle);
  const Http_Diagnostics diagnostics = http_collect_diagnostics(handle);
  Http_Get_Result result;
  result.response_code = diagnostics.response_code;
  result.curl_code = curl_code;
  result.body = std::move(body);
  // The body has moved into the result by now, so its size is read from there.
  http_log_result("GET", url, curl_code, error_buffer, diagnostics, static_cast<s64>(result.body.size()),
                  /*failure_is_error=*/false);
  curl_easy_cleanup(handle);
  return result;
}

// Streams a URL into a file and succeeds only with status 200, a clean transfer and a file that
// was written and closed without error. Every failure after the file is opened deletes it, so no
// partial download is left under `destination`. `progress` may be null, which gives up counts and
// cancelling.
Http_Download_Result http_download_to_file(std::string_view url, std::string_view destination,
                                           Http_Download_Progress* progress) {
  http_log_runtime_configuration();
  log_info(Log_Subsystem::NETWORK, "HTTP download start: url=% destination=% timeout_s=%", url, destination,
           HTTP_DOWNLOAD_TIMEOUT_S);
  const std::string path(destination);
  Http_Download_State state;
  state.progress = progress;
  // Truncates what was there, so the previous content is lost even if the download then fails.
  state.file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (state.file < 0) {
    log_error(Log_Subsystem::NETWORK, "Could not open % for writing.", destination);
    // The curl code is CURLE_OK here because no transfer took place; the leading false is what
    // marks the failure.
    return {false, 0, CURLE_OK};
  }
  http_curl_global_init();
  CURL* handle = curl_easy_init();
  quorls_assert(handle, "curl_easy_init returned null for %", url);
  if (!handle) {
    close(state.file);
    http_delete_file(path);
    return {false, 0, CURLE_FAILED_INIT};
  }
  char error_buffer[CURL_ERROR_SIZE];
  http_install_error_buffer(handle, error_buffer, url, /*download=*/true);
  CURLcode curl_code = http_curl_setup(handle, url, HTTP_DOWNLOAD_TIMEOUT_S);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, http_file_write);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, http_download_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state);
  if (curl_code == CURLE_OK) curl_code = curl_easy_perform(handle);
  const Http_Diagnostics diagnostics = http_collect_diagnostics(handle);
  const s64 response_code = diagnostics.response_code;
  // Logged before the cleanup that frees the diagnostic texts. The byte count comes from the
  // progress object and reads 0 without one.
  http_log_result("download", url, curl_code, error_buffer, diagnostics,
                  progress ? progress->downloaded.load(std::memory_order_relaxed) : 0, /*failure_is_error=*/true);
  curl_easy_cleanup(handle);
  // A failed close loses written data as surely as a failed write.
  if (close(state.file) != 0) state.write_failed = true;

  // Tested before the curl code because a disk failure usually shows up there as well, as a write
  // error, and would be reported as a failed download. A failed close can even come with CURLE_OK.
  if (state.write_failed) {
    log_error(Log_Subsystem::NETWORK, "Writing % failed partway through the download.", destination);
    http_delete_file(path);
    return {false, response_code, curl_code};
  }
  // The body of an error page is written to the file like any other, so a status other than 200
  // must remove it again.
  if (curl_code != CURLE_OK || response_code != 200) {
    // A cancel was asked for and is logged as information; other failures are errors. The outcome
    // for the file and the caller is the same.
    const bool cancelled = http_download_cancel_requested(progress);
    if (cancelled) {
      log_info(Log_Subsystem::NETWORK, "Download of % failed (curl_code=% response_code=% cancelled=%).", url,
               http_curl_code_name(curl_code), response_code, cancelled);
    } else {
      log_error(Log_Subsystem::NETWORK, "Download of % failed (curl_code=% response_code=% cancelled=%).", url,
                http_curl_code_name(curl_code), response_code, cancelled);
    }
    http_delete_file(path);
    return {false, response_code, curl_code};
  }
  return {true, 200, CURLE_OK};
}

// Only raises the flag. The download ends at its next progress callback and returns through its
// failure path, which removes the file.
void http_download_request_cancel(Http_Download_Progress* progress) {
  if (progress) progress->cancel_requested.store(1);
}

bool http_download_cancel_requested(const Http_Download_Progress* progress) {
  return progress && progress->cancel_requested.load() != 0;
}

// The two counts are loaded one after the other while the transfer may be updating them, so they
// can come from different callbacks. A null object gives default values.
Http_Progress_Values http_download_progress_read(const Http_Download_Progress* progress) {
  if (!progress) return {};
  return {progress->downloaded.load(), progress->total.load()};
}

// Hashes a file block by block. `ok` is set only after the final step succeeds, so an early return
// hands back a default result whose digest must not be used.
Sha256_Result sha256_file(std::string_view path) {
  const std::string file_path(path);
  const int file = open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    log_error(Log_Subsystem::NETWORK, "Could not open % to hash it.", path);
    return {};
  }
  Sha256_Result result;
  crypto_hash_sha256_state hash;
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure and calling it each time is fine.
  if (sodium_init() < 0 || crypto_hash_sha256_init(&hash) != 0) {
    close(file);
    return {};
  }
  // On the heap, because 1 MiB is a lot for a thread's stack.
  const std::unique_ptr<u8[]> buffer(new u8[SHA256_BUFFER_BYTES]());
  for (;;) {
    const ssize_t n = read(file, buffer.get(), SHA256_BUFFER_BYTES);
    // An interrupted read has consumed nothing and is simply repeated. Zero, tested further down,
    // is the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log_error(Log_Subsystem::NETWORK, "Reading % failed while hashing it.", path);
      close(file);
      return {};
    }
    if (n == 0) break;
    if (crypto_hash_sha256_update(&hash, buffer.get(), static_cast<unsigned long long>(n)) != 0) {
      close(file);
      return {};
    }
  }
  close(file);
  if (crypto_hash_sha256_final(&hash, result.digest.data()) != 0) return {};
  result.ok = true;
  return result;
}

// Two lower-case digits per byte, the high half first: 0xA7 gives HEX[10] and HEX[7], "a7".
std::string sha256_to_hex(const Sha256_Digest& digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text(digest.size() * 2, '0');
  for (size_t i = 0; i < digest.size(); i++) {
    text[2 * i] = HEX[digest[i] >> 4];
    text[2 * i + 1] = HEX[digest[i] & 0xF];
  }
  return text;
}

// The code is the index into the table, so the order must follow libcurl's numbering: code 7 is
// COULDNT_CONNECT. The OBSOLETE entries hold the places of retired numbers and cannot be dropped.
std::string_view http_curl_code_name(CURLcode code) {
  static constexpr std::string_view NAMES[] = {
      "OK", "UNSUPPORTED_PROTOCOL", "FAILED_INIT", "URL_MALFORMAT", "NOT_BUILT_IN", "COULDNT_RESOLVE_PROXY",
      "COULDNT_RESOLVE_HOST", "COULDNT_CONNECT", "WEIRD_SERVER_REPLY", "REMOTE_ACCESS_DENIED", "FTP_ACCEPT_FAILED",
      "FTP_WEIRD_PASS_REPLY", "FTP_ACCEPT_TIMEOUT", "FTP_WEIRD_PASV_REPLY", "FTP_WEIRD_227_FORMAT",
      "FTP_CANT_GET_HOST", "HTTP2", "FTP_COULDNT_SET_TYPE", "PARTIAL_FILE", "FTP_COULDNT_RETR_FILE", "OBSOLETE20",
      "QUOTE_ERROR", "HTTP_RETURNED_ERROR", "WRITE_ERROR", "OBSOLETE24", "UPLOAD_FAILED", "READ_ERROR",
      "OUT_OF_MEMORY", "OPERATION_TIMEDOUT", "OBSOLETE29", "FTP_PORT_FAILED", "FTP_COULDNT_USE_REST", "OBSOLETE32",
      "RANGE_ERROR", "HTTP_POST_ERROR", "SSL_CONNECT_ERROR", "BAD_DOWNLOAD_RESUME", "FILE_COULDNT_READ_FILE",
      "LDAP_CANNOT_BIND", "LDAP_SEARCH_FAILED", "OBSOLETE40", "FUNCTION_NOT_FOUND", "ABORTED_BY_CALLBACK",
      "BAD_FUNCTION_ARGUMENT", "OBSOLETE44", "INTERFACE_FAILED", "OBSOLETE46", "TOO_MANY_REDIRECTS", "UNKNOWN_OPTION",
      "SETOPT_OPTION_SYNTAX", "OBSOLETE50", "OBSOLETE51", "GOT_NOTHING", "SSL_ENGINE_NOTFOUND",
      "SSL_ENGINE_SETFAILED", "SEND_ERROR", "RECV_ERROR", "OBSOLETE57", "SSL_CERTPROBLEM", "SSL_CIPHER",
      "PEER_FAILED_VERIFICATION", "BAD_CONTENT_ENCODING", "OBSOLETE62", "FILESIZE_EXCEEDED", "USE_SSL_FAILED",
      "SEND_FAIL_REWIND", "SSL_ENGINE_INITFAILED", "LOGIN_DENIED", "TFTP_NOTFOUND", "TFTP_PERM", "REMOTE_DISK_FULL",
      "TFTP_ILLEGAL", "TFTP_UNKNOWNID", "REMOTE_FILE_EXISTS", "TFTP_NOSUCHUSER", "OBSOLETE75", "OBSOLETE76",
      "SSL_CACERT_BADFILE", "REMOTE_FILE_NOT_FOUND", "SSH", "SSL_SHUTDOWN_FAILED", "AGAIN", "SSL_CRL_BADFILE",
      "SSL_ISSUER_ERROR", "FTP_PRET_FAILED", "RTSP_CSEQ_ERROR", "RTSP_SESSION_ERROR", "FTP_BAD_FILE_LIST",
      "CHUNK_FAILED", "NO_CONNECTION_AVAILABLE", "SSL_PINNEDPUBKEYNOTMATCH", "SSL_INVALIDCERTSTATUS", "HTTP2_STREAM",
      "RECURSIVE_API_CALL", "AUTH_ERROR", "HTTP3", "QUIC_CONNECT_ERROR", "PROXY", "SSL_CLIENTCERT",
      "UNRECOVERABLE_POLL",
  };
  // Catches a libcurl whose list has a different length; it cannot notice two names that are
  // swapped.
  static_assert(std::size(NAMES) == CURL_LAST, "every curl code has its name");
  const auto index = static_cast<size_t>(code);
  // A negative code turns into a huge index in the cast, so this one comparison covers both ends.
  return index < std::size(NAMES) ? NAMES[index] : std::string_view("UNKNOWN");
}

// Decides from the text alone, without a name lookup, and answers false for whatever it cannot
// parse. http_curl_setup uses the answer to allow plain http, so a form accepted here widens what
// may be fetched unencrypted.
bool http_url_is_loopback(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = url.substr(scheme_end + 3);
  // The authority ends at the first slash, question mark or hash; without one, the whole rest is
  // taken.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // What precedes the last '@' is user information. Were it kept, a URL could show a loopback name
  // there and still lead to another host.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // An IPv6 host contains colons itself, so it is taken from between the brackets before the port
  // is split off. Only a port may follow the closing bracket, and only the short spelling of the
  // loopback address is accepted.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close_bracket = authority.find(']');
    if (close_bracket == std::string_view::npos) return false;
    if (close_bracket + 1 < authority.size() && authority[close_bracket + 1] != ':') return false;
    return authority.substr(1, close_bracket - 1) == "::1";
  }
  const std::string_view host = authority.substr(0, authority.find(':'));
  // The length is compared first because the view has no terminator, and so that a longer name
  // beginning with "localhost" does not match.
  if (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0) return true;
  // 127.x.y.z: four decimal parts of at most three digits, each at most 255.
  s32 parts = 0;
  size_t start = 0;
  // The bound includes the size itself, so an empty host or a trailing dot yields one more, empty
  // part and is refused. After a normal last part, `start` is size + 1 and the loop ends.
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(start, end - start);
    // Three digits at most keep `value` at 999 or below, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    s32 value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255 || (parts == 0 && value != 127)) return false;
    parts++;
    start = end + 1;
  }
  // Short forms such as 127.1 have too few parts and are refused, as are hosts with five or more.
  return parts == 4;
}
