/*
 * Stores texture sheets by id and answers lookups so that a missing sheet, cell or texture still
 * resolves to something drawable. The public functions take the asset registries' lock and hand
 * over to the `_locked` helpers, which expect it to be held already and must not call back into
 * functions that take it. Lookups with a default go through `with_registries`, which inserts
 * substitutes only on its second, exclusive pass. Names and cell arrays of stored sheets belong to
 * the registry: copied in on registration, freed on replacement, removal or shutdown. The
 * functions at the end work on a single cell's rectangle and anchor and take no lock.
 */
#include "engine/renderer/texture_sheet/texture_sheet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "engine/assert.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet_registry.h"

namespace {

// Sheet ids of the seven categories, by their fallback texture ids (generic first).
struct Fallback_Sheet_Pair {
  std::string_view sheet;
  std::string_view texture;
};
constexpr Fallback_Sheet_Pair FALLBACK_SHEETS[] = {
    {MISSING_SHEET, MISSING_TEXTURE},
    {MISSING_SHEET_UI, MISSING_TEXTURE_UI},
    {MISSING_SHEET_SPRITE, MISSING_TEXTURE_SPRITE},
    {MISSING_SHEET_TERRAIN, MISSING_TEXTURE_TERRAIN},
    {MISSING_SHEET_FONT, MISSING_TEXTURE_FONT},
    {MISSING_SHEET_ART, MISSING_TEXTURE_ART},
    {MISSING_SHEET_DATA, MISSING_TEXTURE_DATA},
};

// The rectangle and anchor keep the defaults of `TextureCell`. The name is a fresh heap copy for
// each call, so whoever stores the record must free it.
TextureCell missing_cell_record() {
  TextureCell cell;
  cell.name = owned_asset_name(MISSING_CELL);
  return cell;
}

// A fallback sheet: a 1 x 1 grid holding the whole texture as "__missing_cell".
TextureSheet fallback_sheet_record(std::string_view id, std::string_view texture) {
  TextureSheet sheet;
  sheet.name = owned_asset_name(id);
  sheet.texture = owned_asset_name(texture);
  sheet.cell_width = 1;
  sheet.cell_height = 1;
  sheet.columns = 1;
  sheet.rows = 1;
  sheet.cells.allocator = heap_allocator();
  array_add(sheet.cells, missing_cell_record());
  return sheet;
}

// A linear search that returns the first match, or null. The pointer leads into the sheet's cell
// array, so it lasts only as long as that array stays in place.
TextureCell* find_cell_in(TextureSheet* sheet, std::string_view id) {
  const s64 length = s64(id.size());
  for (TextureCell& cell : sheet->cells) {
    if (cell.name.count != length) continue;
    // Cell ids of one sheet mostly share their start ("tree_0", "tree_1"): the last byte tells
    // most of them apart without a call.
    if (length > 0 && cell.name.data[length - 1] != u8(id[size_t(length - 1)])) continue;
    if (cell.name.view() == id) return &cell;
  }
  return nullptr;
}

// Goes by way of the texture: the name gives its category's fallback texture id, and the table
// turns that into the sheet id. A texture id that is not in the table ends at the generic sheet.
std::string_view fallback_sheet_id_of(std::string_view name) {
  std::string_view texture = fallback_texture_id_for_name(name);
  for (const Fallback_Sheet_Pair& pair : FALLBACK_SHEETS) {
    if (pair.texture == texture) return pair.sheet;
  }
  return MISSING_SHEET;
}

// The reports of one lookup, logged after the registry lock is released: the fallback log takes
// a mutex of its own and looks for the data folder on the disk, and eight workers doing that
// under the shared lock would keep the main thread's reloads out.
struct Fallback_Reports {
  struct Report {
    std::string_view kind;  // a literal
    std::string id;
    std::string fallback;
    std::string_view detail;  // a literal
  };
  // Empty on a hit, which then builds and frees nothing.
  std::vector<Report> reports;

