// The real server and the real client played together: the client program on a virtual display,
// driven by real pointer and key events, its pictures read back and the server's store read.
// Each scenario runs in a process of its own, one at a time (the client draws on the software
// rasteriser, a frame or two a second).
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "play/play_session.h"
#include "support/database_fixture.h"

namespace {

// Regions of the window (960 x 540).
// The world between the top HUD and the bottom bar, clear of the resource column and the map in
// the top right corner; and its part above the first-placement hint.
constexpr Screen_Rect WORLD_AREA = {100, 150, 650, 320};
constexpr Screen_Rect WORLD_ABOVE_HINT = {100, 150, 650, 215};
// The first-placement hint, centred between the middle of the screen and the bottom bar.
constexpr Screen_Rect HINT_AREA = {200, 385, 560, 40};
// The resource column's first and second rows, top left.
constexpr Screen_Rect RESOURCE_ROW_1 = {4, 4, 60, 50};
constexpr Screen_Rect RESOURCE_ROW_2 = {4, 66, 60, 50};
// The tool bar's "Orders" menu, and the open menu's column above it with "Woodcut" its lowest row.
constexpr s32 ORDERS_X = 40, ORDERS_Y = 513;
constexpr Screen_Rect ORDERS_MENU_AREA = {0, 190, 110, 290};
constexpr s32 WOODCUT_X = 60, WOODCUT_Y = 461;
// Where screen messages stand: a band across the middle.
constexpr Screen_Rect MESSAGE_BAND = {180, 240, 600, 60};
// The tool bar along the bottom, Orders to Administration.
constexpr Screen_Rect TOOL_BAR = {4, 494, 740, 40};
// A resting place for the pointer, in the world but away from every region checked.
constexpr s32 REST_X = 900, REST_Y = 440;

// Bounds on the waits: the client draws a frame or two a second.
constexpr f64 WORLD_SECONDS = 120;
constexpr f64 REPLY_SECONDS = 60;
// A refusal's message follows its click within a few frames.
constexpr f64 MESSAGE_SECONDS = 20;
// The share of the message band a one-line message's letters cover in their full colour.
constexpr f64 REFUSAL_SHARE = 0.005;

// The share of the rectangle in the colours the world's pictures are drawn in.
f64 world_share(const Rgba_Image& image, Screen_Rect r) {
  return classes_share(image, r,
                       {Pixel_Class::TERRAIN, Pixel_Class::SHADE, Pixel_Class::TREE, Pixel_Class::WOOD,
                        Pixel_Class::QUORL, Pixel_Class::FLAG, Pixel_Class::OUTLINE});
}

// The world area shows the world's own colours only (a chunk still under a fading cloud shows a
// blend of both) and the terrain among them.
bool world_revealed(const Rgba_Image& image) {
  return world_share(image, WORLD_ABOVE_HINT) > 0.95 &&
         class_share(image, WORLD_ABOVE_HINT, Pixel_Class::TERRAIN) > 0.2 &&
         class_share(image, WORLD_ABOVE_HINT, Pixel_Class::CLOUD) < 0.01;
}

// A row of the resource column: a panel with the item's icon on it (whatever the item's picture:
// what is neither the panel, its text nor an outline covers some 3 % of the row or more).
bool resource_row_shown(const Rgba_Image& image, Screen_Rect row) {
  const f64 panel = class_share(image, row, Pixel_Class::PANEL);
  const f64 frame_and_text = classes_share(image, row, {Pixel_Class::PANEL, Pixel_Class::WHITE, Pixel_Class::OUTLINE});
  return panel > 0.5 && 1 - frame_and_text > 0.03;
}

class Play : public Database_Test {
 protected:
  void SetUp() override {
    Database_Test::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr) << "the play tests need the test display";
    display_ = display;
    ASSERT_TRUE(std::filesystem::is_directory(repository_data_folder()))
        << "the play scenarios draw the repository's art: QUORLS_TEST_SOURCE_DIR names the source folder";
    shots_ = std::make_unique<Screenshot_Folder>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::vector<std::string> env = server_env(database_url());
    port_ = server_game_port(env);
    // The server reads the default objects and the data folder's tables (recipes, economy), not
    // the pictures.
    server_ = std::make_unique<Server_Process>(
        env, std::vector<std::string>{"--allow-empty-passwords"}, [](const std::string& root) {
          copy_repository_data(root, [](const std::filesystem::path& entry) {
            return entry.filename() == "CDO" || std::filesystem::is_regular_file(entry);
          });
        });
    ASSERT_TRUE(server_->wait_for_output("Server readiness published", 60)) << server_->output();
  }

