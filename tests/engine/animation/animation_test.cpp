// The animation registries: copies they keep, set resolution with its silent default and its
// once-only fallback lines, the fallback records, the frame checks' pixel rounding and their
// lines, and the first frame's proportions.
#include "engine/animation/animation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/renderer/sprite/sprite_fixture.h"

namespace animation_test {
namespace {

using sprite_testing::cell_of;
using sprite_testing::Sheet_Builder;
using sprite_testing::Sprite_World;
using sprite_testing::text_of;

class Animations : public Sprite_World {
 protected:
  void SetUp() override {
    Sprite_World::SetUp();
    // 64 × 64: "a" and "b" are 16 × 16 px, "tall" 16 × 32, "empty" has no width.
    add_texture("hero_texture", 64, 64);
    Sheet_Builder("hero", "hero_texture")
        .cell(cell_of("a", {0, 0}, {0.25f, 0.25f}))
        .cell(cell_of("b", {0.25f, 0}, {0.5f, 0.25f}))
        .cell(cell_of("tall", {0.5f, 0}, {0.75f, 0.5f}))
        .cell(cell_of("empty", {0.75f, 0}, {0.75f, 0.25f}))
        .registered();
  }
};

TEST_F(Animations, TheRegistriesKeepTheirOwnZeroTerminatedCopies) {
  // Held in strings that can be overwritten, which a literal would not allow.
  std::string name = "walk", sheet = "hero", frame = "a";
  Animation_Builder walk(name, sheet, {frame}, 12);
  set({"walk"}, walk.animation);
  // Changes the text in place after the record was stored. A registry that kept views of these
  // buffers would now read "xxxx" and "z".
  name = "xxxx";
  frame = "z";
  Animation* stored = get(animation_id{"walk"});
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(text_of(stored->name), "walk");
  EXPECT_EQ(text_of(stored->sprites[0]), "a");
  EXPECT_EQ(stored->frames_per_second, 12);
  // The count leaves out the closing zero, so the byte just past the text has to be there and be
  // 0.
  EXPECT_EQ(stored->name.data[stored->name.count], 0) << "the name doubles as a C string";
  EXPECT_EQ(std::strcmp(reinterpret_cast<const char*>(stored->sprites[0].data), "a"), 0);

  // Stored under the key given, replacing what was there.
  Animation_Builder run("run", "hero", {"b", "a"});
  set({"walk"}, run.animation);
  // The key and the name inside the record are independent: this lookup by "walk" finds a record
  // that calls itself "run".
  EXPECT_EQ(text_of(get(animation_id{"walk"})->name), "run");
  EXPECT_EQ(get(animation_id{"walk"})->sprites.count, 2);
  delete_animation({"walk"});
  EXPECT_EQ(get(animation_id{"walk"}), nullptr);

  register_set("hero", {{"idle", "walk"}});
  register_set("crowd", {});
  std::vector<std::string> ids = animation_set_ids();
  // Sorted before comparing, so the test doesn't depend on the order in which the registry lists
  // its ids.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"crowd", "hero"}));
  const AnimationSet* hero = get(animation_set_id{"hero"});
  ASSERT_NE(hero, nullptr);
  EXPECT_EQ(hero->entries[0].animation.data[hero->entries[0].animation.count], 0);
}

TEST_F(Animations, LookupsFollowTheTableWhateverBufferTheIdComesIn) {
  Animation_Builder("walk", "hero", {"a"}).registered();
  Animation_Builder("wade", "hero", {"b"}).registered();
  char id[] = "walk";
  const Animation* walk = get(animation_id{id});
  ASSERT_NE(walk, nullptr);
  // Address and length stay the same while the text changes. A lookup that recognised the last id
  // by its buffer would return the record for "walk" here; the text itself has to decide.
  std::memcpy(id, "wade", 4);  // the same buffer, another id
  const Animation* wade = get(animation_id{id});
  ASSERT_NE(wade, nullptr);
  EXPECT_EQ(text_of(wade->name), "wade");
  std::memcpy(id, "walk", 4);
  EXPECT_EQ(get(animation_id{id}), walk);
  delete_animation({"walk"});
  // A deleted record must not be found through an earlier successful lookup of the same id. From
  // here on the pointer in walk is stale and is not used again.
  EXPECT_EQ(get(animation_id{id}), nullptr);
  Animation_Builder again("walk", "hero", {"b", "a"});
  const Animation* replaced = again.registered();
  // Registering the id anew must be seen at once, although the last lookup of it found nothing.
  EXPECT_EQ(get(animation_id{id}), replaced);
  EXPECT_EQ(get_animation_or_default({id})->sprites.count, 2);
  // Emptying the registry has to forget earlier finds as well, both for the id just used and for
  // one not looked up lately.
  deinit_animations();
  EXPECT_EQ(get(animation_id{id}), nullptr);
  EXPECT_EQ(get(animation_id{"wade"}), nullptr);
}

TEST_F(Animations, ASetResolvesItsKeyElseItsDefaultElseTheMissingAnimation) {
  // None of the animations named here is registered: resolving a set only yields a name and
  // doesn't check that it exists.
  register_set("hero", {{"idle", "hero_idle"}, {"default", "hero_default"}});
  register_set("loner", {{"idle", "loner_idle"}});
  struct Case {
    const char* set;
    const char* key;
    const char* expected;
    const char* line;  // the one line logged, empty for none
  };
  // Falling back to the set's own default entry is normal and logs nothing, for an unknown key as
  // for an empty one. A line appears when there is no default to use or no such set at all, and it
  // names what was missing.
  const Case cases[] = {
      {"hero", "idle", "hero_idle", ""},
      {"hero", "walking", "hero_default", ""},
      {"hero", "", "hero_default", ""},
      {"loner", "walking", "__missing_animation",
       "Missing animation set key 'loner:walking'; using fallback '__missing_animation'."},
      {"ghost", "idle", "__missing_animation",
       "Missing animation set 'ghost'; using fallback '__missing_animation_set'."},
  };
  for (const Case& c : cases) {
    // The second attempt must give the same answer in silence, as a sprite may ask for the same
    // missing key over and over.
    for (int attempt = 0; attempt < 2; attempt++) {
      log_.clear();
      EXPECT_EQ(resolve_animation_set({c.set}, {c.key}).text, c.expected) << c.set << ":" << c.key;
      std::vector<std::string> lines = log_.texts();
      if (attempt == 0 && *c.line) {
        ASSERT_EQ(lines.size(), 1u) << c.set << ":" << c.key;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
      } else {
        EXPECT_TRUE(lines.empty()) << c.set << ":" << c.key << " attempt " << attempt;
      }
    }
  }
}

TEST_F(Animations, MissesPlayTheFallbacksWhichAreMadeOnFirstUse) {
  log_.clear();
  // The test has made no fallback itself, so this lookup has to create it.
  const Animation* fallback = get_animation_or_default({"ghost_walk"});
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(text_of(fallback->name), MISSING_ANIMATION);
  EXPECT_EQ(fallback->frames_per_second, 1);
  EXPECT_EQ(text_of(fallback->texture_sheet), fallback_texture_sheet_id_for_name("entities").text);
  ASSERT_EQ(fallback->sprites.count, 1);
  EXPECT_EQ(text_of(fallback->sprites[0]), MISSING_CELL);
  EXPECT_FLOAT_EQ(fallback->anchor.x, 0.5f);
  EXPECT_FLOAT_EQ(fallback->anchor.y, 1.0f);
  // The second miss returns the same record and adds no line, hence the count of one below.
  EXPECT_EQ(get_animation_or_default({"ghost_walk"}), fallback);
  EXPECT_EQ(lines_containing("Missing animation 'ghost_walk'; using fallback '__missing_animation'."), 1u);

  const AnimationSet* set = get_animation_set_or_default({"ghosts"});
  EXPECT_EQ(text_of(set->name), MISSING_ANIMATION_SET);
  ASSERT_EQ(set->entries.count, 1);
  EXPECT_EQ(text_of(set->entries[0].key), "default");
  EXPECT_EQ(text_of(set->entries[0].animation), MISSING_ANIMATION);
  // Asking for the fallbacks outright returns the records that the misses made, so pointers
  // already handed out stay good.
  EXPECT_EQ(init_fallback_animation_set(), set);
  EXPECT_EQ(init_fallback_animation(), fallback);
}

TEST_F(Animations, FrameSizesAreWholePixelsOfTheRegisteredPictures) {
  add_texture("odd_texture", 36, 36);
  Sheet_Builder("odd", "odd_texture")
      .cell(cell_of("middle", {0.125f, 0}, {0.375f, 0.5f}))
      .cell(cell_of("skewed", {0.125f, 0}, {0.4f, 0.5f}))
      .cell(cell_of("sliver", {0.5f, 0}, {0.51f, 0.5f}))
      .registered();
  Sheet_Builder("no_texture", "not_loaded").cell(cell_of("a", {0, 0}, {1, 1})).registered();
  struct Case {
    const char* sheet;
    const char* cell;
    Frame_Pixel_Size expected;
  };
  // Each edge is rounded to a pixel first and the size is the difference. In "skewed" the raw
  // width is 0.275 × 36 = 9.9, which would round to 10, but its edges land on 5 and 14 and give 9.
  // A size of zero, an unknown cell, an unknown sheet or a sheet without its texture all give the
  // empty result.
  const Case cases[] = {
      {"odd", "middle", {9, 18, true}},  // pixels 5 to 14: 4.5 and 13.5 both round up
      {"odd", "skewed", {9, 18, true}},  // 4.5 up to 5, 14.4 down to 14
      {"odd", "sliver", {}},             // 18.0 to 18.36 rounds to one edge
      {"hero", "tall", {16, 32, true}},
      {"hero", "empty", {}},
      {"hero", "gone", {}},
      {"unregistered", "a", {}},
      {"no_texture", "a", {}},
  };
  for (const Case& c : cases) {
    // An animation without frames is enough here, since the size depends on its sheet and on the
    // cell passed in.
    Animation_Builder probe("probe", c.sheet, {});
    const Frame_Pixel_Size size = animation_frame_pixel_dimensions(&probe.animation, {c.cell});
    EXPECT_EQ(size.width, c.expected.width) << c.sheet << "." << c.cell;
    EXPECT_EQ(size.height, c.expected.height) << c.sheet << "." << c.cell;
    EXPECT_EQ(size.ok, c.expected.ok) << c.sheet << "." << c.cell;
  }
  EXPECT_FALSE(animation_frame_pixel_dimensions(nullptr, {"a"}).ok);
}

TEST_F(Animations, EveryFrameMustHaveTheFirstFramesPixelSize) {
  struct Case {
    const char* name;
    std::vector<std::string_view> frames;
    const char* candidate;
    bool accepted;
    const char* line;
  };
  // The candidate is measured against the first frame, so if that one can't be resolved, even the
  // good cell "b" is refused: there is no size to match. An animation without frames has nothing
  // to match and takes any cell with a positive size.
  const Case cases[] = {
      {"any frame starts an empty animation", {}, "tall", true, ""},
      {"same size", {"a"}, "b", true, ""},
      {"taller", {"a"}, "tall", false, "Animation 'walk' frame 'tall' is 16x32 px; expected 16x16 px to match frame 'a'."},
      {"no size", {"a"}, "empty",  false,
       "Animation 'walk' cannot resolve a positive pixel size for frame 'empty' in texture sheet 'hero'."},
      {"first frame gone", {"gone", "a"}, "b", false,
       "Animation 'walk' cannot resolve its first frame 'gone' in texture sheet 'hero'."},
  };
  for (const Case& c : cases) {
    Animation_Builder walk("walk", "hero", c.frames);
    // Logging must not change the verdict. With it off, a refusal is just as firm but silent.
    for (bool log : {true, false}) {
      log_.clear();
      EXPECT_EQ(animation_accepts_frame(&walk.animation, {c.candidate}, log), c.accepted) << c.name;
      std::vector<std::string> lines = log_.texts();
      if (log && *c.line) {
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("[Error] [Renderer]"), std::string::npos) << lines[0];
      } else {
        EXPECT_TRUE(lines.empty()) << c.name << (log ? "" : " without logging");
      }
    }
  }
  EXPECT_FALSE(animation_accepts_frame(nullptr, {"a"}, true));

