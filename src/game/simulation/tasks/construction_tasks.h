#pragma once
// Build-task trees of blocks under construction: making a BuildTask root and its
// BuildsiteHaulTask child, finding a block's live build task and a build task's live haul, and
// repairing the trees of a chunk whose blocks were just read back from the store.
// State: main thread only (command phase and chunk hydration, outside the unit phase), so a
// parent's children list is changed directly.
#include "game/model/task_manager.h"

struct Chunk;

// A QUEUED BuildTask root at the tile for the block, with a START haul child when asked (the
// haul's result is not looked at); the stored build task or none.
BuildTask* add_build_task(TaskManager* manager, world_tile location, u64 blockid, u64 owner_id, bool create_haul_child);
// A START BuildsiteHaulTask for the build's block, stored as the build task's child; none for a
// missing build task or when it could not be stored.
BuildsiteHaulTask* add_buildsite_haul_task(TaskManager* manager, BuildTask* build);

// The first active BuildTask of the block's owner, id and tile in storage order; each further
// one is only logged.
BuildTask* find_active_build_task_for_block(TaskManager* manager, const Block* block);
// The first active haul among the build task's children that matches it (same block and tile),
// else an orphan (parent_id names the build task but its children do not list it), which is
// then appended to the children and the build task journalled.
BuildsiteHaulTask* find_or_relink_active_buildsite_haul_task(TaskManager* manager, BuildTask* build);
// Cancels every matching haul child and orphan of the build task (its materials are all there);
// the build task itself stays. How many were cancelled.
s64 cancel_redundant_buildsite_haul_tasks(TaskManager* manager, BuildTask* build);

// Gives a BUILDING block exactly the tasks its state calls for, or finishes it when nothing is
// left to do; true when something was repaired. Uses `task_manager`.
bool repair_build_task_for_block(Block* block);
// Every live block of the chunk, storage kind by kind; how many were repaired.
s64 repair_build_tasks_for_chunk(Chunk* chunk);
