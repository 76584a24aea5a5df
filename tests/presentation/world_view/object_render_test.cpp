// Blocks, impostors and quorls on the frame's command list, over a registered sheet whose cells
// are told apart by their texture rectangles: the wall joins and wheat cells, a block's alpha and
// position, the chunk's fade gate and counts, the missing-material labels, the impostor cells
// and their winners, the misfiled-block line, and the quorl's animation keys and sort orders.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/animation/animated_sprite.h"
#include "engine/log/log.h"
#include "engine/renderer/frame/gpu_text_commands.h"
#include "engine/renderer/gpu_text/gpu_text.h"
#include "engine/renderer/sprite/sprite_fixture.h"
#include "game/block/block_getters.h"
#include "game/block/block_storage.h"
#include "game/block/block_world.h"
#include "game/entity/entity_storage.h"
#include "game/item/item_pool.h"
#include "game/item/item_records.h"
#include "game/object/default_objects.h"
#include "game/world/world_ports.h"
#include "presentation/world_view/block_impostors.h"
#include "presentation/world_view/chunk_blocks.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/object_render.h"
#include "targets/client/replication/client_world.h"
#include "targets/client/replication/replicated_items.h"
#include "targets/client/replication/replication.h"
#include "targets/shared/graphical_foundation/frame_timing.h"

namespace object_render_test {
namespace {

// Calls the drawing procedures for blocks, impostors, creatures and items, then inspects the
// commands they leave in render_commands; nothing is encoded or shown. Each cell name owns one
// column of a single texture, so a test can tell from a quad's texture rectangle which picture was
// chosen. Tests fill chunks or records, draw, and read kind, position, alpha and order. The
// command list and the draw statistics carry on until begin_frame, which has to come between two
// drawings that are judged separately. Opacity, the overlay switch and the chunk stores are
// global, so the fixtures reset what they use.
constexpr f32 PI = 3.1415927f;
// Every cell the tests draw, one column each of the sheet "objects".
const std::vector<std::string> CELLS = {"isolated", "end_n",   "corner_ne", "straight_ns", "t_n",  "cross",
                                        "wheat_0",  "wheat_1", "wheat_2",   "bush",        "bed",  "tree",
                                        "door",     "wall",    "cow",       "shadow",      "quorl"};

class Object_Render : public sprite_testing::Sprite_World {
 protected:
  // The base fixture comes first because the sheet, the texture and the temporary root all build
  // on it. The texture must be added before the sheet that names it.
  void SetUp() override {
    Sprite_World::SetUp();
    add_texture("objects_texture", 32 * s32(CELLS.size()), 32);
    sprite_testing::Sheet_Builder sheet("objects", "objects_texture");
    const f32 width = 1.0f / f32(CELLS.size());
    for (size_t i = 0; i < CELLS.size(); i++) {
      // Cell i covers u from i / 17 to (i + 1) / 17. Its centre anchor makes the middle of a drawn
      // quad equal to the position the drawing code asked for.
      sheet.cell(sprite_testing::cell_of(CELLS[i], {width * f32(i), 0}, {width * f32(i + 1), 1}, {0.5f, 0.5f}));
    }
    sheet.registered();
    // Text commands queue with the font open (no atlas: nothing here is encoded).
    // (This suite does not carry the font fixture's shaping library: the font is linked here.)
    const std::filesystem::path font = root_.path(std::string(GPU_TEXT_FONT_PATH));
    std::filesystem::create_directories(font.parent_path());
    // A link can be created even when its target does not exist, so a machine without this font
    // fails at the open below and not here.
    std::filesystem::create_symlink("/usr/share/fonts/truetype/vollkorn/Vollkorn-Regular.ttf", font);
    ASSERT_TRUE(dx_gpu_text_open_font());
    // Set by hand, since the normal start-up of GPU text is not run here.
    gpu_text.ready = true;
    render_frame_state.display_scale = 1;
    init_tilemap();
    reset_object_render_state();
    coordinate_overlay_enabled = false;
  }
  // Undoes SetUp roughly in reverse: text is marked not ready before its font closes, and the base
  // fixture goes last. The chunk stores and the overlay switch outlive the fixture object, so they
  // are cleared explicitly.
  void TearDown() override {
    gpu_text.ready = false;
    dx_gpu_text_close_font();
    coordinate_overlay_enabled = false;
    reset_chunk_render_cache();
    reset_tilemap_chunk_storage();
    reset_object_render_state();
    Sprite_World::TearDown();
  }