  // `id` and `fallback` are copied because callers pass views of registry strings or of temporary
  // text, and the report is read only after the lock is gone, when a registry string may have been
  // freed.
  void add(std::string_view kind, std::string_view id, std::string_view fallback, std::string_view detail = {}) {
    reports.push_back({kind, std::string(id), std::string(fallback), detail});
  }
  void log() {
    for (const Report& report : reports) {
      log_asset_fallback_once(report.kind, report.id, report.fallback, report.detail);
    }
    reports.clear();
  }
};

// The lookups below run in two passes: first under the shared lock with `can_insert` false, where
// a miss that needs a new entry returns null; then, only if it did, under the exclusive lock.
// The reports of a pass that returned null are dropped.

TextureSheet* fallback_sheet_for_name_locked(std::string_view name, bool can_insert) {
  std::string_view id = fallback_sheet_id_of(name);
  if (TextureSheet* sheet = find_texture_sheet_locked(id)) return sheet;
  // Null here means "ask again with the exclusive lock", not "there is none".
  if (!can_insert) return nullptr;
  return init_fallback_texture_sheet_with_ids_locked(id, fallback_texture_id_for_name(name));
}

// Registers a fallback sheet under the missing id itself. With "trees" unknown, a 1 x 1 sheet
// named "trees" is stored, and the next lookup of "trees" finds it like an ordinary sheet. An
// empty id gets no alias and resolves to the category sheet instead.
TextureSheet* fallback_alias_locked(std::string_view id, bool can_insert) {
  if (id.empty()) return fallback_sheet_for_name_locked(id, can_insert);
  if (TextureSheet* sheet = find_texture_sheet_locked(id)) return sheet;
  if (!can_insert) return nullptr;
  return store_texture_sheet_locked(fallback_sheet_record(id, fallback_texture_id_for_name(id)));
}

TextureSheet* sheet_or_default_locked(std::string_view id, bool can_insert, Fallback_Reports* reports) {
  if (id.empty()) {
    TextureSheet* sheet = fallback_sheet_for_name_locked(id, can_insert);
    if (sheet) reports->add("texture sheet", "<empty>", sheet->texture.view());
    return sheet;
  }
  if (TextureSheet* sheet = find_texture_sheet_locked(id)) return sheet;
  TextureSheet* alias = fallback_alias_locked(id, can_insert);
  // Only the lookup that creates the alias gets here; later ones return at the find above and
  // report no missing sheet.
  if (alias) reports->add("texture sheet", id, alias->texture.view());
  return alias;
}

// Gives the one substitute cell that stands in for every unknown cell id of this sheet. It is kept
// in a map of its own, keyed by sheet name, so the sheet's own cell array is not changed and
// pointers into it stay good.
TextureCell* ensure_fallback_cell_locked(TextureSheet* sheet, bool can_insert) {
  if (!sheet) return nullptr;
  Texture_Sheet_Registries& registries = texture_sheet_registries();
  // This search is repeated on the exclusive pass, since another thread may have added the cell
  // between the two locks. It also comes before the name is allocated, so a cell that is already
  // there costs no allocation.
  auto found = registries.texture_sheet_fallback_cells.find(sheet->name.view());
  if (found != registries.texture_sheet_fallback_cells.end()) return &found->second;
  if (!can_insert) return nullptr;
  TextureCell cell = missing_cell_record();
  // A sheet with cells lends the rectangle of its first one, so the substitute shows a real piece
  // of the sheet.
  if (sheet->cells.count > 0) {
    cell.st0 = sheet->cells[0].st0;
    cell.st1 = sheet->cells[0].st1;
  } else if (Texture* texture = find_texture_locked(sheet->texture.view());
             texture && texture->width > 0 && texture->height > 0) {
    // One grid cell from the top-left corner, at most the whole texture.
    f32 w = f32(texture->width);
    f32 h = f32(texture->height);
    // A 16 x 16 grid cell on a 64 x 32 texture gives st1 = (0.25, 0.5). A grid size of 0 counts as
    // one pixel, and one of 128 on the 64 wide texture is cut to 64, giving 1.0.
    cell.st1 = {std::min(f32(std::max<s64>(sheet->cell_width, 1)), w) / w,
                std::min(f32(std::max<s64>(sheet->cell_height, 1)), h) / h};
  } else if (sheet->columns > 0 && sheet->rows > 0) {
    // Without a usable texture the grid counts decide: 4 columns and 2 rows give (0.25, 0.5). If
    // those are not positive either, the default rectangle stays.
    cell.st1 = {1.0f / f32(sheet->columns), 1.0f / f32(sheet->rows)};
  }
  // The map takes over the cell's heap name, which `deinit_texture_sheets` frees.
  return &registries.texture_sheet_fallback_cells.try_emplace(std::string(sheet->name.view()), cell).first->second;
}

// Null sheet: the "__missing_cell" of the cell id's category fallback sheet.
TextureCell* cell_or_default_locked(TextureSheet* sheet, std::string_view id, bool can_insert,
                                    Fallback_Reports* reports) {
  if (!sheet) {
    TextureSheet* fallback = fallback_sheet_for_name_locked(id, can_insert);
    if (!fallback) return nullptr;
    reports->add("texture cell", id, MISSING_CELL, "null sheet");
    return find_cell_in(fallback, MISSING_CELL);
  }
  if (TextureCell* cell = find_cell_in(sheet, id)) return cell;
  // The substitute belongs to this same sheet, so the caller goes on drawing with the sheet's own
  // texture. `sheet_cell_or_default_locked` differs here: it switches to another sheet.
  TextureCell* substitute = ensure_fallback_cell_locked(sheet, can_insert);
  if (!substitute) return nullptr;
  reports->add("texture cell", tprint("%.%", sheet->name.view(), id), MISSING_CELL);
  return substitute;
}

Texture_Sheet_Cell sheet_cell_or_default_locked(std::string_view sheet_id, std::string_view cell_id, bool can_insert,
                                                Fallback_Reports* reports) {
  TextureSheet* sheet = sheet_or_default_locked(sheet_id, can_insert, reports);
  if (!sheet) return {};
  if (TextureCell* cell = find_cell_in(sheet, cell_id)) return {sheet, cell};
  // An unknown cell moves the answer to the fallback sheet of the sheet name's category, so the
  // returned sheet can differ from the one asked for. The two are returned as a pair because the
  // cell must be drawn with the texture of the sheet it came from.
  TextureSheet* fallback = fallback_sheet_for_name_locked(sheet->name.view(), can_insert);
  // An empty pair makes `with_registries` run the whole lookup again, including the sheet part
  // that had already succeeded.
  if (!fallback) return {};
  reports->add("texture cell", tprint("%.%", sheet->name.view(), cell_id), MISSING_CELL);
  return {fallback, find_cell_in(fallback, MISSING_CELL)};
}

// Runs `lookup(can_insert, reports)` under the shared lock, and again under the exclusive lock
// when it came back empty because it had to insert; then logs the reports of the pass that
// answered, outside the lock.
template <typename Lookup>
auto with_registries(Lookup lookup) {
  // `lookup` may run twice, so its first pass must leave the registries unchanged, and its result
  // must convert to false when nothing was resolved.
  Fallback_Reports reports;
  {
    std::shared_lock lock(asset_registries_lock());
    auto result = lookup(false, &reports);
    if (result) {
      lock.unlock();
      if (!reports.reports.empty()) reports.log();
      return result;
    }
  }
  // The second pass starts from the beginning and adds its reports again; keeping the first ones
  // would list the same miss twice.
  reports.reports.clear();
  // The shared lock has ended with its block. It cannot be upgraded in place, and asking for the
  // exclusive lock while still holding it would deadlock. Other threads may write in between,
  // which is why the lookup starts over.
  std::unique_lock lock(asset_registries_lock());
  auto result = lookup(true, &reports);
  lock.unlock();
  reports.log();
  return result;
}

// Copies a resolved cell and its sheet's texture out; a missing texture resolves to its
// category's fallback texture, which is registered at start-up (never created here).
// The sheet's own texture through the entry's cache (see Registered_Texture_Sheet), or null.
Texture* sheet_texture_locked(const TextureSheet* sheet) {
  // The sheet must be the one held inside a registry entry, not a copy, because the cache sits
  // beside it in that entry.
  Registered_Texture_Sheet* entry = registered_texture_sheet(sheet);
  const u64 generation = texture_registry_generation();
  // The generation first: one of this period means the entry beside it is of this period too.
  if (entry->texture_generation.load(std::memory_order_acquire) == generation) {
    Texture* cached = entry->texture.load(std::memory_order_relaxed);
    // The name is compared too, because a sheet can be given another texture while the generation
    // stays the same. The cached pointer then no longer fits and the search below replaces it.
    if (cached && cached->name == sheet->texture.view()) return cached;
  }
  Texture* found = find_texture_locked(sheet->texture.view());
  // A miss is not cached, so each later call searches again and finds the texture once it is
  // registered.
  if (found) {
    // Several threads may get here together under the shared lock, hence the atomics. The pointer
    // goes in before the generation, whose release store pairs with the acquire load above; in the
    // other order a reader could match the new generation and still take the old pointer.
    entry->texture.store(found, std::memory_order_relaxed);
    entry->texture_generation.store(generation, std::memory_order_release);
  }
  return found;
}

// Takes everything by value while the lock is held, so the caller keeps no pointer into the
// registry.
Texture_Cell_Copy copy_cell_locked(const TextureSheet* sheet, const TextureCell* cell, Fallback_Reports* reports) {
  Texture_Cell_Copy copy;
  if (!sheet || !cell) return copy;
  copy.st0 = cell->st0;
  copy.st1 = cell->st1;
  copy.anchor = cell->anchor;
  // Every substitute (fallback sheet, alias, substitute cell) draws a "__missing_cell".
  copy.fallback = cell->name.view() == MISSING_CELL;
  std::string_view name = sheet->texture.view();
  Texture* texture = sheet_texture_locked(sheet);
  if (!texture) {
    std::string_view fallback = fallback_texture_id_for_name(name);
    texture = find_texture_locked(fallback);
    reports->add("texture", name, fallback);
    copy.fallback = true;
  }
  // If even the fallback texture is not registered, the texture fields keep their defaults and the
  // copy is still returned as resolved.
  if (texture) {
    copy.texture = texture->_;
    copy.texture_width = texture->width;
    copy.texture_height = texture->height;
  }
  return copy;
}

// A default copy cannot be told from a real one, so `resolved` carries the answer that
// `with_registries` tests.
struct Copy_Result {
  Texture_Cell_Copy copy;
  bool resolved = false;
  explicit operator bool() const { return resolved; }
};

}  // namespace

