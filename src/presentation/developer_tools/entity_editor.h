#pragma once
// The Editors window's "Entity" tab: the default objects of the entity kinds edited through
// their descriptors, previewed, reloaded, saved and spawned at the hovered tile.
// State: main thread only, inside the Dear ImGui frame.

// The tab's contents.
void ui_entity_editor();
