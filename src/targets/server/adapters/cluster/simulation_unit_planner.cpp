// The control node's placement plan (see simulation_unit_planner.h).
// State: main thread only; the working arrays live in temporary storage.
#include "targets/server/adapters/cluster/simulation_unit_planner.h"

#include <limits>

#include "engine/memory.h"
#include "game/simulation/simulation_cluster_port.h"
#include "game/simulation/world/simulation_units.h"
#include "generated/rpc_node_send.h"
#include "targets/server/adapters/cluster/node_transport.h"
#include "targets/server/adapters/cluster/server_nodes.h"
#include "targets/server/adapters/cluster/simulation_unit_authority.h"
#include "targets/server/runtime_state.h"

namespace {

template <typename T>
using Plan_Array = std::vector<T, Temporary_Std_Allocator<T>>;

constexpr s64 PLANNER_NO_NODE = -1;
constexpr u64 PLANNER_U64_LIMIT = std::numeric_limits<u64>::max();

u64 planner_saturating_add(u64 a, u64 b) {
  u64 sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? PLANNER_U64_LIMIT : sum;
}

// A unit that published no cost yet still weighs something, so it is never free to pile up.
u64 planner_unit_cost(const SimulationUnitPlacement& placement) {
  return placement.tick_cost_us == 0 ? 1 : placement.tick_cost_us;
}

// The unit tree's layout: a power-of-two square whose corner sits on its own grid, the world
// square starting at chunk (-1, -1).
bool planner_placement_valid(const SimulationUnitPlacement& placement) {
  if (placement.id == 0 || placement.authority_epoch == 0 || !placement.ready) return false;
  const s64 size = placement.size;
  if (size < 1 || (size & (size - 1)) != 0) return false;
  s64 area = 0;
  if (__builtin_mul_overflow(size, size, &area)) return false;
  const s64 highest_corner = std::numeric_limits<s64>::max() - size;
  if (placement.min_x > highest_corner || placement.min_y > highest_corner) return false;
  return (placement.min_x + 1) % size == 0 && (placement.min_y + 1) % size == 0;
}

// Owners are tracked as positions in the live list (PLANNER_NO_NODE for an owner that is not live) and
// written back only when a plan exists, so a missing plan leaves every owner as given.
struct Placement_Planner {
  std::span<SimulationUnitPlacement> placements;
  std::span<const std::string> live;
  Plan_Array<u64> workers;
  Plan_Array<s64> units;
  Plan_Array<u64> cost;
  Plan_Array<s64> owner;
  Plan_Array<s64> given_owner;

  s64 node_count() const { return s64(live.size()); }
  s64 placement_count() const { return s64(placements.size()); }
  u64 capacity(s64 node) const {
    u64 product = 0;
    return __builtin_mul_overflow(workers[node], worker_budget, &product) ? PLANNER_U64_LIMIT : product;
  }
  u64 score(s64 node) const { return cost[node] / workers[node]; }
  s64 live_position(const std::string& id) const {
    for (s64 node = 0; node < node_count(); node++) {
      if (live[node] == id) return node;
    }
    return PLANNER_NO_NODE;
  }

  void give(s64 placement, s64 node) {
    const u64 weight = planner_unit_cost(placements[placement]);
    if (s64 donor = owner[placement]; donor != PLANNER_NO_NODE) {
      units[donor]--;
      cost[donor] = cost[donor] > weight ? cost[donor] - weight : 0;
    }
    owner[placement] = node;
    units[node]++;
    cost[node] = planner_saturating_add(cost[node], weight);
  }

  // The splittable unit with the highest stored cost among those `include` accepts, ties to the
  // lowest id; -1 for none.
  template <typename Include>
  s64 heaviest_splittable(Include include) const {
    s64 found = -1;
    for (s64 i = 0; i < placement_count(); i++) {
      const SimulationUnitPlacement& p = placements[i];
      if (p.size < SIMULATION_UNIT_MIN_SPLITTABLE_SIZE || !include(i)) continue;
      if (found < 0 || p.tick_cost_us > placements[found].tick_cost_us ||
          (p.tick_cost_us == placements[found].tick_cost_us && p.id < placements[found].id)) {
        found = i;
      }
    }
    return found;
  }

