#pragma once
// The first substitute for each missing asset is logged; repeats stay silent, so an asset that
// is looked up every frame costs one line. A developer panel shows them beside the pipelines
// built on their fallback shader (recorded by the pipeline builder, engine/renderer/shader_fallback.h).
// State: the once-set and its count under a mutex of their own, safe from any thread.
#include <string_view>

#include "engine/base.h"
#include "engine/renderer/shader_fallback.h"

// The key of a (kind, id) pair: FNV-1a 64 over the kind's bytes followed by the id's.
u64 asset_fallback_log_key(std::string_view kind, std::string_view id);
// Logs "Missing % '%'; using fallback '%'." (with " (detail)" before the full stop when a
// detail is given) the first time a (kind, id) pair is reported. Silent when the game has no
// data folder: a client started without game data would report everything.
void log_asset_fallback_once(std::string_view kind, std::string_view id, std::string_view fallback_id,
                             std::string_view detail = {});
// Distinct pairs logged so far.
s64 asset_fallback_count();
// Forgets every report and zeroes the count (the texture manager's release; tests).
void asset_fallback_reset();

// Draws the counts, the colour legend and the shader records into the current Dear ImGui window.
void render_asset_diagnostics_panel();
