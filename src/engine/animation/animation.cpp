// The animation and animation-set registries, their fallbacks, set resolution, the frame checks
// and the ports the animations fill; see animation.h.
#include "engine/animation/animation.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "engine/assets/catalog/asset_catalog.h"
#include "engine/log/log.h"
#include "engine/renderer/sprite/sprite.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/renderer/texture_sheet/texture_sheet_registry.h"

namespace {

// The cells of the fallback animation's sheet are looked up under this name's category.
constexpr std::string_view FALLBACK_ANIMATION_SHEET_CATEGORY = "entities";

// The plain struct copy brings the numbers over but leaves each string and the frame array
// referring to the caller's storage, so they are replaced one by one. A new string or array member
// of Animation needs a line here and a matching one in free_animation_owned.
Animation copy_animation_owned(const Animation& animation) {
  Animation out = animation;
  out.name = owned_asset_name(animation.name.view());
  out.texture_sheet = owned_asset_name(animation.texture_sheet.view());
  // After the struct copy this still refers to the source's elements; starting from an empty array
  // keeps the copy off them.
  out.sprites = Array<String>{};
  copy_array_into(out.sprites, animation.sprites, heap_allocator());
  for (String& frame : out.sprites) frame = owned_asset_name(frame.view());
  return out;
}

// Only for records made by copy_animation_owned: a record whose strings are borrowed must not come
// here. The frame strings go first because they are reached through the array freed after them.
void free_animation_owned(Animation* animation) {
  for (String& frame : animation->sprites) free_owned_asset_name(&frame);
  array_free(animation->sprites);
  free_owned_asset_name(&animation->name);
  free_owned_asset_name(&animation->texture_sheet);
}

AnimationSet copy_animation_set_owned(const AnimationSet& set) {
  AnimationSet out = set;
  out.name = owned_asset_name(set.name.view());
  out.entries = Array<AnimationSetEntry>{};
  copy_array_into(out.entries, set.entries, heap_allocator());
  // The copied entries still view the source's text, so each one is given its own strings in
  // place.
  for (AnimationSetEntry& entry : out.entries) {
    entry.key = owned_asset_name(entry.key.view());
    entry.animation = owned_asset_name(entry.animation.view());
  }
  return out;
}

void free_animation_set_owned(AnimationSet* set) {
  for (AnimationSetEntry& entry : set->entries) {
    free_owned_asset_name(&entry.key);
    free_owned_asset_name(&entry.animation);
  }
  array_free(set->entries);
  free_owned_asset_name(&set->name);
}

// A registry: the table, and a memo of recent hits in front of it. Animated sprites look their
// set and animation up several times a frame by ids that mostly sit at a few addresses (kept ids,
// default objects' strings): a slot chosen by the id's address answers without hashing the text.
// A slot is trusted only when its key's text equals the id and no entry has left the table since
// it was filled (records replaced under their key stay in their nodes).
template <typename Record>
struct Registry {
  struct Memo_Slot {
    // Both pointers lead into a table node. They survive growth of the table and replacement of
    // the record, but not an erase.
    const std::string* key = nullptr;
    Record* record = nullptr;
    // Zero never matches a registry, whose count starts at 1, so an unfilled slot is rejected
    // before its null key is read.
    u64 generation = 0;
  };
  Asset_Id_Table<Record> table;
  std::array<Memo_Slot, 256> memo{};
  u64 generation = 1;

