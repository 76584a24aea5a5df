#pragma once
// Chunks of this node's units that are not in memory yet are generated off the main thread: a
// group of worker threads, each with a database connection of its own, makes a chunk's terrain
// and natural contents from the world seed and then prefetches what the store holds for it. The
// main thread queues chunks, and each tick integrates the finished ones: the stored state laid
// over the generated one, then the generated creatures the store does not hold already.
//
// Entry points for the unit hydration: ensure_server_chunk_generation asks for one chunk (and
// queues it when it is EMPTY), integrate_simulation takes in finished work, and
// simulation_unit_chunk_progress says how far a unit's chunks are.
// State: main thread only, except the worker procedure, which touches only the work item it
// holds, the chunk that item names (nothing else touches a chunk in GENERATING_TILES) and its
// own connection. Items cross threads only through the group's queues.
#include <libpq-fe.h>

#include <string_view>

#include "game/world/terrain.h"
#include "targets/server/database/database_chunk_prefetch.h"

struct SimulationUnit;
struct DatabaseState;
struct EntityStorage;
struct Cow;
struct Quorl;
struct Pig;
struct Cart;

constexpr s32 SERVER_CHUNK_GENERATION_WORKERS = 8;

// One queued chunk: the generator's job and the store rows its worker fetched. The main thread
// allocates it (with its entity storage) when it queues the chunk; whoever holds it last
// releases the results and frees both.
struct Server_Chunk_Work {
  generate_chunk_work work;  // chunk, key, serial, entities_to_copy
  Chunk_Hydration_Results hydration;
};

// Connects every worker to the URL and starts the group; on the first failed connection
// disconnects the others and fails (db_connect logs why). `workers` is there for comparing
// worker counts; the server runs SERVER_CHUNK_GENERATION_WORKERS.
bool start_server_chunk_generation(std::string_view database_url, s32 workers = SERVER_CHUNK_GENERATION_WORKERS);
// Waits for each worker to finish the item it holds, releases every item still queued or
// finished, and disconnects the workers. Safe to call when not started.
void stop_server_chunk_generation();
bool server_chunk_generation_started();
// Items queued and not yet integrated or released.
s64 server_chunk_generation_in_flight();

// The chunk at the key for an authoritative unit of this node that contains it, queued for
// generation when EMPTY (a chunk in any other state comes back unchanged, so it is queued once).
// Null when no authoritative unit contains the key, the chunk belongs to another unit, or the
// group is not running.
Chunk* ensure_server_chunk_generation(vec2l key);
// Integrates every finished item, in the order the group hands them back.
void integrate_simulation();
// Told each chunk an integration has just made READY (the chunk relay's waiting clients of
// other nodes); none by default.
extern void (*chunk_generation_ready_listener)(chunk_key key);

// One generated creature of a chunk into its unit, unless the prefetched rows of generated
// creatures show the store already has it (its stored row arrives with the hydration). Persists
// what it attaches while the main database is connected.
bool integrate_generated_entity(SimulationUnit* unit, Cow& entity, const PGresult* generated_entities);
bool integrate_generated_entity(SimulationUnit* unit, Quorl& entity, const PGresult* generated_entities);
bool integrate_generated_entity(SimulationUnit* unit, Pig& entity, const PGresult* generated_entities);
bool integrate_generated_entity(SimulationUnit* unit, Cart& entity, const PGresult* generated_entities);

// The worker's store step for one generated chunk: gives the creatures their generated ids,
// then fetches the chunk's stored rows into `work->hydration`; any read that is not usable (or
// no connection) sets required_prefetch_failed. Every read runs even after one failed.
void prepare_generated_chunk_work_for_target(Server_Chunk_Work* work, DatabaseState* worker_database);
// Removes every live, ownerless creature whose id has a stored row (deleted or not) in
// `stored`; how many were removed.
s64 prune_persisted_generated_entities(EntityStorage* storage, const PGresult* stored);
// Lays the stored state over the freshly generated chunk on the main connection's state: the
// generated-block overrides, the player-built blocks, the build tasks of unbuilt blocks, the
// creatures, the item stacks, then the exchanges' markets (read on the main connection, or
// from the start-up caches). With `prefetched` the results in `hydration` are used (each
// member is cleared as it is consumed); without, the readers query themselves inside a barrier.
bool hydrate_generated_chunk_from_database(Chunk* chunk, Chunk_Hydration_Results& hydration, bool prefetched);

// How far the chunks of a unit's square are: READY, in generation (queued to finalizing),
// failed (hydration_failed), and the rest (missing, EMPTY, or another unit's).
struct Simulation_Unit_Chunk_Progress {
  s64 ready = 0;
  s64 generating = 0;
  s64 failed = 0;
  s64 other = 0;
  bool all_ready() const { return generating == 0 && failed == 0 && other == 0; }
};
Simulation_Unit_Chunk_Progress simulation_unit_chunk_progress(const SimulationUnit* unit);
