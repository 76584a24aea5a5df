#pragma once
// The server's persistence path on the main connection: the frame's network-phase flush, the
// tick's durable fences, the shutdown flush and the resets around start-up and shutdown.
// State: main thread only (run by the frame loop and the tick).

// The frame's persistence step: the frame flush, with entities when their checkpoint is due.
void server_send_network_persistence(bool entity_checkpoint_due, bool replication_due, bool world_persist_due);
// The last flush before the pipeline is drained at shutdown.
void server_shutdown_flush_persistent_state();