String owned_asset_name(std::string_view text) {
  // One byte more than the text, holding a zero: the name doubles as a C string.
  String out;
  // "oak" takes 4 bytes and has count 3. Empty text still takes one byte, so the data can be read
  // as an empty C string.
  out.data = static_cast<u8*>(heap_allocator().alloc(text.size() + 1, 1));
  if (!text.empty()) std::memcpy(out.data, text.data(), text.size());
  out.data[text.size()] = 0;
  out.count = s64(text.size());
  return out;
}

void free_owned_asset_name(String* text) {
  // The size must match the allocation, count plus the zero byte, so `count` must not be changed
  // while the name is owned. Only names from `owned_asset_name` belong here.
  if (text->data) heap_allocator().free(text->data, size_t(text->count) + 1);
  *text = String{};
}

Texture_Sheet_Registries& texture_sheet_registries() {
  static Texture_Sheet_Registries registries;
  return registries;
}

TextureSheet copy_texture_sheet_owned(const TextureSheet& sheet) {
  // This assignment copies pointers only. The names and the cell array have to be replaced below,
  // or both sheets would share and later free the same memory.
  TextureSheet out = sheet;
  out.name = owned_asset_name(sheet.name.view());
  out.texture = owned_asset_name(sheet.texture.view());
  // Emptied first so that the copy gets storage of its own instead of writing into the source's
  // array.
  out.cells = Array<TextureCell>{};
  copy_array_into(out.cells, sheet.cells, heap_allocator());
  for (TextureCell& cell : out.cells) cell.name = owned_asset_name(cell.name.view());
  return out;
}