  Record* find(std::string_view id) {
    // The multiplication spreads the address bits and the shift keeps the top 8, giving 0 to 255
    // for the 256 slots; another memo size needs another shift. Colliding addresses simply
    // overwrite each other's slot.
    Memo_Slot& slot = memo[(u64(reinterpret_cast<uintptr_t>(id.data())) * 0x9E3779B97F4A7C15ull) >> 56];
    // The generation must be compared first: after an erase the key may point into a freed node.
    // The text comparison then catches a buffer that now holds another id, and two addresses
    // sharing a slot.
    if (slot.generation == generation && *slot.key == id) return slot.record;
    auto found = table.find(id);
    // Misses are not remembered, so an id registered later is found at once and inserting needs no
    // forget_memo.
    if (found == table.end()) return nullptr;
    slot = {&found->first, &found->second, generation};
    return &found->second;
  }
  // Invalidates all the slots at once without touching them. Each erase or clear of the table has
  // to be paired with this call.
  void forget_memo() { generation++; }
};

Registry<Animation>& animation_registry() {
  static Registry<Animation> registry;
  return registry;
}

Registry<AnimationSet>& animation_set_registry() {
  static Registry<AnimationSet> registry;
  return registry;
}

Animation* find_animation(std::string_view id) { return animation_registry().find(id); }

AnimationSet* find_animation_set(std::string_view id) { return animation_set_registry().find(id); }

// Stores an owned record under `id`, freeing the one it replaces.
Animation* store_animation(std::string_view id, const Animation& owned) {
  // Takes over the storage of `owned`. When the key exists, try_emplace leaves its node alone, so
  // the record is overwritten at the same address and memo slots stay usable.
  auto [slot, inserted] = animation_registry().table.try_emplace(std::string(id), owned);
  if (!inserted) {
    // The old strings are freed here, so `owned` must share nothing with them. The setters ensure
    // this by making the deep copy before calling, which lets a caller pass an edited copy whose
    // strings still view the registered record.
    free_animation_owned(&slot->second);
    slot->second = owned;
  }
  return &slot->second;
}

AnimationSet* store_animation_set(std::string_view id, const AnimationSet& owned) {
  auto [slot, inserted] = animation_set_registry().table.try_emplace(std::string(id), owned);
  if (!inserted) {
    free_animation_set_owned(&slot->second);
    slot->second = owned;
  }
  return &slot->second;
}

// Pixel edges of a texture rectangle: the product in single precision, its floor in double.
s64 pixel_edge(s32 texture_size, f32 st) {
  // Adding a half before the floor rounds to the nearest edge: 100 × 0.333 + 0.5 is 33.8, giving
  // 33. Floor differs from a plain cast below zero: -0.2 gives -1, not 0.
  const f32 scaled = f32(texture_size) * st + 0.5f;
  return s64(std::floor(f64(scaled)));
}

}  // namespace

const Asset_Id_Table<Animation>& animations() { return animation_registry().table; }

const Asset_Id_Table<AnimationSet>& animation_sets() { return animation_set_registry().table; }

void set(animation_id id, const Animation& animation) { store_animation(id.text, copy_animation_owned(animation)); }

// An unknown id is a no-op. `id` may view the record's own name, since it is not read again once
// the record is found.
void delete_animation(animation_id id) {
  Registry<Animation>& registry = animation_registry();
  auto found = registry.table.find(id.text);
  if (found == registry.table.end()) return;
  // Erasing the node does not release the heap strings, so they are freed while the record can
  // still be reached.
  free_animation_owned(&found->second);
  registry.table.erase(found);
  registry.forget_memo();
}

void set_animation_set(animation_set_id id, const AnimationSet& set) {
  store_animation_set(id.text, copy_animation_set_owned(set));
}

Animation* get(animation_id id) { return find_animation(id.text); }

AnimationSet* get(animation_set_id id) { return find_animation_set(id.text); }

std::vector<std::string> animation_set_ids() {
  const auto& table = animation_sets();
  std::vector<std::string> ids;
  ids.reserve(table.size());
  for (const auto& entry : table) ids.push_back(entry.first);
  return ids;
}

Animation* init_fallback_animation() {
  // A record already held under the reserved name is kept as it is, which makes repeated calls
  // cheap lookups.
  if (Animation* existing = find_animation(MISSING_ANIMATION)) return existing;
  String frame = string_view_of(MISSING_CELL);
  Animation fallback;
  fallback.name = string_view_of(MISSING_ANIMATION);
  fallback.frames_per_second = 1;
  fallback.texture_sheet = string_view_of(fallback_texture_sheet_id_for_name(FALLBACK_ANIMATION_SHEET_CATEGORY).text);
  // Views a local variable; this is sound only because the record is deep-copied before the
  // function returns.
  fallback.sprites = array_view(&frame, 1);
  fallback.anchor = {0.5f, 1.0f};
  return store_animation(MISSING_ANIMATION, copy_animation_owned(fallback));
}