  std::unique_ptr<Play_Client> client(const std::string& login, const std::string& display = "") {
    return std::make_unique<Play_Client>(login, display.empty() ? display_ : display, port_, shots_.get());
  }

  // Waits for the game view with the world revealed: the fog's cloud has opened over the chunks
  // the client presents and the terrain shows. Empty when it never did.
  static Rgba_Image world_shown(Play_Client& c, const std::string& name = "world") {
    return c.shoot_until(name, WORLD_SECONDS, [](const Rgba_Image& image) { return world_revealed(image); });
  }

  s64 store_count(const std::string& query) { return std::atoll(sql(query).c_str()); }

  std::string display_;
  u16 port_ = 0;
  std::unique_ptr<Screenshot_Folder> shots_;
  std::unique_ptr<Server_Process> server_;
};

bool inside(Screen_Rect r, Screen_Rect area) {
  return r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width &&
         r.y + r.height <= area.y + area.height;
}

// Where to plant a flag near `target` (window point): a tile of bare ground (nothing stands on it)
// whose neighbours, where the first quorl will stand, show the most open ground: trees in front of
// a tile hide what stands on it. The nearest of the best; none when no tile around has its
// neighbours at least half open.
std::optional<Tile> open_tile_near(const Rgba_Image& image, s32 target_x, s32 target_y) {
  const Tile centre = tile_at(target_x, target_y);
  std::optional<Tile> best;
  f64 best_openness = 0.5;
  for (s64 ring = 0; ring < 8; ring++) {
    for (s64 dy = -ring; dy <= ring; dy++) {
      for (s64 dx = -ring; dx <= ring; dx++) {
        if (std::max(std::abs(dx), std::abs(dy)) != ring) continue;
        const Tile t{centre.x + dx, centre.y + dy};
        if (!inside(tiles_rect({t.x - 1, t.y - 1}, {t.x + 1, t.y + 1}), WORLD_AREA)) continue;
        if (classes_share(image, tile_rect(t), {Pixel_Class::TERRAIN, Pixel_Class::SHADE}) < 0.97) continue;
        f64 openness = 1;
        for (s64 ny = -1; ny <= 1; ny++)
          for (s64 nx = -1; nx <= 1; nx++)
            if (nx != 0 || ny != 0)
              openness = std::min(openness, classes_share(image, tile_rect({t.x + nx, t.y + ny}),
                                                          {Pixel_Class::TERRAIN, Pixel_Class::SHADE}));
        if (openness > best_openness) {
          best = t;
          best_openness = openness;
        }
      }
    }
  }
  return best;
}

// The quorl's fur over the tiles around a bare tile before the first flag: a quorl shows some 60
// to 280 pixels of it by the zoom.
constexpr f64 QUORL_PIXELS = 40;

// Pixels of the rectangle, outside `except`, that a sprite drawn since `before` changed: far more
// than the slow change of the daylight moves them.
s64 pixels_drawn_over(const Rgba_Image& before, const Rgba_Image& after, Screen_Rect r, Screen_Rect except) {
  s64 changed = 0;
  for (s32 y = r.y; y < r.y + r.height; y++) {
    for (s32 x = r.x; x < r.x + r.width; x++) {
      if (x >= except.x && x < except.x + except.width && y >= except.y && y < except.y + except.height) continue;
      const u8* a = before.at(x, y);
      const u8* b = after.at(x, y);
      if (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) > 90) changed++;
    }
  }
  return changed;
}

struct Planted {
  Tile tile;
  Rgba_Image before;  // the world just before the click
  Rgba_Image after;   // the flag's surroundings once the quorl showed
};

