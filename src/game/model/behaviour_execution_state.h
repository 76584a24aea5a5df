#pragma once
// The saved run state of a behaviour tree inside a creature's execution-state blob: typed
// little-endian append and take, the node-record writer and the reader that lays saved state
// onto the tree the task expects. State: none of its own; works on the blob and tree it is
// given, on the thread that owns them.
#include "engine/array.h"
#include "game/model/behaviour_nodes.h"

constexpr u32 EXECUTION_STATE_MAGIC = 0x45584543;  // "CEXE" as little-endian bytes
constexpr u16 EXECUTION_STATE_VERSION = 1;
constexpr u32 EXECUTION_STATE_MAX_NODES = 256;
constexpr s64 EXECUTION_STATE_MAX_PATH_TILES = 65536;

// Grow the blob by the value's width and store it little-endian at the old end. A blob without
// an allocator takes the heap: it is stored with its entity.
void execution_blob_append(Array<u8>* blob, u8 value);
void execution_blob_append(Array<u8>* blob, BehaviourNodeKind value);
void execution_blob_append(Array<u8>* blob, u16 value);
void execution_blob_append(Array<u8>* blob, u32 value);
void execution_blob_append(Array<u8>* blob, f32 value);
void execution_blob_append(Array<u8>* blob, s64 value);
void execution_blob_append(Array<u8>* blob, u64 value);
void execution_blob_append(Array<u8>* blob, f64 value);

// Read one value at the cursor and advance it; false (nothing changed) for a missing blob,
// cursor or destination, a negative cursor, or fewer bytes left than the width.
bool execution_blob_take(const Array<u8>* blob, s64* cursor, u8* value);
bool execution_blob_take(const Array<u8>* blob, s64* cursor, BehaviourNodeKind* value);
bool execution_blob_take(const Array<u8>* blob, s64* cursor, u16* value);
bool execution_blob_take(const Array<u8>* blob, s64* cursor, u32* value);
bool execution_blob_take(const Array<u8>* blob, s64* cursor, f32* value);
bool execution_blob_take(const Array<u8>* blob, s64* cursor, s64* value);
bool execution_blob_take(const Array<u8>* blob, s64* cursor, u64* value);
bool execution_blob_take(const Array<u8>* blob, s64* cursor, f64* value);

// Appends the tree's node records in depth-first pre-order. The caller starts the counter at 0;
// more than 256 nodes, a node of no record, 65536 children or more, a missing child or a
// resolved child after an unresolved one fail. A failed write leaves a partial record behind.
bool serialize_behaviour_execution(const BehaviourNode* node, Array<u8>* blob, u32* counter);

// Reads node records at the cursor. With a tree in *node (validate_shape true) the records
// must match it node for node and only run state is copied in; with *node null and
// validate_shape false a new tree is built from the blob alone. On failure the tree in *node
// (expected or partly built) is left for the caller to free.
bool restore_behaviour_execution(const Array<u8>* blob, s64* cursor, BehaviourNode** node, u32* counter,
                                 bool validate_shape);

// The tree for the task with its saved run state laid on: the expected tree first; when that
// fails and the task has no tool claimed, the same kind's tree with the tool acquisition,
// accepted only if its walk and equip have both resolved with SUCCESS (the equip clears the
// claim once the tool is in hand). Null on failure, with nothing left allocated; the cursor
// then stands anywhere.
BehaviourNode* restore_task_behaviour_execution(const Task* task, const Array<u8>* blob, s64* cursor);

// A quorl's part of the blob after its has-behaviour byte of 1: the tree of the quorl's
// current task restored as above becomes its `behaviour`. False when the task is gone, yields
// no tree or the state does not fit; the quorl then has no tree.
bool restore_quorl_behaviour_execution(Quorl* quorl, const Array<u8>* blob, s64* cursor);
