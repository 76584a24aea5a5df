// Built-in presentation of the object kinds; see object_presentation.h.
#include "game/presentation/object_presentation.h"

#include "engine/renderer/sprite/sizing/sprite_sizing.h"
#include "game/object/default_objects.h"

namespace {

struct Sprite_Row {
  const Type_Info* kind;
  std::string_view sheet;
  std::string_view cell;
  vec2 size;
};

const Sprite_Row BLOCK_SPRITES[] = {
    {&type_info_Bed, "tiles", "bed_0", {32, 32}},
    {&type_info_Bush, "tiles", "bush_0", {32, 32}},
    {&type_info_Door, "tiles", "wall_0", {32, 32}},
    {&type_info_Exchange, "tiles", "exchange_0", {32, 32}},
    {&type_info_Flag, "tiles", "stockpile_0", {32, 32}},
    {&type_info_IronOre, "tree_0", "0", {32, 32}},
    {&type_info_Tree, "tree_0", "0", {64, 128}},
    {&type_info_Wall, "wooden_wall", "isolated", {32, 32}},
    {&type_info_Wheat, "tiles", "wheat_0", {32, 32}},
    {&type_info_Workshop, "tiles", "workshop_0", {32, 32}},
};

// ItemWheat and Flour have no picture of their own: their sprite stays empty unless their
// default-object files set one.
const Sprite_Row ITEM_SPRITES[] = {
    {&type_info_Berry, "berry_sheet", "0", {32, 32}},
    {&type_info_Gold, "tiles", "gold_0", {32, 32}},
    {&type_info_ItemBed, "main_sheet", "bed", {32, 32}},
    {&type_info_Log, "tiles", "wood_cut_0", {32, 32}},
    {&type_info_Axe, "tiles", "wood_cut_0", {32, 32}},
    {&type_info_IronOreItem, "tiles", "wood_cut_0", {32, 32}},
    {&type_info_Pickaxe, "tiles", "wood_cut_0", {32, 32}},
    {&type_info_RawMeat, "berry_sheet", "0", {32, 32}},
    {&type_info_Bread, "berry_sheet", "0", {32, 32}},
    {&type_info_ItemCart, "entities", "cart_0", {32, 32}},
};

// A creature's body and shadow.
struct Creature_Row {
  const Type_Info* kind;
  Sprite_Row body;
  Sprite_Row shadow;
};

const Creature_Row CREATURE_SPRITES[] = {
    {&type_info_Cow, {nullptr, "cow", "0", {64, 32}}, {nullptr, "shadow_big", "0", {64, 16}}},
    {&type_info_Pig, {nullptr, "pig", "0", {32, 16}}, {nullptr, "shadow", "0", {32, 16}}},
    {&type_info_Cart, {nullptr, "entities", "cart_0", {64, 48}}, {nullptr, "shadow_big", "0", {64, 16}}},
};

template <size_t N>
const Sprite_Row* row_of(const Sprite_Row (&rows)[N], const Type_Info* kind) {
  for (const Sprite_Row& row : rows) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

void init_from_row(Sprite* sprite, const Sprite_Row& row) {
  init_sprite(sprite, {row.sheet}, {row.cell}, row.size, false);
}

void init_block(const Sprite_Row& row, Block* block) {
  init_from_row(&block->sprite, row);
  if (row.kind != &type_info_Tree) return;
  // The tree's default object may resize it; while that object is itself being registered it
  // is not there yet and the tree keeps the built-in values.
  register_block_cdos();
  if (const Block* tree = block_cdo(&type_info_Tree)) apply_sprite_defaults(&block->sprite, &tree->sprite);
}

// Cows, pigs and carts share their layout after the entity: body sprite and shadow last.
template <typename T>
void init_animal(const Creature_Row& row, T* creature) {
  init_from_row(&creature->sprite, row.body);
  init_from_row(&creature->shadow, row.shadow);
  register_entity_cdos();
  if (const T* defaults = reinterpret_cast<const T*>(entity_cdo(row.kind))) {
    apply_sprite_defaults(&creature->sprite, &defaults->sprite);
    apply_sprite_defaults(&creature->shadow, &defaults->shadow);
  }
}

void init_quorl(Quorl* quorl) {
  init_animated_sprite(&quorl->animation, animation_set_id{"quorl"}, animation_key{"idle"}, {32, 32}, false);
  init_sprite(&quorl->shadow, {"shadow"}, {"0"}, {32, 16}, false);
  quorl->selection_ellipse = Ellipse{quorl->entity.p, 16.0f, 10.0f};
  register_entity_cdos();
  const Quorl* defaults = reinterpret_cast<const Quorl*>(entity_cdo(&type_info_Quorl));
  if (!defaults) return;
  apply_animated_sprite_defaults(&quorl->animation, &defaults->animation);
  apply_sprite_defaults(&quorl->shadow, &defaults->shadow);
  // The ellipse sits on the quorl: only its axes come from the default object.
  if (defaults->selection_ellipse.major_axis > 0.0f) quorl->selection_ellipse.major_axis = defaults->selection_ellipse.major_axis;
  if (defaults->selection_ellipse.minor_axis > 0.0f) quorl->selection_ellipse.minor_axis = defaults->selection_ellipse.minor_axis;
}

}  // namespace

void init_kind_presentation(const Type_Info* kind, void* record) {
  if (!kind || !record) return;
  if (const Sprite_Row* row = row_of(BLOCK_SPRITES, kind)) return init_block(*row, static_cast<Block*>(record));
  if (const Sprite_Row* row = row_of(ITEM_SPRITES, kind)) return init_from_row(&static_cast<Item*>(record)->sprite, *row);
  if (kind == &type_info_Quorl) return init_quorl(static_cast<Quorl*>(record));
  if (kind == &type_info_Cow) return init_animal(CREATURE_SPRITES[0], static_cast<Cow*>(record));
  if (kind == &type_info_Pig) return init_animal(CREATURE_SPRITES[1], static_cast<Pig*>(record));
  if (kind == &type_info_Cart) return init_animal(CREATURE_SPRITES[2], static_cast<Cart*>(record));
}

void install_object_presentation() {
  // Creature default objects keep zero presentation fields unless their files set them: the
  // creatures take the built-in values when they are materialised instead.
  set_cdo_initialiser([](const Type_Info* kind, void* object) {
    if (kind->kind_family == &kind_family_BLOCK_TYPE || kind->kind_family == &kind_family_ITEM_TYPE) {
      init_kind_presentation(kind, object);
    }
  });
}