  static Sprite sprite_of(std::string_view cell) {
    Sprite sprite;
    init_sprite(&sprite, {"objects"}, {cell}, {32, 32}, false);
    return sprite;
  }
  // Works for each kind of record that has a block member. Health and footprint keep their
  // defaults, so tests that depend on them set them afterwards.
  template <typename Kind>
  static Kind block_at(u64 id, vec2l pos, std::string_view cell, BLOCK_STATE state = BLOCK_STATE::NONE) {
    Kind record;
    record.block.id = id;
    record.block.pos = pos;
    record.block.state = state;
    record.block.sprite = sprite_of(cell);
    return record;
  }
  template <typename Kind>
  static void place(Chunk* chunk, const Kind& record) {
    // A failed ASSERT leaves only this helper; the calling test carries on, already marked as
    // failed.
    ASSERT_TRUE(insert_block_into_world_storage(chunk, record));
  }
  // A chunk with render data at the fade given.
  static Chunk* faded_chunk(chunk_key key, f32 visual_alpha) {
    Chunk* chunk = init_chunk(key);
    init_chunk_render_data(key)->visual_alpha = visual_alpha;
    return chunk;
  }

  // The cell a textured quad shows, from its texture rectangle.
  static std::string cell_drawn(const RenderCommand& c) {
    // Multiplying by the number of cells undoes the division made in SetUp, so the fourth cell's u
    // of 3 / 17 comes back as about 3. Rounding absorbs the float error, and an index outside the
    // list yields "?".
    const f32 u = c.textured_quad.uv0.x * f32(CELLS.size());
    const size_t i = size_t(std::lround(u));
    return i < CELLS.size() ? CELLS[i] : "?";
  }
  // The pointers refer into render_commands, so they are good only until the list changes. Collect
  // them after the last draw and finish with them before the next begin_frame.
  static std::vector<const RenderCommand*> commands_of(RenderCommandKind kind) {
    std::vector<const RenderCommand*> out;
    for (const RenderCommand& c : render_commands) {
      if (c.kind == u8(kind)) out.push_back(&c);
    }
    return out;
  }
  static vec2 quad_centre(const RenderCommand& c) {
    const TexturedQuad_Payload& q = c.textured_quad;
    // A quad's position is its top-left corner, so half the size is added to reach the middle.
    return {q.position.x + q.size.x / 2, q.position.y + q.size.y / 2};
  }
};

TEST_F(Object_Render, WallMasksGiveTheTablesCellAndRotation) {
  struct Case {
    const char* cell;
    f32 rotation;
  };
  // Bits: 1 north (y - 1), 2 east, 4 south, 8 west.
  const Case table[16] = {
      {"isolated", 0},        {"end_n", PI},           {"end_n", 3 * PI / 2},       {"corner_ne", PI},
      {"end_n", 0},           {"straight_ns", 0},      {"corner_ne", 3 * PI / 2},   {"t_n", 3 * PI / 2},
      {"end_n", PI / 2},      {"corner_ne", PI / 2},   {"straight_ns", PI / 2},     {"t_n", PI},
      {"corner_ne", 0},       {"t_n", PI / 2},         {"t_n", 0},                  {"cross", 0},
  };
  Chunk* chunk = init_chunk(make_chunk_key(0, 0));
  // The index is the bit number: offsets[2] is (0, 1), one tile south, and belongs to the bit of
  // value 4.
  const vec2l offsets[4] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}};
  u64 id = 1;
  for (u32 mask = 0; mask < 16; mask++) {
    // Lays the 16 cases out on a 4 × 4 grid, so mask 5 has its centre at (6, 6). Centres are four
    // tiles apart and arms reach one tile, so neighbouring cases never join, and the whole grid
    // fits in chunk (0, 0).
    const vec2l centre{2 + 4 * s64(mask % 4), 2 + 4 * s64(mask / 4)};
    place(chunk, block_at<Wall>(id++, centre, "wall"));
    for (u32 bit = 0; bit < 4; bit++) {
      if (mask & (1u << bit)) {
        place(chunk, block_at<Wall>(id++, {centre.x + offsets[bit].x, centre.y + offsets[bit].y}, "wall"));
      }
    }
  }
  // A second pass, run once the walls are all in place, since a wall's cell depends on its
  // neighbours. Mask 6, with walls to the east and south, expects the corner cell turned by three
  // quarters of a circle.
  for (u32 mask = 0; mask < 16; mask++) {
    const vec2l centre{2 + 4 * s64(mask % 4), 2 + 4 * s64(mask / 4)};
    Wall* wall = get_wall_from_pos(centre);
    ASSERT_NE(wall, nullptr);
    const f32 rotation = update_wall_sprite(wall);
    EXPECT_EQ(wall->block.sprite.texture_cell.view(), table[mask].cell) << "mask " << mask;
    EXPECT_NEAR(rotation, table[mask].rotation, 1e-6) << "mask " << mask;
    EXPECT_EQ(wall->block.sprite.texture_sheet.view(), "objects") << "the sheet stays";
  }

