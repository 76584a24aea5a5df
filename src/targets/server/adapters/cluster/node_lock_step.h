#pragma once
// Lock-step between the active nodes of a cluster: the tick gate's cluster part (a node starts
// tick t only when every active peer has completed tick t - 1 or t, no admission holds ticks
// back and every active peer has reached the required finance mark), the announcement of a
// raised finance mark, and what lets a tick held back only by the peers start within the same
// frame: the node host flushed after each tick and briefly listened to.
// State: main thread only (between ticks and in the frame's simulation phase).
#include "engine/base.h"

// The last gate refusal waited only on the peers' announcements (a peer's tick or finance
// mark, or an admission fence): a message from a peer may let the tick start. The gate clears
// it at each call.
extern bool server_tick_gate_waits_on_peers;

// The gate's cluster part for `tick` (the simulation tick + 1). Each refusal is counted in the
// simulation health record; a peer two ticks ahead fails this node closed, so the next gate
// call stops it.
bool server_nodes_can_start_simulation_tick(u64 tick);

// After the gate's finance step: when the applied finance mark moved from `applied_before` and
// this node is in cluster mode, SIMULATION_TICK_COMPLETE (current tick, applied mark) goes to
// every live peer, so peers waiting for the mark learn it at once.
void server_nodes_announce_finance_mark(u64 applied_before);

// Sends what the node host holds now (a completed tick's announcement). No host: nothing.
void server_nodes_flush();

// Services the node host until at least one event was handled or `deadline` passed; true when
// one was. No host: false at once.
bool server_nodes_await_peer_message(f64 deadline);
