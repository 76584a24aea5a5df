// The metric registry, its report and the timed scope.
#include "engine/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"

// Counts this thread's heap allocations while `counting_allocations` is set.
namespace {
// Thread-local, so allocations made by other threads do not disturb the count. Off by default, so
// the replaced operator new counts nothing outside the test that turns it on.
thread_local bool counting_allocations = false;
thread_local int allocations_counted = 0;
}  // namespace

// Replaces the global operator for the whole test binary. Zero bytes are asked for as one, because
// malloc(0) may return null and that would be thrown as bad_alloc.
void* operator new(size_t size) {
  if (counting_allocations) ++allocations_counted;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both the plain and the sized delete
// have to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr const char* SITE_FILE = "/srv/quorls/src/game/simulation/tick.cpp";

// The registry, the frame count and the log-all switch outlive a test, so the fixture clears the
// registry on both sides. Frame 0 at the start is what the report-due test counts from.
class Metrics_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    metric_registry_clear_for_testing();
    set_metric_frame_count(0);
  }
  void TearDown() override {
    metric_registry_clear_for_testing();
    // Left on, this would make timed scopes in later tests write extra lines into their captured
    // logs.
    set_timed_log_all_samples(false);
  }
};

// The keys are written out as literals, so a change to the hash or to what goes into it fails
// here, even if the keys still differ from each other. The line and the label both matter: 120 and
// 121 differ, as do an empty label and a named one.
TEST(MetricKey, IsStableAcrossBuilds) {
  const struct {
    const char* path;
    u32 line;
    const char* label;
    u32 key;
  } cases[] = {
      {SITE_FILE, 120, "", 0xe7d5c829},
      {SITE_FILE, 120, "server_frame_total", 0x434e880d},
      {SITE_FILE, 121, "", 0x499e4e6f},
      {"", 0, "", 0xa4119810},
      {"a.cpp", 1, "x", 0xef61088c},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metric_key({c.path, c.line}, c.label), c.key) << c.path << ":" << c.line << ":" << c.label;
  }
}

TEST_F(Metrics_Test, LabelsNameFileProcedureLineAndLabel) {
  EXPECT_EQ(metric_accumulate({SITE_FILE, 120}, "update_simulation", 1.0).label, "tick.cpp:update_simulation:120");
  EXPECT_EQ(metric_accumulate({SITE_FILE, 120}, "server_frame", 1.0, "server_frame_total").label,
            "tick.cpp:server_frame:120:server_frame_total");
  EXPECT_EQ(metric_accumulate({"plain.cpp", 3}, "f", 1.0).label, "plain.cpp:f:3");
  // The procedure takes no part in the key: the first label stays.
  Metric_Accumulator& again = metric_accumulate({SITE_FILE, 120}, "renamed", 2.0);
  EXPECT_EQ(again.label, "tick.cpp:update_simulation:120");
  // Two samples, not three: the call labelled "server_frame_total" shares the file and line but
  // has a key of its own.
  EXPECT_EQ(again.count, 2);
}

// The four step samples sum to 12, so the report shows 12/4 = 3 with maximum 6. A report zeroes
// the figures but keeps the sites registered, so the second one still lists them, with n=0.
TEST_F(Metrics_Test, ReportShowsAverageMaximumCountAndResets) {
  for (f64 sample : {1.0, 2.0, 3.0, 6.0}) metric_accumulate({SITE_FILE, 10}, "step", sample);
  metric_accumulate({SITE_FILE, 11}, "small", 0.125);
  metric_accumulate({SITE_FILE, 12}, "half", 3.5);
  metric_accumulate({SITE_FILE, 12}, "half", 3.5);

  Captured_Log log(VERBOSE);
  ASSERT_TRUE(report_all_metrics(true));
  std::vector<std::string> lines = log.texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[Info] [Perf] metrics avg/max: ")) << lines[0];
  EXPECT_NE(lines[0].find(" tick.cpp:step:10=3/6 (n=4)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" tick.cpp:small:11=0.125/0.125 (n=1)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" tick.cpp:half:12=3.5/3.5 (n=2)"), std::string::npos) << lines[0];

  // Drops the first report's line, so that the count of one below belongs to the second report.
  log.clear();
  ASSERT_TRUE(report_all_metrics(true));
  lines = log.texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" tick.cpp:step:10=0/0 (n=0)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" tick.cpp:half:12=0/0 (n=0)"), std::string::npos) << lines[0];
}

