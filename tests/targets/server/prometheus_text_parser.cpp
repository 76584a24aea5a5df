/*
 * Reads a metrics page line by line and stops at the first broken rule, returning the samples
 * gathered so far together with the error. Lines starting with # go to comment() and the rest to
 * sample(); both work on one Reader, which remembers the declared types and the metric names
 * already finished. A histogram's TYPE line has to come before its samples, since that is how
 * sample() knows to collect its buckets and count. These are compared after the last line, when
 * the whole histogram has been read.
 */
#include "prometheus_text_parser.h"

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace {

// The colon is allowed in metric names but not in label names, so callers say which kind they
// read.
bool name_start(char c, bool colon) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':'); }
bool name_char(char c, bool colon) { return name_start(c, colon) || (c >= '0' && c <= '9'); }

// Reads a name at `at`; empty when none.
std::string read_name(const std::string& line, size_t& at, bool colon) {
  size_t start = at;
  // On failure `at` stays where it was; on success it ends on the first character outside the
  // name, which the caller must check.
  if (at >= line.size() || !name_start(line[at], colon)) return {};
  while (at < line.size() && name_char(line[at], colon)) at++;
  return line.substr(start, at - start);
}

bool valid_value(const std::string& text) {
  if (text == "NaN" || text == "+Inf" || text == "-Inf") return true;
  // Needed on its own: for an empty text strtod stops at the start, which is also the end, and the
  // test below would accept it.
  if (text.empty()) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  // The whole text must be consumed, so "1.5abc" fails. strtod also takes hexadecimal numbers such
  // as 0x1p3, which the search for x and p rules out.
  return end == text.c_str() + text.size() && text.find_first_of("xXpP") == std::string::npos;
}

