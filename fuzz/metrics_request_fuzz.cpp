// libFuzzer target: arbitrary bytes as a metrics request head, read as the endpoint reads it:
// every prefix in turn, as if each byte arrived in its own segment. The reader must never crash
// or read past the bytes, and a decision once made must not change as more bytes arrive (the
// endpoint answers on the first decision); "too large" only ever comes with a full buffer.
#include <cstdlib>
#include <string>

#include "targets/server/prometheus.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > static_cast<size_t>(PROMETHEUS_MAX_REQUEST_BYTES)) return 0;
  Prometheus_Request decided = Prometheus_Request::INCOMPLETE;
  for (size_t count = 0; count <= size; count++) {
    // An exact-size copy, so reading one byte too far is caught.
    std::string bytes(reinterpret_cast<const char*>(data), count);
    bool full = count == static_cast<size_t>(PROMETHEUS_MAX_REQUEST_BYTES);
    Prometheus_Request verdict = prometheus_classify_request(bytes, full);
    if (verdict == Prometheus_Request::TOO_LARGE && !full) std::abort();
    if (decided != Prometheus_Request::INCOMPLETE && verdict != decided) std::abort();
    if (verdict != Prometheus_Request::TOO_LARGE) decided = verdict;
  }
  return 0;
}
