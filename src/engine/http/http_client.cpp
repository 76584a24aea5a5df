#include "engine/http/http_client.h"

// PLACEHOLDER (HTTP helper replaces)
Http_Get_Result http_get(std::string_view) { return {{}, 0, CURLE_FAILED_INIT}; }
Http_Download_Result http_download_to_file(std::string_view, std::string_view, Http_Download_Progress*) {
  return {false, 0, CURLE_FAILED_INIT};
}
void http_download_request_cancel(Http_Download_Progress* progress) {
  if (progress) progress->cancel_requested.store(1);
}
bool http_download_cancel_requested(const Http_Download_Progress* progress) {
  return progress && progress->cancel_requested.load() != 0;
}
Http_Progress_Values http_download_progress_read(const Http_Download_Progress* progress) {
  if (!progress) return {};
  return {progress->downloaded.load(), progress->total.load()};
}
Sha256_Result sha256_file(std::string_view) { return {}; }
std::string sha256_to_hex(const Sha256_Digest&) { return {}; }
std::string_view http_curl_code_name(CURLcode) { return "OK"; }
bool http_url_is_loopback(std::string_view) { return false; }
