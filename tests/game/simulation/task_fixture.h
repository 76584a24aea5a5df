#pragma once
// A clean simulation world with an empty task manager per test, and a log capture with the
// Tasks section switched on (it is off by default).
#include "game/simulation/task_repository.h"
#include "simulation_fixture.h"
#include "support/log_capture.h"

class Task_Test : public Simulation_Test {
 protected:
  void SetUp() override {
    Simulation_Test::SetUp();
    deinit_task_manager(&task_manager);
    init_task_manager(&task_manager);
  }
  void TearDown() override {
    deinit_task_manager(&task_manager);
    Simulation_Test::TearDown();
  }

  // The next id the allocator would hand out (reading it does not take one).
  static s64 next_id_counter() {
    return game_simulation.runtime.persistent_id_allocator.next_counter_raw.load();
  }

  template <typename Kind>
  static Kind* add_root(u64 owner = 1, vec2l location = {0, 0}) {
    Kind record{};
    init_task(&record.task, &task_manager, owner, 0);
    record.task.location = world_tile{location};
    return task_add_root(&task_manager, record);
  }
  template <typename Kind>
  static Kind* add_child(u64 parent, u64 owner = 1) {
    Kind record{};
    init_task(&record.task, &task_manager, owner, parent);
    return task_add_child(&task_manager, parent, record);
  }
};

// Captures the log with the Tasks section on.
struct Task_Log : Captured_Log {
  Task_Log() { project_logger_data.enabled_user_flags |= Log_Subsystem::TASKS; }
};