  // Which placement an empty node takes: an orphan first (the earliest), else the unit of the
  // donor with the highest score, then the highest stored cost, then the lowest id. A donor
  // keeps at least one unit.
  s64 candidate_for_empty_node() const {
    s64 choice = -1;
    s64 choice_donor = PLANNER_NO_NODE;
    for (s64 i = 0; i < placement_count(); i++) {
      const s64 donor = owner[i];
      if (donor != PLANNER_NO_NODE && units[donor] < 2) continue;
      if (choice < 0) {
        choice = i;
        choice_donor = donor;
        continue;
      }
      if (donor == PLANNER_NO_NODE || choice_donor == PLANNER_NO_NODE) {
        if (donor == PLANNER_NO_NODE && choice_donor != PLANNER_NO_NODE) {
          choice = i;
          choice_donor = PLANNER_NO_NODE;
        }
        continue;
      }
      const SimulationUnitPlacement& p = placements[i];
      const SimulationUnitPlacement& chosen = placements[choice];
      const u64 donor_score = score(donor);
      const u64 chosen_score = score(choice_donor);
      if (donor_score > chosen_score ||
          (donor_score == chosen_score &&
           (p.tick_cost_us > chosen.tick_cost_us || (p.tick_cost_us == chosen.tick_cost_us && p.id < chosen.id)))) {
        choice = i;
        choice_donor = donor;
      }
    }
    return choice;
  }

  s64 least_loaded_node() const {
    s64 best = 0;
    for (s64 node = 1; node < node_count(); node++) {
      if (score(node) < score(best) || (score(node) == score(best) && units[node] < units[best])) best = node;
    }
    return best;
  }

  // The node with two or more units whose cost exceeds its capacity the most; PLANNER_NO_NODE for none.
  s64 most_overloaded_node() const {
    s64 source = PLANNER_NO_NODE;
    u64 worst = 0;
    for (s64 node = 0; node < node_count(); node++) {
      if (units[node] < 2 || cost[node] <= capacity(node)) continue;
      const u64 excess = cost[node] - capacity(node);
      if (source == PLANNER_NO_NODE || excess > worst) {
        source = node;
        worst = excess;
      }
    }
    return source;
  }

  struct Move {
    s64 placement = -1;
    s64 node = PLANNER_NO_NODE;
  };
  // The heaviest unit of `source` that fits another node's free room, to the node with the
  // lowest score, then the lowest unit id, then the earliest node.
  Move best_move_from(s64 source) const {
    Move best;
    for (s64 i = 0; i < placement_count(); i++) {
      if (owner[i] != source) continue;
      const u64 weight = planner_unit_cost(placements[i]);
      for (s64 node = 0; node < node_count(); node++) {
        if (node == source || cost[node] > capacity(node) || capacity(node) - cost[node] < weight) continue;
        bool better = best.placement < 0;
        if (!better) {
          const u64 best_weight = planner_unit_cost(placements[best.placement]);
          better = weight > best_weight ||
                   (weight == best_weight && (score(node) < score(best.node) ||
                                              (score(node) == score(best.node) &&
                                               placements[i].id < placements[best.placement].id)));
        }
        if (better) best = {i, node};
      }
    }
    return best;
  }

  Simulation_Unit_Plan blocked_by(s64 placement) const {
    Simulation_Unit_Plan plan;
    plan.need = Simulation_Unit_Plan_Need::SPLIT;
    plan.split_unit_id = placements[placement].id;
    plan.split_authority_epoch = placements[placement].authority_epoch;
    plan.split_owner_node_id = placements[placement].owner_node_id;  // still as given
    return plan;
  }

