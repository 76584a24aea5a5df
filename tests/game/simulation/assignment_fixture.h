/*
 * Builds a world in which task assignment can run without a database. SetUp fills the unit with
 * grass, surrounds one tile with water and points the task store port at Scripted_Store, whose
 * static answer a test changes before it triggers an assignment. The helpers then add quorls,
 * tasks and item stacks, and read back retry slots and journalled changes. The ports, players and
 * navigation summaries are shared by the process, so SetUp and TearDown both reset them.
 */
#pragma once
// A real 8x8-chunk grass unit with walkable navigation, players 1 and 2, the task manager and a
// scripted claim procedure in place of the store (accept, refuse or fail), for the assignment
// and sleep tests. The same paths against the real database live in the server's test suite.
#include <utility>
#include <vector>

#include "game/navigation/navigation_cache.h"
#include "game/navigation/navigation_ports.h"
#include "game/domain/players.h"
#include "game/simulation/world/simulation_units.h"
#include "game/simulation/simulation_ports.h"
#include "task_fixture.h"

constexpr u64 OWNER = 1;

enum class Store_Answer { ACCEPT, REFUSE, FAIL };

// Its state is static because the port takes a plain function; SetUp therefore clears the answer
// and the recorded claims for each test.
struct Scripted_Store {
  static inline Store_Answer answer = Store_Answer::ACCEPT;
  static inline std::vector<std::pair<u64, u64>> claims;  // (task, quorl) in call order
  static Task_Claim_Result claim(Task* task, Quorl* quorl, SimulationUnit*) {
    claims.emplace_back(task_id_of(*task), static_cast<u64>(quorl->entity.id));
    Task_Claim_Result result;
    // A refusal is a call that worked: ok is true, but the revision keeps its default. A failure
    // has ok false and an error text, and an accepted claim returns the task's revision plus 1.
    result.ok = answer != Store_Answer::FAIL;
    if (answer == Store_Answer::ACCEPT) result.revision = task->revision + 1;
    if (answer == Store_Answer::FAIL) result.error = "connection lost";
    return result;
  }
};

class Assignment_Test : public Task_Test {
 protected:
  static constexpr vec2l WALLED{20, 20};  // water all around and under it: no route

  void SetUp() override {
    Task_Test::SetUp();
    install_simulation_unit_navigation_ports();
    reset_chunk_navigation_summaries();
    unit = make_unit_with_chunks({0, 0}, 8);
    for_each_unit_chunk(unit, [](Chunk* chunk) {
      for (TILE_TYPE& t : chunk->tiles) t = TILE_TYPE::GRASS;
    });
    // Has to follow the grass fill, which would otherwise overwrite the water. It covers the 3x3
    // tiles from (19, 19) to (21, 21).
    for (s64 dy = -1; dy <= 1; dy++) {
      for (s64 dx = -1; dx <= 1; dx++) set_tile({WALLED.x + dx, WALLED.y + dy}, TILE_TYPE::WATER);
    }
    deinit_authoritative_players();
    authoritative_players.set(OWNER, make_default_player(OWNER));
    authoritative_players.set(2, make_default_player(2));
    Scripted_Store::answer = Store_Answer::ACCEPT;
    Scripted_Store::claims.clear();
    task_store_port.claim_task_assignment = Scripted_Store::claim;
    game_simulation.authoritative_scheduling_seconds = 100;
  }
  void TearDown() override {
    // Puts the default store port back, so that later tests do not reach the scripted one.
    task_store_port = default_task_store_port();
    deinit_authoritative_players();
    reset_chunk_navigation_summaries();
    navigation_ports() = {};
    Task_Test::TearDown();
  }

  // The tile's chunk must exist. The summaries are reset because they may have been built from the
  // old tile.
  static void set_tile(vec2l tile, TILE_TYPE type) {
    Chunk* chunk = get_chunk(world_tile{tile});
    // Masking with 31 gives the position inside the chunk: tile (35, 2) becomes 2 * 32 + 3 = 67.
    chunk->tiles[(tile.y & 31) * 32 + (tile.x & 31)] = type;
    reset_chunk_navigation_summaries();
  }
  // Stores a copy of the local record and registers its id with the unit, then returns the stored
  // quorl, which is the one a test must change.
  Quorl* add_quorl(u64 id, vec2 p, u64 owner = OWNER) {
    Quorl record;
    init_entity(record.entity, id, owner, p);
    record.entity.entity_type = &type_info_Quorl;
    entity_storage_add(unit->entities, record);
    register_entity_in_simulation_unit(id, unit);
    return get_quorl(id);
  }
  // A BuildTask root with one haul child; the haul is the tree's next task.
  BuildsiteHaulTask* haul_tree(vec2l location) {
    BuildTask* build = add_root<BuildTask>(OWNER, location);
    BuildsiteHaulTask* haul = add_child<BuildsiteHaulTask>(task_id_of(build->task));
    haul->task.location = world_tile{location};
    return haul;
  }
  // Returns null if the pool does not take the stack. The slot names the unit as owner, which
  // makes the stack lie on the ground at the tile.
  ItemStack* ground_stack(u64 id, const Type_Info* kind, vec2l tile, u64 owner = OWNER) {
    ItemStack stack{};
    stack.id = id;
    stack.owner_id = owner;
    stack.item_type = kind;
    stack.count = 5;
    ItemSlot slot{};
    slot.owner = ItemOwner{OWNER_KIND::SIMULATION_UNIT, unit->id};
    slot.pos = world_tile{tile};
    if (!item_pool_add(unit->id, stack, slot)) return nullptr;
    return get_item_raw(id);
  }
  static f64 now() { return authoritative_scheduling_now(); }
  // Compares the time exactly, so a test must compute the expected value just as the code does.
  static bool slot_of(const Task* task, u64 quorl, f64 retry_at) {
    for (const TaskAssignmentRetry& r : task->assignment_retries) {
      if (static_cast<u64>(r.quorl_id) == quorl && r.retry_at == retry_at) return true;
    }
    return false;
  }
  // An entry whose quorl id is 0 is an empty slot.
  static bool any_slot(const Task* task) {
    for (const TaskAssignmentRetry& r : task->assignment_retries) {
      if (r.quorl_id != entity_id{0}) return true;
    }
    return false;
  }
  // Searches the unit's journal before the host's and returns the first match, or null. The
  // pointer leads into the journal, so use it before the journal changes again.
  const CommittedWorldChange* change_of(CommittedWorldObjectKind kind, u64 id) const {
    for (const CommittedChangeJournal* journal :
         {&unit->committed_changes, &game_simulation.authoritative_host.committed_changes}) {
      for (const CommittedWorldChange& change : journal->changes) {
        if (change.kind == kind && change.id == id) return &change;
      }
    }
    return nullptr;
  }

  SimulationUnit* unit = nullptr;
};

