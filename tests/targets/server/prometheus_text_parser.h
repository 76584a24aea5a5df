#pragma once
// A strict reader of the Prometheus text exposition format 0.0.4, for checking the metrics page:
// every line must be a well-formed HELP, TYPE or sample line; a TYPE comes before its metric's
// samples and at most once; no series appears twice; the page ends with a newline; a
// histogram's buckets rise in bound and count up to a last +Inf bucket that equals its count.
#include <map>
#include <string>

struct Prometheus_Page {
  std::string error;                      // empty when the page is valid
  std::map<std::string, std::string> samples;  // series text (name and labels) to value text
};
Prometheus_Page parse_prometheus_text(const std::string& text);
