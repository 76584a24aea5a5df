// The assignment and timetable phases pass over trees that offer nothing and skip the timetable
// walk when no quorl has anything to start. Both must leave every tick exactly as the full walk
// does: a world with idle quorls beside taken trees, trees that wait for goods, hauls that end,
// and hour changes through work, eat, free time and sleep (no bread and no beds)
// runs once each way, and every quorl and task is compared after every tick. Each eat start fails
// and waits; the clock then jumps past the wait.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/format.h"
#include "game/block/block_world.h"
#include "game/domain/players.h"
#include "game/entity/creatures.h"
#include "game/entity/entity_storage.h"
#include "game/model/task_manager.h"
#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_ports.h"
#include "game/object/default_objects.h"
#include "game/simulation/persistent_ids.h"
#include "game/simulation/simulation_fixture.h"
#include "game/simulation/stockpile_world.h"
#include "game/simulation/tasks/task_assignment.h"
#include "game/simulation/tasks/task_persistence.h"
#include "game/simulation/tasks/task_repository.h"
#include "game/simulation/world/chunk_navigation_refresh.h"
#include "game/simulation/world/entity_lookup.h"
#include "game/simulation/busy_world_fixture.h"
#include "support/game_root_fixture.h"

namespace task_phases_equivalence_test {

constexpr s64 UNITS = 4;
constexpr s64 QUORLS_PER_UNIT = 16;
constexpr s64 CELL = 4;
constexpr s64 TICKS = 360;
constexpr f64 HOUR = 3600.0;

// The clock is set at these ticks (the default timetable: 6-11 work, 12 eat, 19-21 free time,
// 22-5 sleep); between them it runs at its own rate.
struct Hour_Change {
  s64 tick;
  f64 game_seconds;
};
constexpr Hour_Change HOURS[] = {{0, 7 * HOUR},           {90, 12 * HOUR},  {120, 12 * HOUR + 400},
                                 {150, 13 * HOUR},         {220, 19 * HOUR}, {260, 23 * HOUR},
                                 {300, 24 * HOUR + 8 * HOUR}};

// What a run shows that the comparison covered.
struct Run_Facts {
  s64 idle_beside_taken_trees = 0;  // (tick, idle quorl) pairs while its owner had a taken tree
  s64 failed_eat_starts = 0;  // (tick, quorl) pairs whose retry time moved on
  std::vector<f64> retry_at;
  s64 free_time_quorls_seen = 0;
  s64 assignments_seen = 0;  // claims the store accepted
};

class Task_Phases_Equivalence_Test : public Busy_World_Fixture {
 protected:
  void TearDown() override {
    task_phases_visit_everything = false;
    Busy_World_Fixture::TearDown();
  }

  // The fixture's accepting claim, counted: a task paused and claimed again counts each time.
  static inline s64 claims_accepted = 0;
  static Task_Claim_Result counted_accept_claim(Task* task, Quorl* quorl, SimulationUnit* unit) {
    claims_accepted++;
    return accept_claim(task, quorl, unit);
  }