  // A door and a destroyed wall beside a wall do not join it.
  place(chunk, block_at<Wall>(100, {20, 20}, "wall"));
  // The door stands to the east and the destroyed wall to the north. Had either joined, the mask
  // would be 2, 1 or 3 and the cell an end or a corner instead of "isolated".
  place(chunk, block_at<Door>(101, {21, 20}, "door"));
  place(chunk, block_at<Wall>(102, {20, 19}, "wall", BLOCK_STATE::DESTROYED));
  Wall* lone = get_wall_from_pos({20, 20});
  ASSERT_NE(lone, nullptr);
  EXPECT_EQ(update_wall_sprite(lone), 0.0f);
  EXPECT_EQ(lone->block.sprite.texture_cell.view(), "isolated");
}

TEST_F(Object_Render, WheatShowsItsGrowth) {
  struct Case {
    WHEAT_STATE state;
    f32 progress;
    const char* cell;
  };
  // The first two rows sit on either side of the switch at 0.5, which itself already counts as the
  // later cell. GROWN ignores the progress, and NONE falls back to the first cell.
  const Case cases[] = {
      {WHEAT_STATE::GROWING, 0.49f, "wheat_0"},
      {WHEAT_STATE::GROWING, 0.5f, "wheat_1"},
      {WHEAT_STATE::GROWN, 0.1f, "wheat_2"},
      {WHEAT_STATE::NONE, 0.0f, "wheat_0"},
  };
  for (const Case& c : cases) {
    // Starts from a cell that is no wheat cell, so an update that changed nothing would be
    // noticed.
    Wheat wheat = block_at<Wheat>(1, {0, 0}, "isolated");
    wheat.wheatstate = c.state;
    wheat.growthprogress = c.progress;
    update_wheat_sprite(&wheat);
    EXPECT_EQ(wheat.block.sprite.texture_cell.view(), c.cell) << c.progress;
  }
}

TEST_F(Object_Render, ABlocksAlphaAndPositionFollowItsStateHealthAndFootprint) {
  struct Case {
    BLOCK_STATE state;
    s32 health;
    vec2l pos, footprint;
    f32 alpha;
    vec2 at;
  };
  // Construction halves the alpha; otherwise it is health over 100, with health 0 drawn opaque.
  // The position is the middle of the footprint across and of its bottom row down: at (10, 5) with
  // 2 × 2, x is 320 + 32 = 352 and y is 160 + 64 - 16 = 208. A footprint side of 0 counts as one
  // tile, which gives y = 176 in the last row.
  const Case cases[] = {
      {BLOCK_STATE::BUILDING, 100, {0, 0}, {1, 1}, 0.5f, {16, 16}},
      {BLOCK_STATE::NONE, 40, {0, 0}, {1, 1}, 0.4f, {16, 16}},
      {BLOCK_STATE::NONE, 0, {0, 0}, {1, 1}, 1.0f, {16, 16}},
      {BLOCK_STATE::NONE, 100, {0, 0}, {1, 1}, 1.0f, {16, 16}},
      {BLOCK_STATE::NONE, 100, {10, 5}, {2, 2}, 1.0f, {352, 208}},
      {BLOCK_STATE::NONE, 100, {-1, 0}, {1, 1}, 1.0f, {-16, 16}},
      {BLOCK_STATE::NONE, 100, {10, 5}, {3, 0}, 1.0f, {368, 176}},
  };
  for (const Case& c : cases) {
    begin_frame();
    Wall wall = block_at<Wall>(1, c.pos, "wall", c.state);
    wall.block.health = c.health;
    wall.block.footprint = c.footprint;
    render_block(&wall.block, 0);
    ASSERT_EQ(render_commands.size(), 1u);
    const RenderCommand& command = render_commands[0];
    EXPECT_FLOAT_EQ(command.textured_quad.colour.w, c.alpha) << c.health;
    EXPECT_FLOAT_EQ(quad_centre(command).x, c.at.x) << c.pos.x << "," << c.pos.y;
    EXPECT_FLOAT_EQ(quad_centre(command).y, c.at.y) << c.pos.x << "," << c.pos.y;
    EXPECT_EQ(command.order, (RenderOrder{1, s32(c.at.y)})) << "world layer, depth from the y drawn at";
  }
}

