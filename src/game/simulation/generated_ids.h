#pragma once
// Ids for the blocks and creatures of freshly generated chunks: an owned object keeps (or is
// allocated) a persistent id, an ownerless one takes the generated id of its kind and tile, so
// every node and every run name the same tree or wild cow alike.
// State: main thread (hydration of generated chunks); the allocator itself is thread-safe.
#include "game/simulation/persistent_ids.h"
#include "generated/records.h"

struct Chunk;
struct EntityStorage;

void assign_generated_block_id(Persistent_Id_Allocator& allocator, Block& block);
void assign_generated_entity_id(Persistent_Id_Allocator& allocator, Entity& entity);
// Every live (neither DESTROYED nor FROZEN) entity, kinds in cow, quorl, pig, cart order.
void assign_generated_entity_ids(Persistent_Id_Allocator& allocator, EntityStorage* storage);
// Every block of the chunk whose state lacks DESTROYED gets its id and is registered to the
// chunk; the elapsed milliseconds, also recorded as a metric sample.
f64 assign_generated_chunk_block_ids(Persistent_Id_Allocator& allocator, Chunk* chunk);
