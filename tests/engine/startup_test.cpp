/*
 * Checks which moves between the six startup phases are allowed, using one table as the expected
 * answer for all 36 ordered pairs. For each pair it asks the validity check first, then sets the
 * process-wide phase and tries the move itself, so both must agree with the same table cell. An
 * allowed move changes the phase and logs nothing; a refused one leaves the phase alone and logs
 * one error line.
 */
#include "engine/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// Restores the process-wide phase after each test.
class StartupPhase : public ::testing::Test {
 protected:
  void SetUp() override { saved_phase_ = startup_phase.load(); }
  void TearDown() override { startup_phase = saved_phase_; }
  Captured_Log log;

 private:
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

      // Drops what the previous pair logged; otherwise the exact line counts below would include
      // it.
      log.clear();
      // Stored directly, because the previous pair may have left a phase with no allowed way back:
      // after START -> SHUTTING_DOWN the next pair needs START again.
      startup_phase = from;
      EXPECT_EQ(startup_enter_phase(to), allowed[f][t]);
      EXPECT_EQ(startup_phase.load(), allowed[f][t] ? to : from);
      std::vector<Captured_Log_Line> lines = log.lines();
      if (allowed[f][t]) {
        EXPECT_TRUE(lines.empty());
      } else {
        // Must stop the test on a mismatch, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, "[Error] Rejected startup phase transition: " +
                                        std::string(startup_phase_name(from)) + " -> " +
                                        std::string(startup_phase_name(to)) + ".\n");
        EXPECT_EQ(lines[0].sink, Captured_Log_Line::SYNC);
        EXPECT_TRUE(lines[0].to_standard_error);
      }
    }
  }
}