  Animation_Builder good("good", "hero", {"a", "b", "a"});
  Animation_Builder bad("bad", "hero", {"a", "b", "tall"});
  // Without frames there is nothing to check, so the unregistered sheet doesn't matter. Only a
  // null animation is refused outright.
  Animation_Builder none("none", "unregistered", {});
  EXPECT_TRUE(validate_animation_frames(&good.animation, false));
  EXPECT_FALSE(validate_animation_frames(&bad.animation, false));
  EXPECT_TRUE(validate_animation_frames(&none.animation, false));
  EXPECT_FALSE(validate_animation_frames(nullptr, false));
}

TEST_F(Animations, TheAspectRatioIsTheFirstFrames) {
  Animation_Builder("standing", "hero", {"tall", "a"}).registered();
  Animation_Builder("blank", "hero", {}).registered();
  const Aspect_Ratio standing = get_animation_aspect_ratio({"standing"});
  // Width over height: 16 / 32 = 0.5. The second frame is square and would give 1, so this also
  // shows which frame is measured.
  EXPECT_FLOAT_EQ(standing.ratio, 0.5f);
  EXPECT_TRUE(standing.ok);
  const Aspect_Ratio blank = get_animation_aspect_ratio({"blank"});
  // Without a frame the ratio is still a usable 1, and only ok tells it from a picture that is
  // really square, like the one below.
  EXPECT_FLOAT_EQ(blank.ratio, 1.0f);
  EXPECT_FALSE(blank.ok);
  // Unknown: the fallback's one frame, the whole 1 × 1 fallback picture.
  const Aspect_Ratio unknown = get_animation_aspect_ratio({"ghost"});
  EXPECT_FLOAT_EQ(unknown.ratio, 1.0f);
  EXPECT_TRUE(unknown.ok);
}

TEST_F(Animations, LastingIdsOutliveTheRecordsThatNamedThem) {
  register_set("hero", {{"idle", "hero_idle"}});
  // The copy is taken while the set record still exists. The id from the resolve points into that
  // record and would dangle after the next line.
  const animation_id kept = lasting_animation_id(resolve_animation_set({"hero"}, {"idle"}));
  register_set("hero", {{"idle", "other"}});  // frees the record the first id was read from
  deinit_animations();
  EXPECT_EQ(kept.text, "hero_idle");
  // Compares addresses, not text: asking again for the same text returns the stored copy instead
  // of making another, even after the registries were emptied.
  EXPECT_EQ(lasting_animation_id({"hero_idle"}).text.data(), kept.text.data()) << "one copy per text";
}

}  // namespace
}  // namespace animation_test