TEST_F(Object_Render, AChunkIsGatedByItsFadeAndCountsOnlyItsNearBlocks) {
  Chunk* unfaded = faded_chunk(make_chunk_key(0, 0), 0);
  place(unfaded, block_at<Wall>(1, {1, 1}, "wall"));
  Chunk* without_data = init_chunk(make_chunk_key(5, 5));
  place(without_data, block_at<Wall>(2, {5 * 32 + 1, 5 * 32 + 1}, "wall"));

  // Preset to 1 so that the 0 expected below can only have been written by the call.
  sprite_opacity_multiplier = 1;
  EXPECT_EQ(render_blocks_for_chunk(without_data, 0).blocks_seen, 0);
  EXPECT_EQ(sprite_opacity_multiplier, 0.0f) << "no render data: nothing of it shows";
  // Starting from -1 shows that the counts are really set to 0 when the chunk is skipped, not
  // merely left alone.
  s64 seen = -1, building = -1;
  render_blocks_for_chunk(unfaded, 0, &seen, &building);
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(building, 0);
  render_blocks_for_chunk(nullptr, 0, &seen, &building);
  EXPECT_EQ(seen, 0);
  EXPECT_TRUE(render_commands.empty()) << "a chunk with fade 0 draws nothing although its blocks exist";

  // Half faded in: four live blocks (one under construction) and a destroyed one under construction.
  Chunk* chunk = faded_chunk(make_chunk_key(1, 0), 0.5f);
  place(chunk, block_at<Wall>(10, {32 + 1, 1}, "wall"));
  place(chunk, block_at<Wall>(11, {32 + 2, 1}, "wall", BLOCK_STATE::BUILDING));
  Wheat wheat = block_at<Wheat>(12, {32 + 4, 4}, "wheat_0");
  wheat.wheatstate = WHEAT_STATE::GROWN;
  place(chunk, wheat);
  place(chunk, block_at<Bush>(13, {32 + 6, 6}, "bush"));
  // Carries both states at once and must stay out of both counts: four blocks seen, one under
  // construction.
  place(chunk, block_at<Bed>(14, {32 + 8, 8}, "bed", BLOCK_STATE::DESTROYED | BLOCK_STATE::BUILDING));
  // Detail level 1 still draws blocks one by one, while level 2 further down switches to
  // impostors.
  const Chunk_Block_Counts near = render_blocks_for_chunk(chunk, 1);
  EXPECT_EQ(near.blocks_seen, 4);
  EXPECT_EQ(near.under_construction, 1);
  EXPECT_EQ(frame_draw_stats.blocks, 4u);
  EXPECT_FLOAT_EQ(sprite_opacity_multiplier, smootherstep(0.5f));
  std::vector<std::string> drawn;
  std::vector<f32> alphas;
  for (const RenderCommand* c : commands_of(RenderCommandKind::TexturedQuad)) {
    drawn.push_back(cell_drawn(*c));
    alphas.push_back(c->textured_quad.colour.w);
  }
  // Storage order (bush, wall, wheat), the walls joined to each other, the wheat grown; the fade
  // smootherstep(0.5) = 0.5 times each block's own alpha.
  EXPECT_EQ(drawn, (std::vector<std::string>{"bush", "end_n", "end_n", "wheat_2"}));
  // The third value is the wall under construction, 0.5 * 0.5 = 0.25. These values are exact in
  // binary, so the vectors can be compared without a tolerance.
  EXPECT_EQ(alphas, (std::vector<f32>{0.5f, 0.5f, 0.25f, 0.5f}));

  // Far: impostors drawn, nothing counted.
  begin_frame();
  const Chunk_Block_Counts far = render_blocks_for_chunk(chunk, 2);
  EXPECT_EQ(far.blocks_seen, 0);
  EXPECT_EQ(far.under_construction, 0);
  EXPECT_FALSE(commands_of(RenderCommandKind::TexturedQuad).empty());
  EXPECT_EQ(frame_draw_stats.blocks, 0u);
}