void free_texture_sheet_owned(TextureSheet* sheet) {
  // The cell names go first, since they are reached through the array that is freed next.
  for (TextureCell& cell : sheet->cells) free_owned_asset_name(&cell.name);
  array_free(sheet->cells);
  free_owned_asset_name(&sheet->name);
  free_owned_asset_name(&sheet->texture);
}

TextureSheet* find_texture_sheet_locked(std::string_view id) {
  Texture_Sheet_Registries& registries = texture_sheet_registries();
  auto found = registries.texture_sheets.find(id);
  return found == registries.texture_sheets.end() ? nullptr : &found->second.sheet;
}

// Takes over the heap memory of `owned`; the caller must not free it afterwards, nor pass the
// stored sheet itself, whose contents would be freed before being assigned.
TextureSheet* store_texture_sheet_locked(const TextureSheet& owned) {
  Texture_Sheet_Registries& registries = texture_sheet_registries();
  auto [slot, inserted] = registries.texture_sheets.try_emplace(std::string(owned.name.view()), owned);
  // Replacing keeps the entry, so pointers to the sheet stay good, while pointers to its old cells
  // do not. The cached texture is reset because it was found for the old contents.
  if (!inserted) {
    free_texture_sheet_owned(&slot->second.sheet);
    slot->second.sheet = owned;
    slot->second.texture_generation.store(0, std::memory_order_relaxed);
    slot->second.texture.store(nullptr, std::memory_order_relaxed);
  }
  return &slot->second.sheet;
}

