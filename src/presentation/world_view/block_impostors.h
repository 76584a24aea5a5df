#pragma once
// Far chunks' blocks as impostors: the chunk is cut into square cells of the terrain LOD and each
// cell holding blocks gets one sprite the size of the cell, the sprite of the first counted block
// of the class (vegetation, structure, crop) most common in the cell.
// State: none between calls (the counters are the frame's temporary storage); main thread only.
#include "engine/base.h"
#include "game/world/chunk.h"

#include "generated/records.h"

// The classes of block_impostor_category: vegetation, structure and crop, counter and sprite
// slots 0, 1 and 2 of a cell.
constexpr s64 IMPOSTOR_CLASS_COUNT = 3;

// Vegetation when it has at least as many as each of the others; else crop when it outnumbers
// structure; else structure. Meaningful only for a cell with a count above 0.
ImpostorCategory impostor_winner(u16 vegetation, u16 structure, u16 crop);

// Draws the chunk's live blocks (those under construction included) as one sprite per occupied
// cell, at the cell's centre, y-sorted, with the alpha the caller set as the sprite opacity
// multiplier. Nothing for a null chunk; an LOD outside 0..5 fails the assertion.
void render_block_impostors(Chunk* chunk, s64 lod);
