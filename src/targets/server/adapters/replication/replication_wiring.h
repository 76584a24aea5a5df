#pragma once
// Joins the replication parts: the inbox's flush and the pending destroys reach the record
// senders, and the audiences read the chunk subscriptions of this node.
// State: main thread only (installed before init).
void install_replication_wiring();