bool remove_texture_sheet_locked(std::string_view id) {
  Texture_Sheet_Registries& registries = texture_sheet_registries();
  auto found = registries.texture_sheets.find(id);
  if (found == registries.texture_sheets.end()) return false;
  // The entry is erased through the iterator, and `id` is not read after this free, so it may be a
  // view of the sheet's own name.
  free_texture_sheet_owned(&found->second.sheet);
  registries.texture_sheets.erase(found);
  return true;
}

TextureSheet* init_fallback_texture_sheet_with_ids_locked(std::string_view sheet_id, std::string_view texture) {
  // A sheet already stored under this id is returned as it is, even when its texture is a
  // different one.
  if (TextureSheet* sheet = find_texture_sheet_locked(sheet_id)) return sheet;
  return store_texture_sheet_locked(fallback_sheet_record(sheet_id, texture));
}

TextureSheet* register_texture_sheet(const TextureSheet& sheet) {
  std::unique_lock lock(asset_registries_lock());
  // A duplicate name keeps the first sheet: the new one is neither copied nor merged. Checking
  // before the copy leaves nothing to free on this path.
  if (TextureSheet* existing = find_texture_sheet_locked(sheet.name.view())) {
    quorls_assert(false, "Texture sheet '%' is already registered.", sheet.name.view());
    return existing;
  }
  return store_texture_sheet_locked(copy_texture_sheet_owned(sheet));
}

TextureSheet* register_whole_texture_sheet(std::string_view sheet_name, std::string_view texture_name,
                                           std::string_view cell_name, s32 size) {
  TextureCell cell;
  // The names and the one-cell array only point at the caller's text and this stack frame. That is
  // enough because `register_texture_sheet` makes its own copies before returning.
  cell.name = string_view_of(cell_name);
  cell.cell_x = 0;
  cell.cell_y = 0;
  cell.st0 = {0, 0};
  cell.st1 = {1, 1};
  // The middle of the bottom edge.
  cell.anchor = {0.5f, 1.0f};
  TextureSheet sheet;
  sheet.name = string_view_of(sheet_name);
  sheet.texture = string_view_of(texture_name);
  sheet.cell_width = size;
  sheet.cell_height = size;
  sheet.columns = 1;
  sheet.rows = 1;
  sheet.cells = array_view(&cell, 1);
  return register_texture_sheet(sheet);
}

// Null when the id is unknown; nothing is substituted or reported. The lock covers the search
// only, and the pointer lasts until the sheet is removed or the registry is shut down.
TextureSheet* get(texture_sheet_id id) {
  std::shared_lock lock(asset_registries_lock());
  return find_texture_sheet_locked(id.text);
}

// The ids are copied, so the caller can walk the list without the lock and add or remove sheets
// meanwhile.
std::vector<std::string> texture_sheet_ids() {
  std::shared_lock lock(asset_registries_lock());
  std::vector<std::string> ids;
  ids.reserve(texture_sheet_registries().texture_sheets.size());
  for (const auto& entry : texture_sheet_registries().texture_sheets) ids.push_back(entry.first);
  return ids;
}

TextureCell* get(TextureSheet* sheet, texture_cell_id id) {
  if (!sheet) {
    log_error(Log_Subsystem::RENDERER, "Trying to load a cell from a null sheet.");
    return nullptr;
  }
  std::shared_lock lock(asset_registries_lock());
  return find_cell_in(sheet, id.text);
}