  // Units of 2 x 2 grass chunks. In each: quorls that cut, mine or haul beside their cell (the
  // hauls end and leave their quorls idle beside their owner's taken trees), more trees than
  // quorls, and a craft whose two hauls wait for carts nobody has.
  static std::vector<u64> build() {
    clear_world();
    configure_standalone_persistent_id_allocator(game_simulation.runtime.persistent_id_allocator);
    install_simulation_unit_navigation_ports();
    chunk_navigation_store_port.upsert_chunk_navigation_summary =
        [](chunk_key, const ChunkNavigationSummary&, u64, u64) { return Chunk_Navigation_Store_Result{true, true, {}}; };
    task_store_port.claim_task_assignment = accept_claim;
    init_task_manager(&task_manager);
    game_simulation.authoritative_scheduling_seconds = 100;
    std::vector<u64> quorls;
    const s64 grid = static_cast<s64>(std::ceil(std::sqrt(static_cast<f64>(QUORLS_PER_UNIT))));
    for (s64 u = 0; u < UNITS; u++) {
      SimulationUnit* unit = make_unit_with_chunks({-1 + 2 * (u % 2), -1 + 2 * (u / 2)}, 2);
      EXPECT_NE(unit, nullptr);
      if (!unit) return quorls;
      unit->topology_stable_after_tick = ~u64{0};
      for (s64 y = 0; y < unit->size; y++) {
        for (s64 x = 0; x < unit->size; x++) {
          for (TILE_TYPE& t : get_chunk(make_chunk_key(unit->min.x + x, unit->min.y + y))->tiles) t = TILE_TYPE::GRASS;
        }
      }
      const u64 owner = static_cast<u64>(u + 1);
      add_hauling_player(owner);
      const s64 ox = unit->min.x * 32, oy = unit->min.y * 32;
      const s64 strip_y = oy + grid * CELL + 1;
      const u64 pile = next_id();
      EXPECT_NE(add_stored_stockpile(pile, owner, make_world_tile(ox, strip_y), make_world_tile(ox + 32, strip_y + 2)),
                nullptr);
      for (s64 k = 0; k < QUORLS_PER_UNIT; k++) {
        const s64 cx = ox + CELL * (k % grid), cy = oy + CELL * (k / grid);
        const world_tile at = make_world_tile(cx + 1, cy + 1), beside = make_world_tile(cx + 2, cy + 1);
        const u64 quorl = next_id();
        Quorl record;
        init_entity(record.entity, quorl, owner, v2(f32(at.x) * 32 + 16, f32(at.y) * 32 + 16));
        record.entity.entity_type = &type_info_Quorl;
        record.entity.health = 100;
        record.hunger = 40.0f;
        entity_storage_add(unit->entities, record);
        register_entity_in_simulation_unit(quorl, unit);
        quorls.push_back(quorl);
        switch (k % 3) {
          case 0: add_root<WoodCutTask>(owner, beside)->treeid = block_id{add_block<Tree>(beside)}; break;
          case 1: add_root<MineOreTask>(owner, beside)->oreid = block_id{add_block<IronOre>(beside)}; break;
          default: {
            const u64 stack = next_id();
            EXPECT_NE(add_loose_stack(stack, owner, &type_info_Log, 3, beside, ITEM_STATE::RESERVED), nullptr);
            EXPECT_TRUE(stockpile_add_haul_task_unpublished(stack, pile, make_world_tile(ox + k, strip_y), owner));
          }
        }
      }
      // Trees nobody is near enough to start on at once, for the idle quorls to find later.
      for (s64 k = 0; k < 3; k++) {
        const world_tile far = make_world_tile(ox + 60 - k * 2, oy + 60);
        add_root<WoodCutTask>(owner, far)->treeid = block_id{add_block<Tree>(far)};
      }
      CraftTask craft{};
      init_task(&craft.task, &task_manager, owner, 0);
      craft.task.location = make_world_tile(ox + 40, oy + 40);
      const u64 craft_id = task_id_of(task_add_root(&task_manager, craft)->task);
      for (s64 h = 0; h < 2; h++) {
        CraftHaulTask haul{};
        init_task(&haul.task, &task_manager, owner, craft_id);
        haul.task.location = craft.task.location;
        haul.item_type = &type_info_ItemCart;
        haul.itemamount = 1;
        task_add_child(&task_manager, craft_id, haul);
      }
    }
    refresh_dirty_chunk_navigation_summaries();
    return quorls;
  }

