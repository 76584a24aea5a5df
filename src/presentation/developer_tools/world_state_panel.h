#pragma once
// The World Inspector's "State" tab: the local player, the players, the entities, the chunks with
// their blocks and the tasks, as a tree over the client's replicated stores. Nodes given an open
// state are given it once; afterwards the developer's choice stays. Record nodes are identified
// by the record's address, chunk nodes by their chunk key.
// State: none; main thread only, inside the Dear ImGui frame.
#include "engine/type_info.h"

// The tree, into the current tab.
void debug_world_state_panel();
// One unformatted text line: the whole block record (the kind's record, its Block part first).
void debug_chunk_block_row(const Type_Info* type, const void* block);
