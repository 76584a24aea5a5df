#pragma once
// Admission of this node into the running simulation at one exact tick, and the store's three
// readiness questions it asks. With no active node in the store (a node alone, or the first of a
// cluster) the node aligns on its own current tick at once; the exchange with active peers comes
// with the cluster.
// State: main thread only (per frame, in the network phase).
#include <string_view>

#include "engine/base.h"
#include "generated/records.h"

constexpr f64 NODE_ADMISSION_TIMEOUT_SECONDS = 12.0;
constexpr f64 NODE_ADMISSION_RETRY_SECONDS = 2.0;
constexpr u64 SIMULATION_UNIT_ADMISSION_STABLE_TICKS = 64;

struct Self_Admission_State {
  SIMULATION_JOIN_PHASE phase = SIMULATION_JOIN_PHASE::NONE;
  u64 tick = 0;  // the agreed boundary
  f64 deadline = 0;
  f64 retry_at = 0;
};
extern Self_Admission_State self_admission;

struct Store_Answer {
  bool value = false;
  bool ok = false;  // false: the store gave no answer
};
struct Store_Revision_Answer {
  u64 revision = 0;  // 0: the fence did not hold
  bool ok = false;
};

Store_Answer server_game_node_simulation_ready(std::string_view node_id, u64 lease_token);
Store_Answer server_game_node_is_first_warming(std::string_view node_id, u64 lease_token);
Store_Revision_Answer server_mark_game_node_simulation_ready(std::string_view node_id, u64 lease_token,
                                                            u64 admission_tick);

// The per-frame admission step (the whole of it on an active node is releasing fences, which a
// node alone never holds).
void server_nodes_update_admission(f64 now);
void server_node_update_self_admission(f64 now);
void server_node_begin_self_admission(f64 now);
void server_node_finish_self_admission();
void server_node_cancel_self_admission(std::string_view reason);
