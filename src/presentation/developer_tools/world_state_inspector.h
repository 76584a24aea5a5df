#pragma once
// The World Inspector's "State" tab: the local player, the players, the entities, the chunks with
// their blocks and the tasks, as a tree.
// State: none; main thread only, inside the Dear ImGui frame.

// The tree, into the current tab.
void debug_world_state_panel();