// A batch adds to its site exactly what one call per sample would, after and before single
// samples of that site; an empty batch registers nothing.
TEST_F(Metrics_Test, BatchOfSamplesAddsAsOneCallPerSample) {
  for (f64 sample : {1.0, 2.0, 3.0, 6.0}) metric_accumulate({SITE_FILE, 10}, "step", sample);
  metric_accumulate({SITE_FILE, 11}, "step", 7.0);
  Metric_Samples batch;
  for (f64 sample : {1.0, 2.0, 3.0, 6.0}) batch.add(sample);
  metric_accumulate_samples({SITE_FILE, 10}, "step", batch);
  // The site already holds a 7, so the batch's maximum of 6 must not replace it. With the 0.5 that
  // follows, the sum is 7 + 12 + 0.5 = 19.5 over 6 samples, an average of 3.25.
  metric_accumulate_samples({SITE_FILE, 11}, "step", batch);
  metric_accumulate({SITE_FILE, 11}, "step", 0.5);
  metric_accumulate_samples({SITE_FILE, 12}, "empty", Metric_Samples{});

  Captured_Log log(VERBOSE);
  ASSERT_TRUE(report_all_metrics(true));
  std::vector<std::string> lines = log.texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" tick.cpp:step:10=3/6 (n=8)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" tick.cpp:step:11=3.25/7 (n=6)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("empty"), std::string::npos) << lines[0];
}

// The period runs from the last report made, forced or not: forcing at frame 119 moves the next
// due frame from 120 to 179. The steps share one registry and depend on their order. No new
// samples are needed between them, because a reset site still counts as an entry.
TEST_F(Metrics_Test, ReportIsDueEverySixtyFramesOrWhenForced) {
  {
    SCOPED_TRACE("an empty registry never reports");
    Captured_Log log(VERBOSE);
    EXPECT_FALSE(report_all_metrics(true));
    EXPECT_TRUE(log.texts().empty());
  }
  metric_accumulate({SITE_FILE, 10}, "step", 1.0);
  const struct {
    const char* name;
    u64 frame;
    bool force;
    bool reported;
  } steps[] = {
      {"59 frames after the start: skipped", 59, false, false},
      {"60 frames after the start: made", 60, false, true},
      {"59 frames after that report: skipped", 119, false, false},
      {"forced at once", 119, true, true},
      {"60 frames after the forced report", 179, false, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Captured_Log log(VERBOSE);
    set_metric_frame_count(s.frame);
    EXPECT_EQ(report_all_metrics(s.force), s.reported);
    EXPECT_EQ(log.texts().size(), s.reported ? 1u : 0u);
  }
}

TEST_F(Metrics_Test, AtNormalLevelTheReportIsSilentButStillResets) {
  metric_accumulate({SITE_FILE, 10}, "step", 4.0);
  {
    Captured_Log log(NORMAL);
    // The return value says that a report was due and made, not that a line was written. The
    // sample of 4 is used up here, so the verbose report below finds nothing left.
    EXPECT_TRUE(report_all_metrics(true));
    EXPECT_TRUE(log.texts().empty());
  }
  Captured_Log log(VERBOSE);
  ASSERT_TRUE(report_all_metrics(true));
  EXPECT_NE(log.texts().at(0).find("=0/0 (n=0)"), std::string::npos);
}

TEST_F(Metrics_Test, LongReportsContinueOnLinesOfAtMostTheLimit) {
  constexpr int sites = 300;
  const std::string padding(40, 'p');
  std::vector<std::string> labels;
  for (int i = 0; i < sites; ++i) labels.push_back(padding + std::to_string(i));
  // The sites share a file and line and differ by label alone, which is enough to give each its
  // own entry. With 40 bytes of padding in each label, 300 entries come to well over 12000 bytes,
  // enough to need several lines.
  for (int i = 0; i < sites; ++i) metric_accumulate({SITE_FILE, 1000}, "site", 1.0, labels[i]);
  // One entry alone longer than a line.
  const std::string huge(METRIC_REPORT_MAX_LINE_BYTES + 100, 'h');
  metric_accumulate({SITE_FILE, 2000}, "huge", 1.0, huge);

  Captured_Log log(VERBOSE);
  ASSERT_TRUE(report_all_metrics(true));
  std::vector<std::string> lines = log.texts();
  ASSERT_GE(lines.size(), 3u);
  const std::string prefix = "[Info] [Perf] ";
  size_t entries = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Cuts off the level and subsystem prefix and the final newline, since the limit is checked
    // against the message alone.
    std::string message = lines[i].substr(prefix.size(), lines[i].size() - prefix.size() - 1);
    std::string_view head = i == 0 ? "metrics avg/max: " : "metrics avg/max (cont): ";
    EXPECT_TRUE(message.starts_with(head)) << message.substr(0, 40);
    size_t in_line = 0;
    // Each entry has one " (n=", so counting these counts the entries on the line.
    for (size_t at = message.find(" (n="); at != std::string::npos; at = message.find(" (n=", at + 1)) ++in_line;
    EXPECT_GE(in_line, 1u);
    // Entries are not split, so a line with a single entry may exceed the limit; a line with two
    // or more could have been broken earlier and may not.
    if (in_line > 1) {
      EXPECT_LE(message.size(), METRIC_REPORT_MAX_LINE_BYTES);
    }
    if (message.find(huge) != std::string::npos) {
      EXPECT_EQ(in_line, 1u) << "the oversized entry stands alone";
    }
    entries += in_line;
  }
  // The 300 sites and the oversized one: the total shows that no entry is lost or repeated where a
  // line breaks.
  EXPECT_EQ(entries, static_cast<size_t>(sites + 1));
}