// The starter sequence: the hint asks for a tile, a click plants the flag there, the first quorl
// appears beside it and the axe in the resource column. Fails the test (non-fatally; check
// HasFailure) on any step.
Planted plant_first_flag(Play_Client& c, s32 target_x, s32 target_y) {
  Planted p;
  p.before = c.shoot_until("hint", WORLD_SECONDS, [](const Rgba_Image& image) {
    return class_share(image, HINT_AREA, Pixel_Class::PANEL) > 0.5 && world_revealed(image);
  });
  if (p.before.empty()) {
    ADD_FAILURE() << "no first-placement hint over the world: " << c.saved_path();
    return p;
  }
  const std::optional<Tile> tile = open_tile_near(p.before, target_x, target_y);
  if (!tile) {
    ADD_FAILURE() << "no open tile near the target: " << c.saved_path();
    return p;
  }
  p.tile = *tile;
  const Screen_Rect at = tile_rect(p.tile);
  const Screen_Rect near = tiles_rect({p.tile.x - 3, p.tile.y - 3}, {p.tile.x + 3, p.tile.y + 3});
  EXPECT_LT(class_share(p.before, near, Pixel_Class::QUORL) * near.width * near.height, QUORL_PIXELS / 4)
      << "a quorl before the flag: " << c.saved_path();
  EXPECT_LT(class_share(p.before, RESOURCE_ROW_1, Pixel_Class::PANEL), 0.1) << "items before the flag: "
                                                                             << c.saved_path();
  if (!c.click(at.x + TILE_PIXELS / 2, at.y + TILE_PIXELS / 2)) ADD_FAILURE() << "the client stopped drawing";
  c.move(REST_X, REST_Y);
  // The client names the tile it asked for: the test's tile grid is the game's.
  const std::string line =
      "[Build] point build: Flag at tile=(" + std::to_string(p.tile.x) + ", " + std::to_string(p.tile.y) + ")";
  EXPECT_TRUE(c.wait_log(line, REPLY_SECONDS)) << "no point build of the clicked tile (" << line << ")";
  // The flag's picture on its tile: the red cloth on the pole (the tile was bare grass).
  p.after = c.shoot_until("flag", REPLY_SECONDS, [&](const Rgba_Image& image) {
    return class_share(image, at, Pixel_Class::FLAG) > 0.03 && pixels_drawn_over(p.before, image, near, at) > 80 &&
           resource_row_shown(image, RESOURCE_ROW_1) && class_share(image, HINT_AREA, Pixel_Class::PANEL) < 0.1;
  });
  if (p.after.empty()) {
    const Rgba_Image last = c.shot("flag-missing");
    ADD_FAILURE() << "after the click: flag cloth on its tile " << class_share(last, at, Pixel_Class::FLAG)
                  << " (> 0.03), pixels drawn near it " << pixels_drawn_over(p.before, last, near, at)
                  << " (> 80), axe in the resource column "
                  << resource_row_shown(last, RESOURCE_ROW_1) << ", hint panel "
                  << class_share(last, HINT_AREA, Pixel_Class::PANEL) << " (< 0.1): " << c.saved_path();
  }
  return p;
}

}  // namespace

