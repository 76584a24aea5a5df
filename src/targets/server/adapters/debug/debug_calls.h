#pragma once
// The development calls: world reset, account creation, a finished exchange, the world clock,
// creature and item spawns, and the players' own quorl and creature spawns. Every one of them is
// refused unless the operator switched the calls on and listed the caller's user name, because
// each lets one player change the world for everyone. State: main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"

struct Client_Context;

// Fills the procedures of the gated calls and warns at start when they are on.
void install_debug_calls();

// Calls refused by the switch or the list since the process started.
u64 debug_calls_refused_total();
// Whether the caller may make a gated call; a refusal logs and counts.
bool debug_call_allowed(const Client_Context& context, RPC_CLIENT_ID call);

// The handlers, after the gate.
void handle_rpc_debug_create_player(const Client_Context& context, std::string_view username);
void handle_rpc_debug_place_built_exchange(u64 owner, vec2l tile);
void handle_rpc_debug_set_world_clock(const Client_Context& context, f64 day_seconds, f64 rate_multiplier);
void handle_rpc_debug_spawn_entity(u64 owner, ENTITY_TYPE entity_type, vec2l tile);
void handle_rpc_debug_spawn_items(u64 owner, ITEM_TYPE item_type, s64 count, vec2l tile);

// The world reset. A call only asks for it: it runs between frames, since the call arrives in
// the tick's command phase, whose host, units and message queue the reset replaces.
// True when this node may reset its world: a node of a cluster shares the schema with the others.
bool debug_clear_world_allowed_here();
void request_debug_clear_world();
// Runs a requested reset (the frame loop's first step); nothing when none is pending.
void run_pending_debug_clear_world();
// The reset itself: false at the first step that failed (each logs its own line).
bool handle_rpc_debug_clear_world();