TextureSheet* get_texture_sheet_or_default(texture_sheet_id id) {
  return with_registries(
      [&](bool can_insert, Fallback_Reports* reports) { return sheet_or_default_locked(id.text, can_insert, reports); });
}

// With a known sheet and an unknown id, the returned cell is not an element of `sheet->cells`, so
// an index must not be worked out from its address.
TextureCell* get_texture_cell_or_default(TextureSheet* sheet, texture_cell_id id) {
  return with_registries([&](bool can_insert, Fallback_Reports* reports) {
    return cell_or_default_locked(sheet, id.text, can_insert, reports);
  });
}

Texture_Sheet_Cell get_texture_sheet_cell_or_default(texture_sheet_id sheet_id, texture_cell_id cell_id) {
  // A pair has no truth value of its own; a null sheet is what asks for the exclusive pass.
  struct Result {
    Texture_Sheet_Cell value;
    explicit operator bool() const { return value.sheet != nullptr; }
  };
  return with_registries([&](bool can_insert, Fallback_Reports* reports) {
           return Result{sheet_cell_or_default_locked(sheet_id.text, cell_id.text, can_insert, reports)};
         }).value;
}

TextureCell* ensure_texture_sheet_fallback_cell(TextureSheet* sheet) {
  if (!sheet) return nullptr;
  // The reports are left unused: asking for the substitute directly is not a missing cell.
  return with_registries([&](bool can_insert, Fallback_Reports*) { return ensure_fallback_cell_locked(sheet, can_insert); });
}

texture_sheet_id fallback_texture_sheet_id_for_name(std::string_view name) { return {fallback_sheet_id_of(name)}; }

TextureSheet* init_fallback_texture_sheet_with_ids(texture_sheet_id sheet_id, texture_id texture) {
  std::unique_lock lock(asset_registries_lock());
  return init_fallback_texture_sheet_with_ids_locked(sheet_id.text, texture.text);
}

TextureSheet* init_fallback_texture_sheet() {
  // One lock spans the whole loop, so other threads see either none of this call's insertions or
  // all of them. Calling it again returns the sheets already there.
  std::unique_lock lock(asset_registries_lock());
  TextureSheet* first = nullptr;
  for (const Fallback_Sheet_Pair& pair : FALLBACK_SHEETS) {
    TextureSheet* sheet = init_fallback_texture_sheet_with_ids_locked(pair.sheet, pair.texture);
    // The table starts with the generic sheet, so that is the one returned.
    if (!first) first = sheet;
  }
  return first;
}

TextureSheet* init_fallback_texture_sheet_for_name(std::string_view name) {
  return with_registries(
      [&](bool can_insert, Fallback_Reports*) { return fallback_sheet_for_name_locked(name, can_insert); });
}

TextureSheet* create_fallback_texture_sheet_alias(texture_sheet_id id) {
  return with_registries([&](bool can_insert, Fallback_Reports*) { return fallback_alias_locked(id.text, can_insert); });
}

// For an unknown cell the copy shows the category's fallback texture;
// `copy_texture_cell_or_default` shows a piece of the requested sheet instead.
Texture_Cell_Copy copy_texture_sheet_cell_or_default(texture_sheet_id sheet_id, texture_cell_id cell_id) {
  return with_registries([&](bool can_insert, Fallback_Reports* reports) {
           Texture_Sheet_Cell found = sheet_cell_or_default_locked(sheet_id.text, cell_id.text, can_insert, reports);
           if (!found.sheet) return Copy_Result{};
           // The copy is made inside the lookup, while the lock still keeps the sheet and cell
           // from changing.
           return Copy_Result{copy_cell_locked(found.sheet, found.cell, reports), true};
         }).copy;
}

Texture_Cell_Copy copy_texture_cell_or_default(texture_sheet_id sheet_id, texture_cell_id cell_id) {
  return with_registries([&](bool can_insert, Fallback_Reports* reports) {
           TextureSheet* sheet = sheet_or_default_locked(sheet_id.text, can_insert, reports);
           if (!sheet) return Copy_Result{};
           TextureCell* cell = cell_or_default_locked(sheet, cell_id.text, can_insert, reports);
           if (!cell) return Copy_Result{};
           return Copy_Result{copy_cell_locked(sheet, cell, reports), true};
         }).copy;
}