namespace {

// Polls the store until the query counts at least one row; false when the time ran out.
template <typename Count>
bool store_shows(Count count, f64 seconds) {
  const f64 end = now_seconds() + seconds;
  while (count() < 1) {
    if (now_seconds() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return true;
}

// Text, tooltips and anything else drawn over the world.
f64 unworldly_share(const Rgba_Image& image, Screen_Rect r) {
  return 1 - world_share(image, r);
}

// A tree's trunk stands on its tile's centre and rises from there: the tile's upper middle shows
// its wood and the middle below its foot does not (a trunk there is the tree's below). A log stack
// lying on the tile leaves the upper strip bare.
Screen_Rect trunk_strip(Tile t) {
  const Screen_Rect r = tile_rect(t);
  return {r.x + TILE_PIXELS / 2 - 5, r.y, 10, 8};
}
Screen_Rect below_foot_strip(Tile t) {
  const Screen_Rect r = tile_rect(t);
  return {r.x + TILE_PIXELS / 2 - 5, r.y + 20, 10, 8};
}
bool tree_shown(const Rgba_Image& image, Tile t) {
  return class_share(image, trunk_strip(t), Pixel_Class::WOOD) > 0.6 &&
         class_share(image, below_foot_strip(t), Pixel_Class::WOOD) < 0.3;
}

// "x y" pairs separated by ";" into tiles.
std::vector<Tile> parse_tiles(const std::string& text) {
  std::vector<Tile> tiles;
  size_t at = 0;
  while (at < text.size()) {
    char* end = nullptr;
    const s64 x = std::strtoll(text.c_str() + at, &end, 10);
    const s64 y = std::strtoll(end, &end, 10);
    tiles.push_back({x, y});
    at = size_t(end - text.c_str());
    if (at < text.size() && text[at] == ';') at++;
    else break;
  }
  return tiles;
}

std::string sql_tile_range(const std::string& x, const std::string& y, Tile a, Tile b) {
  return x + " BETWEEN " + std::to_string(a.x) + " AND " + std::to_string(b.x) + " AND " + y + " BETWEEN " +
         std::to_string(a.y) + " AND " + std::to_string(b.y);
}

}  // namespace

// One player's first minutes, as a new player plays them: after the login the fog's cloud opens
// over the presented chunks and the terrain shows; a click plants the first flag, the first quorl
// is drawn beside it and the axe shows in the resource column; the woodcut tool from the Orders
// menu, dragged over trees near the flag, has a tree felled (the world starts at six in the
// morning, the first work hour) and its logs lie where it stood; Escape opens the game menu and
// its Quit ends the program with exit code 0. One client for all of it: each start costs the
// software renderer a minute of frames.
TEST_F(Play, APlayerSeesTheWorldPlantsAFlagFellsATreeAndQuits) {
  auto alice = client("alice");
  alice->move(REST_X, REST_Y);
  const Rgba_Image world = world_shown(*alice);
  ASSERT_FALSE(world.empty()) << "the cloud never opened over the terrain: " << alice->saved_path();
  EXPECT_TRUE(alice->log_has("Login accepted")) << "the world showed without a login";

  const Planted p = plant_first_flag(*alice, WINDOW_WIDTH / 2, WINDOW_HEIGHT / 2);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(store_count("SELECT count(*) FROM blocks b JOIN block_types t ON t.id = b.block_type JOIN users u ON "
                        "u.id = b.owner_id WHERE t.name = 'Flag' AND u.username = 'alice' AND NOT b.deleted AND b.x = " +
                        std::to_string(p.tile.x) + " AND b.y = " + std::to_string(p.tile.y)),
            1);
  EXPECT_EQ(store_count("SELECT count(*) FROM item_stacks s JOIN item_types t ON t.id = s.item_type JOIN users u ON "
                        "u.id = s.owner_id WHERE t.name = 'Axe' AND u.username = 'alice'"),
            1);

  // Of the four 5 x 5 blocks of tiles beside the flag, inside the world area, the one with the most
  // trees on the screen (the store holds the world's trees once they change).
  struct Block_Choice {
    Tile low, high;
    std::vector<Tile> trees;
  };
  Block_Choice best;
  const Tile f = p.tile;
  for (const auto& [low, high] : {std::pair<Tile, Tile>{{f.x + 1, f.y - 2}, {f.x + 5, f.y + 2}},
                                  {{f.x - 5, f.y - 2}, {f.x - 1, f.y + 2}},
                                  {{f.x - 2, f.y - 5}, {f.x + 2, f.y - 1}},
                                  {{f.x - 2, f.y + 1}, {f.x + 2, f.y + 5}}}) {
    const Screen_Rect r = tiles_rect(low, high);
    if (r.x < WORLD_AREA.x || r.y < WORLD_AREA.y || r.x + r.width > WORLD_AREA.x + WORLD_AREA.width ||
        r.y + r.height > WORLD_AREA.y + WORLD_AREA.height)
      continue;
    Block_Choice c{low, high, {}};
    for (s64 y = low.y; y <= high.y; y++)
      for (s64 x = low.x; x <= high.x; x++)
        if (tree_shown(p.after, {x, y})) c.trees.push_back({x, y});
    if (c.trees.size() > best.trees.size()) best = c;
  }
  ASSERT_FALSE(best.trees.empty()) << "no trees beside the flag: " << alice->saved_path();

  ASSERT_TRUE(alice->click(ORDERS_X, ORDERS_Y));
  ASSERT_FALSE(alice->shoot_until("orders-menu", REPLY_SECONDS, [](const Rgba_Image& image) {
                      return class_share(image, ORDERS_MENU_AREA, Pixel_Class::PANEL) > 0.6;
                    }).empty())
      << "the Orders menu did not open: " << alice->saved_path();
  ASSERT_TRUE(alice->click(WOODCUT_X, WOODCUT_Y));

  // The drag, a frame or more between its steps so the game sees the button held while it moves.
  const Screen_Rect from = tile_rect(best.low), to = tile_rect(best.high);
  alice->move(from.x + TILE_PIXELS / 2, from.y + TILE_PIXELS / 2);
  ASSERT_TRUE(alice->wait_frames(1, 30));
  alice->press();
  ASSERT_TRUE(alice->wait_frames(2, 30));
  alice->move((from.x + to.x) / 2 + TILE_PIXELS / 2, (from.y + to.y) / 2 + TILE_PIXELS / 2);
  ASSERT_TRUE(alice->wait_frames(1, 30));
  alice->move(to.x + TILE_PIXELS / 2, to.y + TILE_PIXELS / 2);
  ASSERT_TRUE(alice->wait_frames(2, 30));
  alice->release();
  ASSERT_TRUE(alice->wait_frames(1, 30));
  alice->move(REST_X, REST_Y);
  EXPECT_TRUE(alice->wait_log("[Order] CUTTREE: tree id=", REPLY_SECONDS)) << "the drag ordered no tree cut";

  const std::string in_block_blocks = sql_tile_range("b.x", "b.y", best.low, best.high);
  const std::string in_block_slots = sql_tile_range("l.x", "l.y", best.low, best.high);
  EXPECT_TRUE(store_shows(
      [&] {
        return store_count("SELECT count(*) FROM blocks b JOIN block_types t ON t.id = b.block_type WHERE t.name = "
                           "'Tree' AND b.deleted AND " +
                           in_block_blocks);
      },
      WORLD_SECONDS))
      << "no tree of the block was felled in the store";
  EXPECT_TRUE(store_shows(
      [&] {
        return store_count("SELECT count(*) FROM item_stacks s JOIN item_types t ON t.id = s.item_type JOIN "
                           "item_slots l ON l.stack_id = s.id WHERE t.name = 'Log' AND " +
                           in_block_slots);
      },
      REPLY_SECONDS))
      << "no log stack in the block in the store";
  // On the screen: a felled tree's trunk is gone from its tile, and the resource column gains the logs.
  // The quorl fells on: the trees felled so far, asked again for every picture.
  const Rgba_Image felled = alice->shoot_until("felled", REPLY_SECONDS, [&](const Rgba_Image& image) {
    const std::vector<Tile> felled_trees = parse_tiles(
        sql("SELECT string_agg(b.x || ' ' || b.y, ';') FROM blocks b JOIN block_types t ON t.id = b.block_type "
            "WHERE t.name = 'Tree' AND b.deleted AND " +
            in_block_blocks));
    bool gone = false;
    for (const Tile& t : felled_trees) {
      const bool shown_before = std::find(best.trees.begin(), best.trees.end(), t) != best.trees.end();
      gone = gone || (shown_before && class_share(image, trunk_strip(t), Pixel_Class::WOOD) < 0.2);
    }
    return gone && resource_row_shown(image, RESOURCE_ROW_2);
  });
  EXPECT_FALSE(felled.empty()) << "no felled tree or no logs in the resource column on the screen: "
                               << alice->saved_path();

  // The game menu over the world, and the way out.
  alice->move(REST_X, REST_Y);
  ASSERT_TRUE(alice->tap_key(XK_Escape));
  // The menu's buttons stand in the middle, and the HUD is not drawn under it.
  constexpr Screen_Rect MIDDLE = {300, 120, 360, 300};
  const Rgba_Image menu = alice->shoot_until("game-menu", REPLY_SECONDS, [&](const Rgba_Image& image) {
    return class_share(image, MIDDLE, Pixel_Class::PANEL) > 0.05 &&
           class_share(image, TOOL_BAR, Pixel_Class::PANEL) < 0.1;
  });
  ASSERT_FALSE(menu.empty()) << "no game menu after Escape: " << alice->saved_path();
  ASSERT_TRUE(alice->process().running());
  // Quit is the menu's last button: the lowest line of its light text in the middle.
  s32 bottom = -1, left = WINDOW_WIDTH, right = -1;
  for (s32 y = MIDDLE.y; y < MIDDLE.y + MIDDLE.height; y++) {
    for (s32 x = MIDDLE.x; x < MIDDLE.x + MIDDLE.width; x++) {
      if (classify_pixel(menu, x, y) != Pixel_Class::WHITE) continue;
      if (y > bottom) {
        bottom = y;
        left = x;
      }
      if (y == bottom) right = x;
    }
  }
  ASSERT_GE(bottom, 0) << "no button text in the game menu: " << alice->saved_path();
  // A click the client answers by ending: no frame follows the release.
  alice->move((left + right) / 2, bottom - 4);
  ASSERT_TRUE(alice->wait_frames(1, 30));
  alice->press();
  ASSERT_TRUE(alice->wait_frames(1, 30));
  alice->release();
  EXPECT_EQ(alice->process().wait_exit(REPLY_SECONDS), 0) << "the client did not quit: " << alice->saved_path();
}

// A second player, on a display of its own, sees the first player's flag: the first quorl beside
// it, and the flag's tooltip when the pointer rests on its tile. A flag of the second player on
// that tile is refused: the refusal's screen message stands in the middle of the screen in the
// HUD red, and the store keeps the first flag alone.
TEST_F(Play, ASecondPlayerSeesTheFirstFlagAndIsToldItsTileIsTaken) {
  Virtual_Display second;
  ASSERT_FALSE(second.name().empty()) << "Xvfb did not start";
  auto alice = client("alice");
  // Below the middle, clear of the band where screen messages stand.
  const Planted p = plant_first_flag(*alice, WINDOW_WIDTH / 2, MESSAGE_BAND.y + MESSAGE_BAND.height + 100);
  ASSERT_FALSE(HasFailure());
  const std::string alice_id = sql("SELECT id FROM users WHERE username = 'alice'");
  // Her flag and quorl stay in the world without her: one client drawing at a time is cheaper.
  alice.reset();

  auto bob = client("bob", second.name());
  const Screen_Rect near = tiles_rect({p.tile.x - 3, p.tile.y - 3}, {p.tile.x + 3, p.tile.y + 3});
  bob->move(REST_X, REST_Y);
  const Rgba_Image seen = bob->shoot_until("bob-sees-the-flag", WORLD_SECONDS, [&](const Rgba_Image& image) {
    return world_revealed(image) && class_share(image, tile_rect(p.tile), Pixel_Class::FLAG) > 0.03;
  });
  ASSERT_FALSE(seen.empty()) << "bob's view shows no flag on alice's flag tile: " << bob->saved_path();
  EXPECT_TRUE(bob->log_has("type=Quorl")) << "bob was sent no quorl";
  EXPECT_NE(bob->log().find("owner=" + alice_id), std::string::npos) << "bob knows nothing alice owns";
  // Bob has planted nothing: what he sees is alice's.
  EXPECT_GT(class_share(seen, HINT_AREA, Pixel_Class::PANEL), 0.5) << bob->saved_path();

  const f64 before = unworldly_share(seen, near);
  const Screen_Rect flag = tile_rect(p.tile);
  bob->move(flag.x + TILE_PIXELS / 2, flag.y + TILE_PIXELS / 2);
  EXPECT_FALSE(bob->shoot_until("bob-hovers-the-flag", REPLY_SECONDS, [&](const Rgba_Image& image) {
                      return unworldly_share(image, near) > before + 0.01;
                    }).empty())
      << "no tooltip over alice's flag on bob's screen: " << bob->saved_path();
  EXPECT_LT(class_share(seen, MESSAGE_BAND, Pixel_Class::REFUSAL), 0.001) << bob->saved_path();

  ASSERT_TRUE(bob->click(flag.x + TILE_PIXELS / 2, flag.y + TILE_PIXELS / 2));
  bob->move(REST_X, REST_Y);
  EXPECT_TRUE(bob->wait_log("[Build] point build: Flag at tile=(" + std::to_string(p.tile.x) + ", " +
                                std::to_string(p.tile.y) + ")",
                            REPLY_SECONDS));
  EXPECT_TRUE(bob->wait_log("Screen message: That tile is taken.", MESSAGE_SECONDS))
      << "no refusal's screen message in bob's log";
  // The refusal in the HUD red: the cores of its letters carry the colour itself.
  EXPECT_FALSE(bob->shoot_until("refusal-message", MESSAGE_SECONDS, [&](const Rgba_Image& image) {
                      return class_share(image, MESSAGE_BAND, Pixel_Class::REFUSAL) > REFUSAL_SHARE;
                    }).empty())
      << "no red message in the middle of bob's screen: " << bob->saved_path();
  EXPECT_EQ(store_count("SELECT count(*) FROM blocks b JOIN users u ON u.id = b.owner_id WHERE u.username = 'bob'"), 0);
  EXPECT_EQ(store_count("SELECT count(*) FROM blocks b JOIN users u ON u.id = b.owner_id WHERE u.username = 'alice' "
                        "AND NOT b.deleted AND b.x = " +
                        std::to_string(p.tile.x) + " AND b.y = " + std::to_string(p.tile.y)),
            1);
}