  Simulation_Unit_Plan plan() {
    // A unit too heavy for one worker that can still be split goes first.
    s64 blocker = heaviest_splittable(
        [&](s64 i) { return placements[i].tick_cost_us > worker_budget && owner[i] != PLANNER_NO_NODE; });
    if (blocker >= 0) return blocked_by(blocker);

    for (s64 node = 0; node < node_count(); node++) {
      if (units[node] != 0) continue;
      s64 candidate = candidate_for_empty_node();
      if (candidate < 0) {
        blocker = heaviest_splittable([](s64) { return true; });
        if (blocker >= 0) return blocked_by(blocker);
        Simulation_Unit_Plan plan;
        plan.need = Simulation_Unit_Plan_Need::ROOT_GROWTH;
        return plan;
      }
      give(candidate, node);
    }

    for (s64 i = 0; i < placement_count(); i++) {
      if (owner[i] == PLANNER_NO_NODE) give(i, least_loaded_node());
    }

    // Every move lowers the total cost above capacity and lands where it fits, so a unit moves
    // at most once and the passes end.
    for (;;) {
      const s64 source = most_overloaded_node();
      if (source == PLANNER_NO_NODE) break;
      const Move move = best_move_from(source);
      if (move.placement >= 0) {
        give(move.placement, move.node);
        continue;
      }
      bool room_elsewhere = false;
      for (s64 node = 0; node < node_count(); node++) {
        if (node != source && cost[node] < capacity(node)) room_elsewhere = true;
      }
      if (room_elsewhere) {
        blocker = heaviest_splittable([&](s64 i) { return owner[i] == source; });
        if (blocker >= 0) return blocked_by(blocker);
      }
      break;
    }

    Simulation_Unit_Plan plan;
    plan.planned = true;
    for (s64 i = 0; i < placement_count(); i++) {
      if (owner[i] == given_owner[i]) continue;
      plan.changed = true;
      placements[i].owner_node_id = live[owner[i]];
    }
    return plan;
  }
};

Simulation_Unit_Plan planner_plan(std::span<SimulationUnitPlacement> placements,
                                    std::span<const std::string> live_node_ids, std::span<const s64> node_workers) {
  if (placements.empty() || live_node_ids.empty() || node_workers.size() != live_node_ids.size()) return {};
  Placement_Planner planner{placements, live_node_ids, {}, {}, {}, {}, {}};
  const size_t nodes = live_node_ids.size();
  planner.workers.reserve(nodes);
  for (size_t node = 0; node < nodes; node++) {
    if (!node_id_is_valid(live_node_ids[node]) || node_workers[node] < 1) return {};
    for (size_t earlier = 0; earlier < node; earlier++) {
      if (live_node_ids[earlier] == live_node_ids[node]) return {};
    }
    planner.workers.push_back(u64(node_workers[node]));
  }
  planner.units.assign(nodes, 0);
  planner.cost.assign(nodes, 0);
  planner.owner.reserve(placements.size());
  for (const SimulationUnitPlacement& placement : placements) {
    if (!planner_placement_valid(placement)) return {};
    const s64 owner = planner.live_position(placement.owner_node_id);
    planner.owner.push_back(owner);
    if (owner != PLANNER_NO_NODE) {
      planner.units[owner]++;
      planner.cost[owner] = planner_saturating_add(planner.cost[owner], planner_unit_cost(placement));
    }
  }
  planner.given_owner = planner.owner;
  return planner.plan();
}

void planner_request_more_units(const Simulation_Unit_Plan& plan) {
  if (plan.need == Simulation_Unit_Plan_Need::ROOT_GROWTH) {
    server_simulation_root_growth_requested = true;
    return;
  }
  // A unit nobody owned has no one to split it.
  if (plan.need != Simulation_Unit_Plan_Need::SPLIT || plan.split_owner_node_id.empty()) return;
  if (plan.split_owner_node_id == server_node_id()) {
    server_forced_simulation_unit_split = plan.split_unit_id;
    return;
  }
  ServerNode* owner = server_node_find_by_id(plan.split_owner_node_id);
  if (owner && owner->connected && !owner->stale) {
    send_node_rpc_simulation_unit_split_request(owner, plan.split_unit_id, plan.split_authority_epoch,
                                                simulation_topology_revision);
  }
}

}  // namespace

Simulation_Unit_Plan server_plan_simulation_unit_placement(std::span<SimulationUnitPlacement> placements,
                                                           std::span<const std::string> live_node_ids,
                                                           std::span<const s64> node_workers,
                                                           bool request_blocking_split) {
  Simulation_Unit_Plan plan = planner_plan(placements, live_node_ids, node_workers);
  if (!plan.planned && request_blocking_split) planner_request_more_units(plan);
  return plan;
}

Simulation_Unit_Plan server_plan_simulation_unit_placement(std::span<SimulationUnitPlacement> placements,
                                                           std::span<const std::string> live_node_ids,
                                                           bool request_blocking_split) {
  const std::vector<s64> workers = server_planner_node_workers(live_node_ids);
  return server_plan_simulation_unit_placement(placements, live_node_ids, workers, request_blocking_split);
}

std::vector<s64> server_planner_node_workers(std::span<const std::string> live_node_ids) {
  std::vector<s64> workers;
  workers.reserve(live_node_ids.size());
  for (const std::string& id : live_node_ids) {
    if (!id.empty() && id == server_node_id()) {
      workers.push_back(server_node_simulation_worker_count());
      continue;
    }
    const ServerNode* node = id.empty() ? nullptr : server_node_find_by_id(id);
    workers.push_back(node ? node->simulation_workers : 0);
  }
  return workers;
}

void server_plan_placement_from_published_costs(const std::vector<SimulationUnitPlacement>& placements,
                                                const std::vector<std::string>& live_node_ids) {
  std::vector<SimulationUnitPlacement> dry_run = placements;
  const Simulation_Unit_Plan plan = server_plan_simulation_unit_placement(dry_run, live_node_ids, true);
  if (plan.planned && plan.changed) server_simulation_unit_placement_requested = true;
}
