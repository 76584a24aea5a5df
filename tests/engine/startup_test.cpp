#include "engine/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log.h"

namespace {

struct Captured_Line {
  std::string line;
  bool sync;
  bool to_standard_error;
};
std::vector<Captured_Line> captured;

// Routes every log line into `captured` for the life of a test.
class StartupPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    captured.clear();
    saved_async_ = log_async_sink;
    saved_sync_ = log_sync_sink;
    log_async_sink = [](std::string_view line, u32, bool err) { captured.push_back({std::string(line), false, err}); };
    log_sync_sink = [](std::string_view line, bool err) { captured.push_back({std::string(line), true, err}); };
    saved_phase_ = startup_phase.load();
  }
  void TearDown() override {
    log_async_sink = saved_async_;
    log_sync_sink = saved_sync_;
    startup_phase = saved_phase_;
  }

 private:
  Log_Async_Sink saved_async_ = nullptr;
  Log_Sync_Sink saved_sync_ = nullptr;
  Startup_Phase saved_phase_ = Startup_Phase::START;
};

}  // namespace

TEST_F(StartupPhase, EveryPhasePairMovesOnlyWhereThePhaseOrderAllows) {
  using enum Startup_Phase;
  const Startup_Phase phases[] = {START, PRE_FLIGHT, INITIALIZING, RUNNING, SHUTTING_DOWN, STOPPED};
  // allowed[from][to], phases in the order above.
  const bool allowed[6][6] = {
      //  START  PRE    INIT   RUN    SHUT   STOP
      {true, true, true, false, true, false},    // START
      {false, true, true, false, true, false},   // PRE_FLIGHT
      {false, false, true, true, true, false},   // INITIALIZING
      {false, false, false, true, true, false},  // RUNNING
      {false, false, false, false, true, true},  // SHUTTING_DOWN
      {false, false, false, false, false, true}, // STOPPED
  };
  for (int f = 0; f < 6; f++) {
    for (int t = 0; t < 6; t++) {
      Startup_Phase from = phases[f], to = phases[t];
      SCOPED_TRACE(std::string(startup_phase_name(from)) + " -> " + std::string(startup_phase_name(to)));
      EXPECT_EQ(startup_transition_is_valid(from, to), allowed[f][t]);

      captured.clear();
      startup_phase = from;
      EXPECT_EQ(startup_enter_phase(to), allowed[f][t]);
      EXPECT_EQ(startup_phase.load(), allowed[f][t] ? to : from);
      if (allowed[f][t]) {
        EXPECT_TRUE(captured.empty());
      } else {
        ASSERT_EQ(captured.size(), 1u);
        EXPECT_EQ(captured[0].line, "[Error] Rejected startup phase transition: " +
                                        std::string(startup_phase_name(from)) + " -> " +
                                        std::string(startup_phase_name(to)) + ".\n");
        EXPECT_TRUE(captured[0].sync);
        EXPECT_TRUE(captured[0].to_standard_error);
      }
    }
  }
}