TEST_F(Object_Render, NeededMaterialsAreLabelledUpToTheFirstNonPositiveAmountOneLineEach) {
  Wall wall = block_at<Wall>(1, {3, 2}, "wall", BLOCK_STATE::BUILDING);
  wall.block.needed_materials[0] = {type_of<Log>(), 5};
  // An amount of 0 ends the list, so the axes in the next slot must not appear although their
  // amount is positive.
  wall.block.needed_materials[1] = {type_of<Gold>(), 0};
  wall.block.needed_materials[2] = {type_of<Axe>(), 2};
  render_block_needed_materials(&wall.block);
  std::vector<std::string> texts;
  for (const RenderCommand* c : commands_of(RenderCommandKind::GpuText)) texts.push_back(std::string(c->gpu_text.text));
  EXPECT_EQ(texts, (std::vector<std::string>{"Log x5", "Log x5"})) << "the drop shadow, then the label";
  // Each label is queued as its shadow and then the text itself, so the last command is the one to
  // examine. The reference dies with the next begin_frame.
  const RenderCommand& label = *commands_of(RenderCommandKind::GpuText).back();
  // Tile (3, 2) times 32 gives (96, 64), the top-left corner of the block and not its centre.
  EXPECT_FLOAT_EQ(label.gpu_text.position.x, 96);
  EXPECT_FLOAT_EQ(label.gpu_text.position.y, 64);
  EXPECT_FLOAT_EQ(label.gpu_text.colour.y, 0.85f);
  EXPECT_EQ(label.gpu_text.space, COMMAND_SPACE_WORLD);

  // Two materials: two lines from the same corner, the second one line lower.
  begin_frame();
  wall.block.needed_materials[1] = {type_of<Gold>(), 3};
  wall.block.needed_materials[2] = {};
  render_block_needed_materials(&wall.block);
  const auto labels = commands_of(RenderCommandKind::GpuText);
  // Two lines of shadow and text make four commands, so the labels proper are at the odd positions
  // 1 and 3.
  ASSERT_EQ(labels.size(), 4u);
  EXPECT_EQ(labels[3]->gpu_text.text, "Gold x3");
  EXPECT_FLOAT_EQ(labels[1]->gpu_text.position.x, labels[3]->gpu_text.position.x);
  EXPECT_FLOAT_EQ(labels[3]->gpu_text.position.y - labels[1]->gpu_text.position.y,
                  gpu_text_size(16, "Gold x3", COMMAND_SPACE_WORLD).y);

  // A finished block has nothing to label.
  begin_frame();
  // The materials are still filled in from above, so the missing BUILDING state alone must silence
  // the labels.
  wall.block.state = BLOCK_STATE::NONE;
  render_block_needed_materials(&wall.block);
  EXPECT_TRUE(render_commands.empty());
}

TEST_F(Object_Render, AMisfiledBlockIsDrawnAndLoggedByTheRepeatedFailureRule) {
  Chunk* chunk = faded_chunk(make_chunk_key(0, 0), 1);
  Wall misfiled = block_at<Wall>(77, {32, 0}, "wall");
  // Put straight into the storage of chunk (0, 0), although tile 32 / 32 = 1 places the block in
  // chunk (1, 0).
  ASSERT_TRUE(block_storage_add(chunk->blocks, misfiled));
  // Each pass is one frame and one sighting of the same block, so ten sightings reach the log's
  // rule for repeats.
  for (int frame = 0; frame < 10; frame++) {
    begin_frame();
    EXPECT_EQ(render_blocks_for_chunk(chunk, 0).blocks_seen, 1);
    EXPECT_EQ(commands_of(RenderCommandKind::TexturedQuad).size(), 1u) << "still drawn";
  }
  EXPECT_EQ(lines_containing("Block 77 at tile (32, 0) is stored in chunk (0, 0), but belongs to chunk (1, 0)."), 5u)
      << "sightings 1, 2, 3, 4 and 8 of 10";
}