TEST_F(Metrics_Test, TimedScopeMeasuresOnTheProcessClock) {
  Fake_Process_Clock clock(1.0);
  int line_of_first = 0, line_of_second = 0;
  {
    // The label carries the line of the timed call, so this assignment has to stay directly above
    // it.
    line_of_first = __LINE__ + 1;
    timed("body");
    clock.advance_ms(2.5);
  }
  {
    line_of_second = __LINE__ + 1;
    timed();
    // The scope began at 1.0025 s and ends at 0.5 s, which would be -502.5 ms without the clamp to
    // 0.
    clock.set(0.5);  // the clock reads earlier than the start: the sample counts as 0
  }
  Captured_Log log(VERBOSE);
  ASSERT_TRUE(report_all_metrics(true));
  std::string report = log.texts().at(0);
  // googletest puts the body of a test into a method called TestBody, and that is the procedure
  // name the label shows.
  const std::string procedure = "TestBody";
  EXPECT_NE(report.find(" metrics_test.cpp:" + procedure + ":" + std::to_string(line_of_first) + ":body=2.5/2.5 (n=1)"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find(" metrics_test.cpp:" + procedure + ":" + std::to_string(line_of_second) + "=0/0 (n=1)"),
            std::string::npos)
      << report;
}

// The line appears even at NORMAL level, but is marked for the file alone. Its t is the start of
// the scope: the quiet scope moved the clock from 4.0 to 4.001, and the 12.5 ms of the loud one
// are not in it.
TEST_F(Metrics_Test, LoggingEverySampleWritesATimedLineToTheFileOnly) {
  Fake_Process_Clock clock(4.0);
  set_metric_frame_count(7);
  Captured_Log log(NORMAL);
  int line = 0;
  {
    timed("quiet");
    clock.advance_ms(1);
  }
  EXPECT_TRUE(log.texts().empty());
  set_timed_log_all_samples(true);
  {
    line = __LINE__ + 1;
    timed("loud");
    clock.advance_ms(12.5);
  }
  std::vector<Captured_Log_Line> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "[Info] [Perf] timed frame=7 t=4.001 metrics_test.cpp:TestBody:" + std::to_string(line) + ":loud=12.500 ms\n");
  EXPECT_EQ(lines[0].destination_flags, static_cast<u32>(LOG_TO_FILE));
}

TEST_F(Metrics_Test, ConcurrentSamplesAreAllCounted) {
  constexpr int threads = 8, per_thread = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < per_thread; ++i) metric_accumulate({SITE_FILE, 42}, "worker", 1.0);
    });
  }
  for (auto& w : workers) w.join();
  // Looking up the accumulator takes a sample, so a 0.0 is added: the count becomes 160001 while
  // the sum stays 160000. Sums of 1.0 at this size are exact in f64, so a lost update would show.
  Metric_Accumulator& a = metric_accumulate({SITE_FILE, 42}, "worker", 0.0);
  EXPECT_EQ(a.count, threads * per_thread + 1);
  EXPECT_DOUBLE_EQ(a.sum, threads * per_thread);
}

TEST_F(Metrics_Test, NoAllocationAfterASitesFirstSample) {
  // Registering the hundred sites before counting starts keeps the cost of new entries out of the
  // measurement.
  for (int i = 0; i < 100; ++i) metric_accumulate({SITE_FILE, 500u + i}, "warm", 1.0, "label");  // grows the table
  counting_allocations = true;
  allocations_counted = 0;
  for (int i = 0; i < 100; ++i) metric_accumulate({SITE_FILE, 500u + i}, "warm", 1.0, "label");
  EXPECT_EQ(allocations_counted, 0) << "a repeated sample allocated";
  // The timed scope sits on one source line, so the rounds share one site. Round 0 registers it
  // and may allocate; the later rounds may not.
  for (int round = 0; round < 3; ++round) {
    // Read afresh each round, so allocations from registration or from the checks themselves are
    // not charged to the next scope.
    int before = allocations_counted;
    { timed("warm"); }
    if (round > 0) {
      EXPECT_EQ(allocations_counted, before) << "a repeated timed sample allocated";
    }
  }
  counting_allocations = false;
}

}  // namespace
