#pragma once
// The world digest of what this node holds in memory, in the store's line format
// (database_world_digest.h): tests compare a world before and after a restart, or against the
// store, by text. Written to the file QUORLS_WORLD_DIGEST names when the world becomes ready and
// at quit after the final flush; with QUORLS_STOP_AFTER_READY=1 the node stops after the first.
// Nothing is computed while the variable is unset. State: main thread only.
#include <string>
#include <string_view>
#include <vector>

constexpr std::string_view WORLD_DIGEST_ENV = "QUORLS_WORLD_DIGEST";
constexpr std::string_view STOP_AFTER_READY_ENV = "QUORLS_STOP_AFTER_READY";

// One line per object the frame flush would store: resident blocks a player owns or terrain
// generation made, creatures that persist, live item stacks with their slots, tasks that are
// neither finished nor cancelled, and stockpiles; unsorted.
std::vector<std::string> world_digest_lines();
// The sorted digest text of world_digest_lines(), written to path (replaced whole). False, with
// an Error line, when the file cannot be written.
bool write_world_digest(std::string_view path);
// What this node's memory holds of the objects its watching clients are sent
// (replicated_object_dump.h), one line per object in the client's canonical text, written to
// path like the digest.
bool write_replicated_object_dump(std::string_view path);

// QUORLS_WORLD_DIGEST, or empty when unset (read once).
const std::string& world_digest_path();
// QUORLS_STOP_AFTER_READY is "1" (read once).
bool server_stop_after_ready();
// The ready point: writes the digest when a path is set and, with QUORLS_STOP_AFTER_READY=1,
// stops the frame loop after this frame (later calls then do nothing).
void server_world_digest_ready();
// At quit, after the final flush: the digest when a path is set, unless the ready digest
// stopped the node (the file keeps that one), and the replicated objects from memory beside it
// in "<path>.objects" (written while the clients are still connected, after the last
// replication flush, so a client that took every message holds the same lines).
void server_world_digest_quit();
