#pragma once
// Commands that name a rectangle of tiles (sow, gather, reap, stockpile) across the cluster's
// units: a sow, gather or reap is cut into one piece per unit it covers, each piece going to
// the unit's owner (or queued here) with a request id of its own; a stockpile must lie inside
// one chunk and goes uncut. Nothing is sent unless ready units of live nodes cover every chunk of
// the rectangle in one stable view of the store.
// State: main thread only.
#include <string_view>

#include "engine/base.h"
#include "engine/math.h"
#include "generated/records.h"
#include "targets/server/adapters/cluster/node_calls.h"

bool cluster_area_command_supported(GameCommandType type);

// True only when every piece was queued here or sent; a refusal is logged here. The corners may
// come in any order.
bool server_route_area_command(u64 actor_id, GameCommandType command_type, vec2l area_start, vec2l area_end);

// Builds the area command of `command_type` from the two tiles and queues it under the fences
// given; false for any other type.
bool server_submit_area_command(u64 actor_id, GameCommandType command_type, vec2l start, vec2l end, u64 request_id,
                                u64 target_unit_id, u64 authority_epoch, u64 topology_revision,
                                std::string_view source_node_id, u64 source_lease_token);

void server_receive_node_area_command(const Node_Call_Context& context, const RpcNodeAreaCommandArgs& args);