// Tries the variant, then the plain cell, then the sheet's substitute. With "oak_snow" absent and
// "oak" present, "oak" is drawn and nothing is reported, so variants may be left out of a sheet.
Texture_Cell_Copy copy_texture_cell_variant_or_default(texture_sheet_id sheet_id, texture_cell_id variant_id,
                                                       texture_cell_id cell_id) {
  return with_registries([&](bool can_insert, Fallback_Reports* reports) {
           TextureSheet* sheet = sheet_or_default_locked(sheet_id.text, can_insert, reports);
           if (!sheet) return Copy_Result{};
           TextureCell* cell = variant_id.text.empty() ? nullptr : find_cell_in(sheet, variant_id.text);
           if (!cell) cell = cell_or_default_locked(sheet, cell_id.text, can_insert, reports);
           if (!cell) return Copy_Result{};
           return Copy_Result{copy_cell_locked(sheet, cell, reports), true};
         }).copy;
}

void deinit_texture_sheets() {
  std::unique_lock lock(asset_registries_lock());
  Texture_Sheet_Registries& registries = texture_sheet_registries();
  // The names and arrays are freed by hand before the maps are cleared. Pointers to sheets and
  // cells handed out earlier end here.
  for (auto& entry : registries.texture_sheets) free_texture_sheet_owned(&entry.second.sheet);
  for (auto& entry : registries.texture_sheet_fallback_cells) free_owned_asset_name(&entry.second.name);
  registries.texture_sheets.clear();
  registries.texture_sheet_fallback_cells.clear();
}

void clamp_texture_cell_anchor(TextureCell* cell) {
  if (!cell) return;
  cell->anchor.x = std::clamp(cell->anchor.x, 0.0f, 1.0f);
  cell->anchor.y = std::clamp(cell->anchor.y, 0.0f, 1.0f);
}

// Puts st0 at the smaller and st1 at the larger coordinate, for instance after a corner was
// dragged past the other, while the anchor stays at the same point of the texture.
void normalize_texture_cell_bounds(TextureCell* cell) {
  if (!cell) return;
  clamp_texture_cell_anchor(cell);
  if (cell->st0.x > cell->st1.x) {
    std::swap(cell->st0.x, cell->st1.x);
    // The anchor is a fraction measured from st0, so it is mirrored when the ends trade places.
    // From 0.75 to 0.25 with anchor 0.25 the point is 0.625; after the swap, 0.25 + 0.5 * 0.75 is
    // 0.625 again.
    cell->anchor.x = 1.0f - cell->anchor.x;
  }
  if (cell->st0.y > cell->st1.y) {
    std::swap(cell->st0.y, cell->st1.y);
    cell->anchor.y = 1.0f - cell->anchor.y;
  }
  clamp_texture_cell_anchor(cell);
}

// The inverse of `texture_cell_anchor_uv`: for a cell from 0.25 to 0.75, a point at 0.625 gives
// 0.75. A point outside the cell ends on its nearest edge.
void set_texture_cell_anchor_from_uv(TextureCell* cell, vec2 point) {
  if (!cell) return;
  f32 width = cell->st1.x - cell->st0.x;
  f32 height = cell->st1.y - cell->st0.y;
  // An axis with almost no extent keeps its old anchor, which avoids dividing by zero. The test
  // uses the absolute value because a cell not yet normalized can have a negative width; the signs
  // cancel in the division.
  if (std::abs(width) > 0.000001f) cell->anchor.x = (point.x - cell->st0.x) / width;
  if (std::abs(height) > 0.000001f) cell->anchor.y = (point.y - cell->st0.y) / height;
  clamp_texture_cell_anchor(cell);
}

vec2 texture_cell_anchor_uv(const TextureCell* cell) {
  // Without a cell this is the bottom middle of the whole texture.
  if (!cell) return {0.5f, 1.0f};
  // Clamps local copies, so a stored anchor that is out of range is read as the edge but not
  // changed.
  f32 ax = std::clamp(cell->anchor.x, 0.0f, 1.0f);
  f32 ay = std::clamp(cell->anchor.y, 0.0f, 1.0f);
  return {cell->st0.x + (cell->st1.x - cell->st0.x) * ax, cell->st0.y + (cell->st1.y - cell->st0.y) * ay};
}