TEST_F(Object_Render, ImpostorCellsDrawTheWinningClassesFirstSprite) {
  // LOD 2: cells of 4 x 4 tiles, 128 px.
  Chunk* chunk = init_chunk(make_chunk_key(1, 0));
  const s64 x0 = 32;
  // Cell (0, 0): two bushes and two walls, a tie that vegetation wins.
  place(chunk, block_at<Bush>(1, {x0 + 0, 0}, "bush"));
  place(chunk, block_at<Bush>(2, {x0 + 1, 0}, "bush"));
  place(chunk, block_at<Wall>(3, {x0 + 2, 0}, "wall"));
  place(chunk, block_at<Wall>(4, {x0 + 3, 0}, "wall"));
  // Cell (1, 0): one wall and one wheat, a tie that structure wins.
  place(chunk, block_at<Wall>(5, {x0 + 4, 0}, "wall"));
  place(chunk, block_at<Wheat>(6, {x0 + 5, 0}, "wheat_1"));
  // Cell (2, 0): a bed, the first structure counted, so every structure cell shows it.
  place(chunk, block_at<Bed>(7, {x0 + 8, 1}, "bed"));
  // Cell (3, 1): a tree after the bushes, a destroyed bed that does not count.
  place(chunk, block_at<Tree>(8, {x0 + 12, 4}, "tree"));
  place(chunk, block_at<Bed>(9, {x0 + 13, 5}, "isolated", BLOCK_STATE::DESTROYED));
  // Cell (0, 2): a crop alone; cell (1, 2): a wall under construction counts.
  place(chunk, block_at<Wheat>(10, {x0 + 0, 8}, "wheat_1"));
  place(chunk, block_at<Wall>(11, {x0 + 4, 8}, "wall", BLOCK_STATE::BUILDING));

  // Impostor drawing only multiplies by this value and does not work it out from the chunk's fade,
  // so it has to be set before the call.
  sprite_opacity_multiplier = 0.25f;
  render_block_impostors(chunk, 2);
  std::vector<std::string> got;
  for (const RenderCommand* c : commands_of(RenderCommandKind::TexturedQuad)) {
    const vec2 centre = quad_centre(*c);
    // Cell and centre are joined into one string, so a single comparison covers the choice, the
    // place and the drawing order. Cell (3, 1) has its centre at 1024 + 3 * 128 + 64 = 1472 and
    // 128 + 64 = 192.
    got.push_back(cell_drawn(*c) + " at " + std::to_string(s64(centre.x)) + "," + std::to_string(s64(centre.y)));
    EXPECT_FLOAT_EQ(c->textured_quad.size.x, 128);
    EXPECT_FLOAT_EQ(c->textured_quad.size.y, 128);
    EXPECT_FLOAT_EQ(c->textured_quad.colour.w, 0.25f) << "the chunk's alpha set by the caller";
    EXPECT_EQ(c->order, (RenderOrder{1, s32(centre.y)}));
  }
  // Row by row; the chunk starts at x 1024. The tree's cell shows the first bush.
  EXPECT_EQ(got, (std::vector<std::string>{"bush at 1088,64", "bed at 1216,64", "bed at 1344,64", "bush at 1472,192",
                                           "wheat_1 at 1088,320", "bed at 1216,320"}));
  // Cells without a counting block produce no sprite, so only six of the chunk's 64 cells are
  // drawn.
  EXPECT_EQ(frame_draw_stats.impostors, 6u);

  // LOD 5: one sprite for the whole chunk.
  begin_frame();
  // A cell is 2 to the power of the level in tiles: 4 at level 2, and 32 at level 5, which is the
  // chunk's full width of 1024 pixels.
  render_block_impostors(chunk, 5);
  const auto whole = commands_of(RenderCommandKind::TexturedQuad);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_FLOAT_EQ(whole[0]->textured_quad.size.x, 1024);
  EXPECT_FLOAT_EQ(quad_centre(*whole[0]).x, 1024 + 512);
  EXPECT_FLOAT_EQ(quad_centre(*whole[0]).y, 512);
  EXPECT_EQ(cell_drawn(*whole[0]), "bed") << "six structures outnumber three vegetation and two crops";

  begin_frame();
  render_block_impostors(nullptr, 2);
  EXPECT_TRUE(render_commands.empty());
}

TEST_F(Object_Render, TheQuorlsAnimationFollowsItsMovementOrElseItsState) {
  // The "quorl" set: every key its own one-frame animation.
  const std::vector<std::string_view> keys = {"walking",      "walking_east", "walking_north",
                                              "walking_west", "mining",       "idle"};
  std::vector<std::pair<std::string_view, std::string_view>> entries;
  for (std::string_view key : keys) {
    // The animations are registered under the same names as the keys, ahead of the set that refers
    // to them.
    Animation_Builder(key, "objects", {"quorl"}).registered();
    entries.push_back({key, key});
  }
  register_set("quorl", entries);

  struct Case {
    vec2 v;
    QUORL_STATE state;
    QUORL_DIRECTION direction;
    const char* key;
  };
  // The larger velocity component gives the direction, negative y is north, and the tie in the
  // first row goes to the vertical. Movement wins over the state, as the IDLE row shows. SLEEPING
  // has no key of its own and shows "idle".
  const Case cases[] = {
      {{3, -3}, QUORL_STATE::WALKING, QUORL_DIRECTION::NORTH, "walking_north"},
      {{5, 1}, QUORL_STATE::WALKING, QUORL_DIRECTION::EAST, "walking_east"},
      {{-5, 1}, QUORL_STATE::HAULING, QUORL_DIRECTION::WEST, "walking_west"},
      {{0, 1}, QUORL_STATE::IDLE, QUORL_DIRECTION::SOUTH, "walking"},
      {{0.5f, 0.5f}, QUORL_STATE::MINING, QUORL_DIRECTION::NONE, "mining"},  // too slow: the state's key
      {{0, 0}, QUORL_STATE::SLEEPING, QUORL_DIRECTION::NONE, "idle"},
  };
  for (const Case& c : cases) {
    // A fresh quorl for each case, because the facing is remembered between updates and would leak
    // into the slow cases that expect NONE.
    Quorl quorl;
    init_animated_sprite(&quorl.animation, animation_set_id{"quorl"}, animation_key{"idle"}, {32, 32}, false);
    quorl.entity.v = c.v;
    quorl.state = c.state;
    update_entity_animation(&quorl, 0.01f);
    EXPECT_EQ(quorl.direction, c.direction) << c.key;
    EXPECT_EQ(quorl.animation.key.view(), c.key);
    EXPECT_EQ(quorl.animation.animation.view(), c.key) << "the key resolved in the set";
  }
  // Slowing down keeps the facing.
  Quorl turning;
  turning.entity.v = {-4, 0};
  update_entity_animation(&turning, 0.01f);
  // The speed is about 0.92, still too slow to turn. If it did count, the larger y component would
  // make the quorl face SOUTH.
  turning.entity.v = {0.2f, 0.9f};
  update_entity_animation(&turning, 0.01f);
  EXPECT_EQ(turning.direction, QUORL_DIRECTION::WEST);
}

