#pragma once
// The server's persistence path on the main connection: the frame's network-phase flush, the
// tick's durable fences, the shutdown flush and the resets around start-up and shutdown.
// State: main thread only (run by the frame loop and the tick).

// The frame's persistence step: the frame flush, with entities when their checkpoint is due, the
// pending destroys, then the replication flush when it is due (10 Hz).
void server_send_network_persistence(bool entity_checkpoint_due, bool replication_due, bool world_persist_due);
// Tick completion: before a tick that starts a new game day, everything the finished tick
// changed is made durable (the pre-day-boundary fence); a failed fence or a write still pending
// fails this node closed and the tick is not announced; otherwise the tick is announced to the
// peers. Installed as the tick's completion port.
void server_simulation_tick_completed(u64 tick);
// True while a destroy, a production-event retry, a dirty queue, a delete retry or the dirty mark
// of an object that still exists waits for the store.
bool server_persistence_pending();
// The last flush before the pipeline is drained at shutdown.
void server_shutdown_flush_persistent_state();