  static void observe(const std::vector<u64>& quorls, Run_Facts& facts) {
    std::vector<u64> owners_with_taken_trees;
    for_each_stored_task(*task_manager.tasks, [&](Task& task) {
      if (task.parent_id == task_id{0} && task_is_active(&task) && !tree_task_on_offer(&task)) {
        owners_with_taken_trees.push_back(static_cast<u64>(task.owner_id));
      }
    });
    facts.retry_at.resize(quorls.size());
    for (size_t i = 0; i < quorls.size(); i++) {
      const Quorl* q = get_quorl_raw(quorls[i]);
      if (!q) continue;
      facts.failed_eat_starts += q->timetable_retry_at > facts.retry_at[i];
      facts.retry_at[i] = q->timetable_retry_at;
      facts.free_time_quorls_seen += q->state == QUORL_STATE::FREE_TIME;
      if (q->assigned || q->state != QUORL_STATE::IDLE) continue;
      for (u64 owner : owners_with_taken_trees) {
        if (owner == static_cast<u64>(q->entity.owner_id)) {
          facts.idle_beside_taken_trees++;
          break;
        }
      }
    }
  }

  static std::string tick_digest(const std::vector<u64>& quorls) {
    auto bits = [](auto value) {
      u64 out = 0;
      std::memcpy(&out, &value, sizeof(value));
      return out;
    };
    std::string digest;
    for (u64 id : quorls) {
      const Quorl* q = get_quorl_raw(id);
      if (!q) {
        digest += tprint("q% gone\n", id);
        continue;
      }
      digest += tprint("q% task % state % assigned % active % pending % retry % seek % hunger % at %,%\n", id,
                       static_cast<u64>(q->taskid), s64(q->state), q->assigned, s64(q->active_timetable_activity),
                       s64(q->pending_timetable_activity), bits(q->timetable_retry_at), bits(q->next_task_seek_at),
                       bits(q->hunger), bits(q->entity.p.x), bits(q->entity.p.y));
    }
    for_each_stored_task(*task_manager.tasks, [&](Task& task) {
      digest += tprint("t% state % quorl % next %", task_id_of(task), s64(task.state),
                       static_cast<u64>(task.assigned_quorl_id), bits(task.next_assignment_attempt_time));
      for (const TaskAssignmentRetry& retry : task.assignment_retries) {
        digest += tprint(" %@%", static_cast<u64>(retry.quorl_id), bits(retry.retry_at));
      }
      digest += "\n";
    });
    return digest;
  }

  // One digest per tick.
  static std::vector<std::string> run(bool visit_everything, Run_Facts& facts) {
    task_phases_visit_everything = visit_everything;
    const std::vector<u64> quorls = build();
    task_store_port.claim_task_assignment = counted_accept_claim;
    claims_accepted = 0;
    init_simulation_units_with_workers(1);
    game_simulation.simulation_accumulator = simulation_fixed_step();
    std::vector<std::string> digests;
    size_t next_hour = 0;
    for (s64 t = 0; t < TICKS; t++) {
      if (next_hour < std::size(HOURS) && HOURS[next_hour].tick == t) {
        game_simulation.world_clock.elapsed_game_seconds = HOURS[next_hour++].game_seconds;
      }
      update_simulation(simulation_fixed_step());
      digests.push_back(tick_digest(quorls));
      observe(quorls, facts);
    }
    facts.assignments_seen = claims_accepted;
    clear_world();
    task_phases_visit_everything = false;
    return digests;
  }
};

TEST_F(Task_Phases_Equivalence_Test, EveryTickEndsAsTheFullWalkLeavesIt) {
  Run_Facts full_facts, facts;
  const std::vector<std::string> full = run(true, full_facts);
  const std::vector<std::string> skipping = run(false, facts);
  ASSERT_EQ(full.size(), skipping.size());
  for (size_t t = 0; t < full.size(); t++) {
    ASSERT_EQ(skipping[t], full[t]) << "first difference after tick " << t + 1;
  }
  // The comparison means something only if the run went through what the skips pass over.
  EXPECT_GT(facts.idle_beside_taken_trees, 0);
  EXPECT_GT(facts.failed_eat_starts, UNITS * QUORLS_PER_UNIT);  // two rounds of tries
  EXPECT_GT(facts.free_time_quorls_seen, 0);
  EXPECT_GT(facts.assignments_seen, UNITS * QUORLS_PER_UNIT);
  EXPECT_TRUE(Collected_Asserts::take().empty());
}

}  // namespace task_phases_equivalence_test