AnimationSet* init_fallback_animation_set() {
  if (AnimationSet* existing = find_animation_set(MISSING_ANIMATION_SET)) return existing;
  AnimationSetEntry entry;
  entry.key = string_view_of(DEFAULT_ANIMATION_KEY);
  entry.animation = string_view_of(MISSING_ANIMATION);
  AnimationSet fallback;
  fallback.name = string_view_of(MISSING_ANIMATION_SET);
  // Borrows the local entry in the same way, until the deep copy below.
  fallback.entries = array_view(&entry, 1);
  return store_animation_set(MISSING_ANIMATION_SET, copy_animation_set_owned(fallback));
}

Animation* get_animation_or_default(animation_id id) {
  if (Animation* found = find_animation(id.text)) return found;
  log_asset_fallback_once("animation", id.text, MISSING_ANIMATION);
  return init_fallback_animation();
}

AnimationSet* get_animation_set_or_default(animation_set_id id) {
  if (AnimationSet* found = find_animation_set(id.text)) return found;
  log_asset_fallback_once("animation set", id.text, MISSING_ANIMATION_SET);
  return init_fallback_animation_set();
}

animation_id resolve_animation_set(animation_set_id set, animation_key key) {
  const AnimationSet* found = get_animation_set_or_default(set);
  // Two passes are needed because the default entry may come before the requested one. With
  // entries default→idle and walk→stroll, "walk" gives stroll, while "jump" finds nothing here and
  // gets idle from the second pass.
  for (const AnimationSetEntry& entry : found->entries) {
    if (entry.key.view() == key.text) return {entry.animation.view()};
  }
  for (const AnimationSetEntry& entry : found->entries) {
    if (entry.key.view() == DEFAULT_ANIMATION_KEY) return {entry.animation.view()};
  }
  log_asset_fallback_once("animation set key", tprint("%:%", set.text, key.text), MISSING_ANIMATION);
  // This text is a constant, unlike the two returns above, which view the set's record.
  return {MISSING_ANIMATION};
}

animation_id lasting_animation_id(animation_id id) {
  // Node-based: a kept text never moves. Never emptied, so a sprite's id survives every reload
  // and release of the records that named it.
  static std::unordered_set<std::string, Asset_Id_Hash, std::equal_to<>> kept;
  // The set is searched by view, so a std::string is built only the first time a text is seen.
  auto found = kept.find(id.text);
  if (found == kept.end()) found = kept.emplace(id.text).first;
  // Views the kept string rather than the caller's text, which may be freed afterwards.
  return {*found};
}

Frame_Pixel_Size animation_frame_pixel_dimensions(const Animation* animation, texture_cell_id cell_id) {
  if (!animation) return {};
  TextureSheet* sheet = get(texture_sheet_id{animation->texture_sheet.view()});
  if (!sheet) return {};
  const Texture* texture = get(texture_id{sheet->texture.view()});
  if (!texture || texture->width < 1 || texture->height < 1) return {};
  const TextureCell* cell = get(sheet, cell_id);
  if (!cell) return {};
  // Each edge is rounded by itself and the size is their difference, so equal st widths can differ
  // by a pixel depending on position. On a texture 100 wide, 0 to 0.104 gives 10 - 0 = 10, but
  // 0.002 to 0.106 gives 11 - 0 = 11.
  const s64 x0 = pixel_edge(texture->width, cell->st0.x), y0 = pixel_edge(texture->height, cell->st0.y);
  const s64 x1 = pixel_edge(texture->width, cell->st1.x), y1 = pixel_edge(texture->height, cell->st1.y);
  // The absolute difference lets a cell whose st1 lies before its st0 measure the same as an
  // unflipped one.
  Frame_Pixel_Size size{std::llabs(x1 - x0), std::llabs(y1 - y0), false};
  size.ok = size.width >= 1 && size.height >= 1;
  // Clears a half-valid result such as 0 × 5, so a failed measurement reports zero for both sides.
  if (!size.ok) size = {};
  return size;
}

