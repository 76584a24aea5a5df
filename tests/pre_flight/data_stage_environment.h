#pragma once
// A fresh data stage over a temporary game root for the data stage's tests: every process-wide
// value the stage reads is put back afterwards and a child left running is ended.
#include <string>

#include "engine/memory.h"
#include "pre_flight/data_repository.h"
#include "pre_flight/data_stage.h"
#include "pre_flight/pre_flight.h"
#include "pre_flight/svn_client.h"
#include "support/game_root_fixture.h"

class Data_Stage_Environment {
 public:
  Data_Stage_Environment() {
    data_stage = Data_Stage_State{};
    pre_flight_state = Pre_Flight_State{};
  }
  ~Data_Stage_Environment() {
    if (data_stage.running && !checkout_reap(true)) child_close(&data_stage.child);
    data_stage = Data_Stage_State{};
    svn_stage.executable = saved_executable_;
    data_repository_address = saved_address_;
    pre_flight_state = saved_pre_flight_;
    reset_temporary_storage();
  }
  Data_Stage_Environment(const Data_Stage_Environment&) = delete;
  Data_Stage_Environment& operator=(const Data_Stage_Environment&) = delete;

  const Temporary_Game_Root& root() const { return root_; }

 private:
  std::string saved_executable_ = svn_stage.executable;
  std::string saved_address_ = data_repository_address;
  Pre_Flight_State saved_pre_flight_ = pre_flight_state;
  Temporary_Game_Root root_;
};
