#pragma once
// Animations (cells of one texture sheet shown in turn at a fixed rate) and animation sets (state
// keys to animations): the two registries with their fallbacks, the .animation and .animset
// files, and the frame checks that keep every frame of an animation the size of its first.
// Lookups never fail: a missing animation, set or key plays the fallback, logged once per
// category and id (asset_fallback.h).
// State: the two registries, main thread only (start-up loads, hot reload, the editors and the
// animated sprites all run on the frame's thread); no locks of their own. The sheet and texture
// lookups the checks make take the asset registries' lock themselves.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/animation/animation_ids.h"
#include "engine/base.h"
#include "engine/renderer/asset_ids.h"
#include "engine/renderer/sprite/sizing/sprite_sizing.h"
#include "generated/records.h"

// The registries, keyed by id, for the editors' lists (table order). A registered record owns its
// strings and frame array (heap storage; every string has a zero byte after its count, so the UI
// can take it as a C string); they are freed when the record is replaced or deleted. Entries live
// in nodes that never move: a pointer to a record stays valid until the record is replaced or
// deleted. Entries come and go only through set, delete_animation and set_animation_set (the
// lookups remember recent hits); a registered record's numbers may be edited in place, its
// strings and frames only by storing a changed copy with `set`.
const Asset_Id_Table<Animation>& animations();
const Asset_Id_Table<AnimationSet>& animation_sets();

// Registry access.
// Stores a deep copy of `animation` under `id` (the copy keeps its own name), replacing and
// freeing any record held there; the caller keeps its own record and strings.
void set(animation_id id, const Animation& animation);
// Removes and frees the animation under `id`; its file stays on disk. (The design calls it
// `delete`, a keyword here.)
void delete_animation(animation_id id);
// Stores a deep copy of `set` under `id`, replacing and freeing any record held there.
void set_animation_set(animation_set_id id, const AnimationSet& set);
// The registered record, or null; no fallback, no log line.
Animation* get(animation_id id);
AnimationSet* get(animation_set_id id);
// Copies of the set registry's keys, in table order.
std::vector<std::string> animation_set_ids();

// Lookups with fallback, never null. A miss is logged once ("animation" or "animation set") and
// answered with the fallback record, created if the loads have not run.
Animation* get_animation_or_default(animation_id id);
AnimationSet* get_animation_set_or_default(animation_set_id id);
// The set's first entry for `key`, else its first "default" entry (silently), else
// "__missing_animation" (logged once as "animation set key" with "<set>:<key>"). An unknown set
// is the fallback set. The text is the set record's: it lasts until the set is replaced, so a
// caller that keeps it takes lasting_animation_id of it.
animation_id resolve_animation_set(animation_set_id set, animation_key key);
// The registered "__missing_animation" (one "__missing_cell" frame of the "entities" fallback
// sheet, 1 frame per second, anchor (0.5, 1.0)) and "__missing_animation_set" ("default" plays
// it), registered first if absent.
Animation* init_fallback_animation();
AnimationSet* init_fallback_animation_set();
// The same id in storage that lasts for the whole run, one copy per distinct text.
animation_id lasting_animation_id(animation_id id);

// Loading and saving.
// The fallback animation, then every file directly in data/animations (any extension, links
// followed, in name order) through reload_animation. A missing folder is logged once.
void load_animations();
// The fallback set, then every file directly in data/animation_sets through
// reload_animation_set; a missing folder is created silently (and nothing is read).
void load_animation_sets();
// Directory-visit callbacks: the reload of the entry's path.
void load_animation(const std::filesystem::directory_entry& file);
void load_animation_set(const std::filesystem::directory_entry& file);
// Parses one file (a path relative to the game root, or absolute) and registers the record under
// its "name", replacing any record held there. A file that does not parse, whose name cannot be
// a file name, or (animations) with a frame the frame checks refuse, or (sets) with an empty name,
// key or animation, is reported, changes nothing and returns false.
bool reload_animation(std::string_view path);
bool reload_animation_set(std::string_view path);
// Writes data/animations/<name>.animation (the folder must exist): false, with nothing written,
// for null, a name that cannot be a file name, or a frame the checks refuse; the anchor is clamped
// to 0..1 in the record first. True when the file was written.
bool save_animation(Animation* animation);
// Writes data/animation_sets/<name>.animset, creating the folder (not its parents) when missing:
// false for null or a name that cannot be a file name, with nothing written.
bool save_animation_set(AnimationSet* set);
// An animation or set id can name a file: the texture sheets' rule (texture_sheet_id_valid).
bool animation_id_valid(std::string_view id);

// Frame checks, against the registered sheet, texture and cell (no fallbacks).
struct Frame_Pixel_Size {
  s64 width = 0;
  s64 height = 0;
  bool ok = false;  // both at least 1
};
// The cell's size in whole pixels of the animation sheet's texture: each edge rounded as
// floor(size × st + 0.5) (the product in single precision); not ok for a null animation or an
// unregistered sheet, texture or cell, or a texture without a size.
Frame_Pixel_Size animation_frame_pixel_dimensions(const Animation* animation, texture_cell_id cell);
// Whether `cell` may be a frame: it must measure, and match the first frame's pixel size (any
// frame may join an animation without frames). A refusal logs the reason at Error level when
// `log` is set.
bool animation_accepts_frame(const Animation* animation, texture_cell_id cell, bool log);
// True for an animation all of whose frames are accepted (one without frames included); false
// for null.
bool validate_animation_frames(const Animation* animation, bool log);
// Width over height of the animation's first frame (through the sheet and cell fallbacks); not ok
// for an animation without frames.
Aspect_Ratio get_animation_aspect_ratio(animation_id id);

// Fills the asset catalog's animation steps and reloads and the sprite sizing's measurements.
void install_animation_asset_ports();
// Frees every registered animation and set (shutdown, tests). Lasting ids stay.
void deinit_animations();