bool animation_accepts_frame(const Animation* animation, texture_cell_id cell, bool log) {
  if (!animation) return false;
  const Frame_Pixel_Size candidate = animation_frame_pixel_dimensions(animation, cell);
  if (!candidate.ok) {
    if (log) {
      log_error(Log_Subsystem::RENDERER,
                "Animation '%' cannot resolve a positive pixel size for frame '%' in texture sheet '%'.",
                animation->name.view(), cell.text, animation->texture_sheet.view());
    }
    return false;
  }
  if (animation->sprites.count == 0) return true;
  const std::string_view first_id = animation->sprites[0].view();
  // The expected size is measured again on each call from the animation's current sheet; nothing
  // is cached, so a changed sheet or cell counts immediately.
  const Frame_Pixel_Size first = animation_frame_pixel_dimensions(animation, {first_id});
  if (!first.ok) {
    if (log) {
      log_error(Log_Subsystem::RENDERER, "Animation '%' cannot resolve its first frame '%' in texture sheet '%'.",
                animation->name.view(), first_id, animation->texture_sheet.view());
    }
    return false;
  }
  // The match is exact, with no tolerance: a one-pixel difference in either direction refuses the
  // frame.
  if (candidate.width != first.width || candidate.height != first.height) {
    if (log) {
      log_error(Log_Subsystem::RENDERER, "Animation '%' frame '%' is %x% px; expected %x% px to match frame '%'.",
                animation->name.view(), cell.text, candidate.width, candidate.height, first.width, first.height,
                first_id);
    }
    return false;
  }
  return true;
}

bool validate_animation_frames(const Animation* animation, bool log) {
  if (!animation) return false;
  // The first frame is compared with itself, so for it only the measuring can fail. The loop stops
  // at the first refusal, so one call logs at most one bad frame.
  for (const String& frame : animation->sprites) {
    if (!animation_accepts_frame(animation, {frame.view()}, log)) return false;
  }
  return true;
}

Aspect_Ratio get_animation_aspect_ratio(animation_id id) {
  // Not null even for an unknown id, which yields the ratio of the fallback animation's frame
  // instead.
  const Animation* animation = get_animation_or_default(id);
  if (animation->sprites.count == 0) return {};
  return get_texture_cell_aspect_ratio({animation->texture_sheet.view()}, {animation->sprites[0].view()});
}

void install_animation_asset_ports() {
  asset_catalog_ports.load_animations = load_animations;
  asset_catalog_ports.load_animation_sets = load_animation_sets;
  asset_catalog_ports.reload_animation = reload_animation;
  asset_catalog_ports.reload_animation_set = reload_animation_set;
  Sprite_Asset_Port& port = sprite_asset_port();
  port.texture_cell_aspect_ratio = get_texture_cell_aspect_ratio;
  port.animation_aspect_ratio = get_animation_aspect_ratio;
  // The resolved text belongs to the set's record and is freed when that set is replaced. Handing
  // out the lasting copy keeps a sprite's stored id readable across a reload.
  port.resolve_animation_set = [](animation_set_id set, animation_key key) {
    return lasting_animation_id(resolve_animation_set(set, key));
  };
}

void deinit_animations() {
  Registry<Animation>& animations = animation_registry();
  Registry<AnimationSet>& sets = animation_set_registry();
  // Clearing the tables would not release the records' heap storage, so it is freed first. Record
  // pointers obtained earlier are invalid afterwards.
  for (auto& entry : animations.table) free_animation_owned(&entry.second);
  for (auto& entry : sets.table) free_animation_set_owned(&entry.second);
  animations.table.clear();
  sets.table.clear();
  // The memo slots still point into the cleared nodes; without a new generation the next lookup
  // would read them.
  animations.forget_memo();
  sets.forget_memo();
}