TEST_F(Object_Render, CreaturesDrawShadowsAndSpritesOnTheWorldLayerAndQuorlLabelsAbove) {
  Animation_Builder("idle", "objects", {"quorl"}).registered();
  Quorl quorl;
  quorl.entity.id = entity_id{42};
  // The fractions check how the depth is made: 200.75 becomes 200 for the sprite, and the shadow,
  // drawn 4 higher at 196.75, becomes 196.
  quorl.entity.p = {100.5f, 200.75f};
  quorl.shadow = sprite_of("shadow");
  init_animated_sprite(&quorl.animation, animation_id{"idle"}, {32, 32}, false);
  render(&quorl);
  EXPECT_TRUE(commands_of(RenderCommandKind::GpuText).empty()) << "no label without the debug overlay";
  ASSERT_EQ(render_commands.size(), 2u);
  EXPECT_EQ(cell_drawn(render_commands[0]), "shadow");
  EXPECT_EQ(render_commands[0].order, (RenderOrder{1, 196}));
  EXPECT_EQ(cell_drawn(render_commands[1]), "quorl");
  EXPECT_EQ(render_commands[1].order, (RenderOrder{1, 200}));

  begin_frame();
  coordinate_overlay_enabled = true;
  render(&quorl);
  const auto labels = commands_of(RenderCommandKind::GpuText);
  ASSERT_EQ(labels.size(), 1u) << "no drop shadow";
  EXPECT_EQ(labels[0]->gpu_text.text, "42");
  // Layer 3 lies above the world layer 1, so the label is not sorted by depth among the sprites.
  EXPECT_EQ(labels[0]->order, (RenderOrder{3, 0}));

  begin_frame();
  Cow cow;
  cow.entity.p = {10, 20};
  cow.shadow = sprite_of("shadow");
  cow.sprite = sprite_of("cow");
  Pig pig;
  pig.entity.p = {10, 20};
  pig.shadow = sprite_of("shadow");
  // The pig borrows the cow's cell, since the sheet has no picture of its own for it. The two are
  // told apart by drawing order: commands 0 and 1 are the cow's shadow and sprite, 2 and 3 the
  // pig's.
  pig.sprite = sprite_of("cow");
  render(&cow);
  render(&pig);
  ASSERT_EQ(render_commands.size(), 4u);
  EXPECT_FLOAT_EQ(quad_centre(render_commands[0]).y, 16);  // cow shadow (0, -4)
  EXPECT_FLOAT_EQ(quad_centre(render_commands[2]).y, 28);  // pig shadow (0, 8)
  EXPECT_EQ(cell_drawn(render_commands[3]), "cow");
  EXPECT_EQ(render_commands[3].order, (RenderOrder{1, 20}));
}

// Stacks in the client's item pool, the kinds' default objects with their built-in pictures.
class Item_Render : public Object_Render {
 protected:
  // The registries are emptied first so that the default items are registered afresh. The default
  // log can be looked up only after that, and its sprite supplies the names for the sheet built
  // below.
  void SetUp() override {
    Object_Render::SetUp();
    if (HasFatalFailure()) return;
    reset_cdo_registries_for_testing();
    install_client_replication();
    register_item_cdos();
    // The sheet and cell the log's default object names, anchored at the centre.
    const Item* log = item_cdo(&type_info_Log);
    ASSERT_NE(log, nullptr);
    sheet_name_ = std::string(log->sprite.texture_sheet.view());
    cell_name_ = std::string(log->sprite.texture_cell.view());
    sprite_testing::Sheet_Builder(sheet_name_, "objects_texture")
        .cell(sprite_testing::cell_of(cell_name_, {0, 0}, {0.05f, 1}, {0.5f, 0.5f}))
        .registered();
  }
  // Drops the stacks and entities added by the test and puts back default world ports and empty
  // registries before the base fixture is taken down, so that nothing set up here reaches another
  // suite.
  void TearDown() override {
    reset_client_world_stores();
    world_ports() = World_Ports{};
    reset_cdo_registries_for_testing();
    Object_Render::TearDown();
  }
  // The owner decides where a stack counts as being: SIMULATION_UNIT puts it on the ground at the
  // tile, ENTITY puts it in the hands of the entity with that id.
  static void add_stack(u64 id, const Type_Info* kind, s64 count, ItemOwner owner, vec2l tile) {
    ItemStack stack;
    stack.id = id;
    stack.item_type = kind;
    stack.count = count;
    ItemSlot slot;
    slot.owner = owner;
    slot.pos = world_tile{tile};
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    ASSERT_TRUE(materialize_item(stack, slot)) << id;
  }

