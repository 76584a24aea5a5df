// The metrics endpoint's reading of an HTTP request head. No state; safe from any thread.
#include "targets/server/prometheus.h"

namespace {

// RFC 9110 token characters (a method).
bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
    default: return false;
  }
}

bool visible_char(unsigned char c) { return c > 0x20 && c < 0x7F; }

bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// How far the request line's bytes may still become "method SP target SP HTTP/d.d": false as
// soon as one cannot. The line is given without its line end.
bool request_line_prefix_valid(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && token_char(static_cast<unsigned char>(line[i]))) i++;
  if (i == line.size()) return true;
  if (i == 0 || line[i] != ' ') return false;
  i++;
  size_t target = i;
  while (i < line.size() && visible_char(static_cast<unsigned char>(line[i]))) i++;
  if (i == line.size()) return true;
  if (i == target || line[i] != ' ') return false;
  std::string_view version = line.substr(i + 1);
  constexpr std::string_view PATTERN = "HTTP/d.d";
  if (version.size() > PATTERN.size()) return false;
  for (size_t k = 0; k < version.size(); k++) {
    unsigned char c = static_cast<unsigned char>(version[k]);
    if (PATTERN[k] == 'd' ? !digit(c) : c != static_cast<unsigned char>(PATTERN[k])) return false;
  }
  return true;
}

// The head's header lines may carry text and tabs only.
bool header_bytes_valid(std::string_view bytes) {
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == 0x7F || (c < 0x20 && c != '\t' && c != '\r' && c != '\n')) return false;
  }
  return true;
}

}  // namespace

Prometheus_Request prometheus_classify_request(std::string_view bytes, bool buffer_full) {
  size_t line_end = bytes.find('\n');
  std::string_view line = bytes.substr(0, line_end);
  // A line end split between two reads leaves its carriage return last for now.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!request_line_prefix_valid(line)) return Prometheus_Request::MALFORMED;
  if (line_end == std::string_view::npos) {
    return buffer_full ? Prometheus_Request::TOO_LARGE : Prometheus_Request::INCOMPLETE;
  }
  size_t method_end = line.find(' ');
  size_t target_end = method_end == std::string_view::npos ? method_end : line.find(' ', method_end + 1);
  if (target_end == std::string_view::npos || line.size() != target_end + 1 + 8) return Prometheus_Request::MALFORMED;
  if (line.substr(0, method_end) != "GET") return Prometheus_Request::NOT_ALLOWED;

  // The head ends with an empty line, which may follow the request line at once; what comes
  // after it is a body and plays no part.
  std::string_view headers = bytes.substr(line_end + 1);
  size_t head_end = std::string_view::npos;
  if (headers.substr(0, 1) == "\n" || headers.substr(0, 2) == "\r\n") {
    head_end = 0;
  } else {
    size_t crlf = headers.find("\n\r\n");
    size_t lf = headers.find("\n\n");
    head_end = crlf < lf ? crlf : lf;
  }
  if (!header_bytes_valid(headers.substr(0, head_end))) return Prometheus_Request::MALFORMED;
  if (head_end == std::string_view::npos) return buffer_full ? Prometheus_Request::TOO_LARGE : Prometheus_Request::INCOMPLETE;

  std::string_view target = line.substr(method_end + 1, target_end - method_end - 1);
  if (target == PROMETHEUS_METRICS_PATH || target.substr(0, PROMETHEUS_METRICS_PATH.size() + 1) == "/metrics?") {
    return Prometheus_Request::METRICS;
  }
  return Prometheus_Request::NOT_FOUND;
}
