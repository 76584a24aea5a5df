#pragma once
// A canonical dump line as the replication scenarios compare a client's with the server's.
#include <cmath>
#include <string>

#include "game/entity/creatures.h"

namespace scenario_dump {

// A quorl's hunger falls every tick but is published only once it moved by the publish step, so
// a client's value may lag the server's by less than that step; it is compared apart.
struct Comparable_Line {
  std::string line;   // with the hunger's value cut out
  double hunger = 0;  // 0 for lines without one
  bool operator<(const Comparable_Line& o) const { return line < o.line; }
  bool operator==(const Comparable_Line& o) const {
    return line == o.line && std::fabs(hunger - o.hunger) < double(QUORL_HUNGER_PUBLISH_EPSILON);
  }
};

inline Comparable_Line comparable_line(const std::string& line) {
  Comparable_Line c{line};
  const size_t at = line.find(" hunger=");
  if (at != std::string::npos) {
    const size_t value = at + 8;
    const size_t end = line.find(' ', value);
    c.hunger = std::stod(line.substr(value, end - value));
    c.line = line.substr(0, value) + (end == std::string::npos ? std::string() : line.substr(end));
  }
  return c;
}

}  // namespace scenario_dump