  std::string sheet_name_, cell_name_;
};

TEST_F(Item_Render, AStackOnTheGroundShowsItsKindsSpriteAndCountAtTheTileCentre) {
  add_stack(31, &type_info_Log, 7, {OWNER_KIND::SIMULATION_UNIT, 0}, {3, 4});  // on the ground
  ASSERT_NE(get_item(31), nullptr);
  render_item(get_item(31));
  const auto sprites = commands_of(RenderCommandKind::TexturedQuad);
  ASSERT_EQ(sprites.size(), 1u);
  // The centre of tile (3, 4) is 3 * 32 + 16 = 112 and 4 * 32 + 16 = 144, and that y is also the
  // depth.
  EXPECT_FLOAT_EQ(quad_centre(*sprites[0]).x, 112);
  EXPECT_FLOAT_EQ(quad_centre(*sprites[0]).y, 144);
  EXPECT_EQ(sprites[0]->order, (RenderOrder{1, 144}));
  const auto texts = commands_of(RenderCommandKind::GpuText);
  ASSERT_EQ(texts.size(), 1u) << "no drop shadow, no id outside the debug overlay";
  EXPECT_EQ(texts[0]->gpu_text.text, "7");
  EXPECT_FLOAT_EQ(texts[0]->gpu_text.position.x, 112) << "the top-left corner at the tile centre";
  EXPECT_GT(texts[0]->gpu_text.position.y, 144.0f) << "the baseline one ascent below it";
  EXPECT_EQ(texts[0]->gpu_text.space, COMMAND_SPACE_WORLD);

  begin_frame();
  coordinate_overlay_enabled = true;
  render_item(get_item(31));
  const auto labels = commands_of(RenderCommandKind::GpuText);
  // The count is still queued first and the id second, 40 pixels further right at 112 + 40 = 152.
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[1]->gpu_text.text, "31");
  EXPECT_FLOAT_EQ(labels[1]->gpu_text.position.x, 152);

  // A stack the pool does not place in the world draws nothing.
  begin_frame();
  // This stack has a valid kind but was never given a slot, so there is no tile to draw it at.
  ItemStack nowhere;
  nowhere.id = 999;
  nowhere.item_type = &type_info_Log;
  render_item(&nowhere);
  EXPECT_TRUE(render_commands.empty());
}

TEST_F(Item_Render, AQuorlsDebugLabelNamesTheToolItHolds) {
  Quorl quorl;
  quorl.entity.id = entity_id{42};
  quorl.entity.p = {64, 64};
  quorl.equipped_tool_id = item_id{40};
  ASSERT_TRUE(entity_storage_add(client_entity_storage, quorl));
  // The owner id 42 is the quorl's own entity id. Naming the tool is not enough for the label; the
  // stack's slot must agree that the quorl holds it.
  add_stack(40, &type_info_Axe, 1, {OWNER_KIND::ENTITY, 42}, {2, 2});
  add_stack(41, &type_info_Axe, 1, {OWNER_KIND::SIMULATION_UNIT, 0}, {2, 2});  // dropped
  coordinate_overlay_enabled = true;
  render(&quorl);
  // Stack 41 is also an axe and lies on the same tile, so only its owner differs from the tool
  // held before.
  quorl.equipped_tool_id = item_id{41};
  render(&quorl);
  // Both renders share one frame, so the list holds their labels in call order.
  std::vector<std::string> labels;
  for (const RenderCommand* c : commands_of(RenderCommandKind::GpuText)) {
    labels.push_back(std::string(c->gpu_text.text));
  }
  // Feeds the expected text below, so the label is checked against the multiplier in force and not
  // a fixed number. The test for more than 1 makes sure the axe has an effect to show.
  const f32 rate = tool_work_rate_multiplier(&type_info_Axe, TOOL_ACTION::WOODCUTTING, 0);
  EXPECT_GT(rate, 1.0f) << "an axe speeds woodcutting";
  EXPECT_EQ(labels, (std::vector<std::string>{tprint("42  Axe %x", rate), "42"}))
      << "a tool the quorl names but no longer holds is left out";
}

}  // namespace
}  // namespace object_render_test
