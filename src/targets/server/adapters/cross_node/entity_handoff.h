#pragma once
// Creatures crossing into another node's unit. The source side: the owner of a hand-off tile's
// chunk read from the store, and the durable hand-off of a waiting quorl with its cart, cargo and
// task (rows written, moved by one fenced closure statement, then ENTITY_HANDOFF to the target
// and the local copies removed). The target side: the ENTITY_HANDOFF receiver, which activates
// the moved rows when the call still fits this node's view, and the recovery at lease renewal of
// whatever was moved here but never received.
// State: main thread only; every store access is synchronous on the main connection, inside a
// barrier while the pipelined writer runs (on the source side one barrier for all crossings of a
// unit-boundary step).
#include <string>

#include "game/simulation/simulation_ports.h"
#include "targets/server/adapters/cluster/node_calls.h"

Entity_Handoff_Authority server_read_entity_handoff_authority(chunk_key key);
// Leaves the quorl waiting (to be tried again) unless the hand-off commits; a commit whose
// outcome cannot be learned fails the node closed.
Entity_Handoff_Outcome server_hand_off_entity_to_node(SimulationUnit* source, Quorl* quorl,
                                                      const Entity_Handoff_Authority& target);

// Leaves the store window the step's crossings shared (the owners' reads and the hand-offs),
// resuming the writer; when it does not resume, the node fails closed.
void server_end_entity_handoffs();

// Node call ENTITY_HANDOFF.
void server_receive_node_entity_handoff(const Node_Call_Context& context, const RpcNodeEntityHandoffArgs& args);

// The lease renewal's step (lease_renewal_ports): false with `error` when the store refused.
bool server_recover_pending_entity_handoffs(std::string& error);
