// Repeated lines held to one per key and period, with the count of those left out.
#include "engine/log/log_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace log_throttle_test {
namespace {

struct Step {
  const char* key;
  f64 now;
  bool write;
  u64 suppressed;  // reported with a written line
};

struct Throttle_Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(Log_Throttle, WritesTheFirstLineOfEachKeyPerPeriodAndCountsTheRest) {
  const Throttle_Case cases[] = {
      {"a first line is written",
       {{"flush failed: %", 0.0, true, 0}}},
      {"repeats within the period are counted and reported with the next written line",
       {{"flush failed: %", 0.0, true, 0},
        {"flush failed: %", 0.1, false, 0},
        {"flush failed: %", 0.99, false, 0},
        {"flush failed: %", 1.0, true, 2},
        {"flush failed: %", 1.5, false, 0},
        {"flush failed: %", 5.0, true, 1},
        {"flush failed: %", 9.0, true, 0}}},
      {"each key has its own period",
       {{"flush failed: %", 0.0, true, 0},
        {"input failed: %", 0.2, true, 0},
        {"flush failed: %", 0.5, false, 0},
        {"input failed: %", 0.6, false, 0},
        {"flush failed: %", 1.0, true, 1},
        {"input failed: %", 1.0, false, 0},
        {"input failed: %", 1.2, true, 2}}},
      {"the period runs from the last written line, not from the last repeat",
       {{"k", 0.0, true, 0},
        {"k", 0.9, false, 0},
        {"k", 1.8, true, 1},
        {"k", 2.7, false, 0}}},
  };
  for (const Throttle_Case& c : cases) {
    Log_Throttle throttle(1.0);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      Log_Throttle_Admission admission = throttle.admit(s.key, s.now);
      EXPECT_EQ(admission.write, s.write) << c.name << " step " << i;
      EXPECT_EQ(admission.suppressed, s.suppressed) << c.name << " step " << i;
    }
  }
}

TEST(Log_Throttle, PendingCountsAreTakenOnceAndAForgottenKeyStartsAfresh) {
  Log_Throttle throttle(1.0);
  throttle.admit("a", 0.0);
  throttle.admit("a", 0.1);
  throttle.admit("a", 0.2);
  throttle.admit("b", 0.0);
  std::vector<Log_Throttle_Pending> pending = throttle.take_pending();
  ASSERT_EQ(pending.size(), 1u) << "a key without repeats has nothing pending";
  EXPECT_EQ(pending[0].key, "a");
  EXPECT_EQ(pending[0].suppressed, 2u);
  EXPECT_TRUE(throttle.take_pending().empty());
  // Reported once: the next written line of the key carries no count.
  EXPECT_EQ(throttle.admit("a", 1.0).suppressed, 0u);

  // Past the key limit the key written longest ago is forgotten; it is written at once next time.
  for (s64 i = 0; i < LOG_THROTTLE_MAX_KEYS; i++) throttle.admit("key " + std::to_string(i), 2.0 + i * 0.001);
  Log_Throttle_Admission again = throttle.admit("a", 2.5);
  EXPECT_TRUE(again.write);
  EXPECT_FALSE(throttle.admit("key 31", 2.6).write) << "recent keys are still held";
}

TEST(Log_Throttle, ThrottledLinesCarryTheirSuppressedCountAndFlushReportsTheRest) {
  Fake_Process_Clock clock(100.0);
  Captured_Log log;
  Log_Throttle throttle(1.0);
  for (int frame = 0; frame < 1000; frame++) {
    log_error_throttled(throttle, Log_Subsystem::DATABASE, "db pipeline flush failed: %",
                        "no connection to the server");
    clock.advance_ms(1.5);  // 1000 frames in 1.5 s
  }
  log_throttle_flush(throttle, Log_Flags::ERROR, Log_Subsystem::DATABASE);
  log_throttle_flush(throttle, Log_Flags::ERROR, Log_Subsystem::DATABASE);  // nothing left: no line
  std::vector<std::string> texts = log.texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find("db pipeline flush failed: no connection to the server\n"), std::string::npos) << texts[0];
  // The frame at 1.0005 s is the first one a full period after the first line.
  EXPECT_NE(texts[1].find("db pipeline flush failed: no connection to the server (666 repeats suppressed)\n"),
            std::string::npos)
      << texts[1];
  EXPECT_NE(texts[2].find("Suppressed 332 repeats of: db pipeline flush failed: %\n"), std::string::npos) << texts[2];
  for (const std::string& t : texts) EXPECT_NE(t.find("[Error] [Database]"), std::string::npos) << t;
}

}  // namespace
}  // namespace log_throttle_test