// Expects `at` on the opening brace and leaves it just past the closing one. Failures set the
// error and yield false through the comma operator.
bool read_labels(const std::string& line, size_t& at, std::string& error) {
  at++;  // '{'
  std::set<std::string> seen;
  while (at < line.size() && line[at] != '}') {
    std::string label = read_name(line, at, false);
    if (label.empty() || !seen.insert(label).second) return error = "bad or repeated label name", false;
    if (at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"') return error = "label without =\"", false;
    at += 2;
    while (at < line.size() && line[at] != '"') {
      // Steps over the backslash and the character after it together, so an escaped quote does not
      // end the value.
      if (line[at] == '\\') {
        if (at + 1 >= line.size() || std::string("\\\"n").find(line[at + 1]) == std::string::npos)
          return error = "bad escape in label value", false;
        at++;
      }
      at++;
    }
    if (at >= line.size()) return error = "unterminated label value", false;
    at++;
    // The comma may also follow the last label, as in {a="1",}.
    if (at < line.size() && line[at] == ',') at++;
  }
  if (at >= line.size()) return error = "unterminated label set", false;
  at++;
  return true;
}

// The family a histogram sample belongs to, when its name is a typed histogram's plus a suffix.
std::string histogram_family(const std::string& name, const std::map<std::string, std::string>& types,
                             std::string* suffix) {
  for (const char* s : {"_bucket", "_sum", "_count"}) {
    std::string tail(s);
    if (name.size() <= tail.size() || name.compare(name.size() - tail.size(), tail.size(), tail) != 0) continue;
    std::string family = name.substr(0, name.size() - tail.size());
    auto type = types.find(family);
    // A counter may well be named something_count, so the suffix makes a histogram sample only
    // when the rest of the name was declared as one.
    if (type == types.end() || type->second != "histogram") continue;
    *suffix = tail;
    return family;
  }
  return {};
}

// The value of the `le` label of a bucket series, empty when it has none.
std::string le_of(const std::string& series) {
  size_t at = series.find("le=\"");
  if (at == std::string::npos) return {};
  // Skips the four characters of le=", so {le="0.5"} gives 0.5. read_labels() has already made
  // sure that the closing quote exists.
  at += 4;
  return series.substr(at, series.find('"', at) - at);
}

struct Histogram_Seen {
  std::vector<std::pair<std::string, std::string>> buckets;  // le, value in page order
  std::string count;
};

// current_name is the metric whose samples are being read; finished_names holds those whose run
// has ended and which may not appear again.
struct Reader {
  Prometheus_Page page;
  std::set<std::string> typed, helped, finished_names;
  std::map<std::string, std::string> declared_types;
  std::map<std::string, Histogram_Seen> histograms;
  std::string current_name;

  bool comment(const std::string& line) {
    std::istringstream words(line.substr(1));
    std::string keyword, name;
    words >> keyword >> name;
    if (keyword != "HELP" && keyword != "TYPE") return true;
    size_t at = 0;
    // The name must be used up entirely: "a-b" reads as "a", which differs from the word, and is
    // refused.
    if (read_name(name, at, true) != name || name.empty()) return fail("bad metric name in " + keyword);
    if (keyword == "HELP") return helped.insert(name).second || fail("second HELP for " + name);
    std::string type, extra;
    words >> type;
    static const std::set<std::string> types = {"counter", "gauge", "histogram", "summary", "untyped"};
    if (!types.count(type) || (words >> extra)) return fail("bad TYPE line for " + name);
    if (!typed.insert(name).second) return fail("second TYPE for " + name);
    declared_types[name] = type;
    if (finished_names.count(name) || current_name == name) return fail("TYPE after samples of " + name);
    return true;
  }

  bool sample(const std::string& line) {
    size_t at = 0;
    std::string name = read_name(line, at, true);
    if (name.empty()) return fail("sample without a metric name: " + line);
    std::string error;
    if (at < line.size() && line[at] == '{' && !read_labels(line, at, error)) return fail(error + ": " + line);
    // The key is the name with its labels exactly as printed, so a lookup must give the labels in
    // the page's order.
    std::string series = line.substr(0, at);
    if (at >= line.size() || line[at] != ' ') return fail("no blank before the value: " + line);
    std::istringstream rest(line.substr(at + 1));
    std::string value, timestamp, extra;
    rest >> value >> timestamp >> extra;
    if (!valid_value(value) || !extra.empty()) return fail("bad value: " + line);
    if (!timestamp.empty() && timestamp.find_first_not_of("-0123456789") != std::string::npos)
      return fail("bad timestamp: " + line);
    // For a, b, a the change to b puts a among the finished names, and the third line finds it
    // there.
    if (name != current_name) {
      if (finished_names.count(name)) return fail("samples of " + name + " are not together");
      if (!current_name.empty()) finished_names.insert(current_name);
      current_name = name;
    }
    if (!page.samples.emplace(series, value).second) return fail("series twice: " + series);
    std::string suffix;
    std::string family = histogram_family(name, declared_types, &suffix);
    if (suffix == "_bucket") histograms[family].buckets.emplace_back(le_of(series), value);
    if (suffix == "_count") histograms[family].count = value;
    return true;
  }

  // Buckets with ascending bounds, counts that never fall, the open bucket last and equal to the
  // count.
  bool check_histograms() {
    for (const auto& [family, seen] : histograms) {
      if (seen.buckets.empty() || seen.buckets.back().first != "+Inf") return fail(family + ": no +Inf bucket last");
      double previous_bound = -1, previous_count = -1;
      for (const auto& [le, value] : seen.buckets) {
        // 1e308 stands in for infinity, so a finite bound after +Inf, or a second +Inf, fails the
        // ascending test.
        double bound = le == "+Inf" ? 1e308 : std::strtod(le.c_str(), nullptr);
        double count = std::strtod(value.c_str(), nullptr);
        if (le.empty() || !valid_value(le) || bound <= previous_bound) return fail(family + ": bucket bounds not ascending");
        if (count < previous_count) return fail(family + ": bucket counts fall");
        previous_bound = bound;
        previous_count = count;
      }
      // Compared as text, so both must be printed the same way: 4 and 4.0 would differ.
      if (seen.count != seen.buckets.back().second) return fail(family + ": count differs from the +Inf bucket");
    }
    return true;
  }

  // Keeps the first error and returns false, so that callers can report and leave in one
  // statement.
  bool fail(const std::string& error) {
    if (page.error.empty()) page.error = error;
    return false;
  }
};

}  // namespace

Prometheus_Page parse_prometheus_text(const std::string& text) {
  Reader reader;
  // Checked up front because getline() returns a last line with or without its newline. The empty
  // test comes first, as back() needs a character.
  if (text.empty() || text.back() != '\n') {
    reader.fail("the page does not end with a newline");
    return reader.page;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    bool ok = line[0] == '#' ? reader.comment(line) : reader.sample(line);
    if (!ok) return reader.page;
  }
  reader.check_histograms();
  return reader.page;
}
