// The login panel drawn for real with the client's font and read back: the password field shows
// a row of bullets, never the characters typed, while the user-name field shows the same text.
#include <gtest/gtest.h>

#include <vector>

#include "engine/format.h"
#include "engine/ui/ui_pixels_fixture.h"
#include "engine/graphics/encode/encode_common.h"
#include "engine/input/input_events.h"
#include "engine/renderer/gpu_text/gpu_text_fixture.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/ui/ui_draw.h"
#include "engine/ui/ui_layout.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_ports.h"
#include "engine/ui/ui_text_input.h"
#include "presentation/screens/main_menu.h"

namespace {

// at() uses WIDTH as the row stride of a captured frame, so the test asserts the captured width
// before it reads a pixel.
constexpr s32 WIDTH = UI_Pixels_Fixture::WIDTH, HEIGHT = UI_Pixels_Fixture::HEIGHT;

// The lambdas put into the port by SetUp() capture nothing, so the pointer state they return lives
// at namespace scope. (-100, -100) lies outside the frame, over no node.
vec2 mouse{-100, -100};
bool left_held = false;

struct Rgb {
  s32 r, g, b;
};
// A pixel is four bytes with blue first, so red comes from p[2]; the fourth byte is ignored. x and
// y must lie inside the frame.
Rgb at(const std::vector<u8>& frame, s32 x, s32 y) {
  const u8* p = &frame[size_t(y * WIDTH + x) * 4];
  return {p[2], p[1], p[0]};
}
// The skins are 40 in each channel, far under the threshold, so they never count as text; neither
// does a glyph's edge pixel blended down to 200 or less.
bool is_text(Rgb c) { return c.r > 200 && c.g > 200 && c.b > 200; }

// What a field's inner area shows: text pixels in all, those in the top third of the line (where
// letters such as h and t reach and a bullet never does), and the runs of columns holding text.
struct Field_Ink {
  s32 pixels = 0, top_third = 0, runs = 0;
};
Field_Ink ink_of(const std::vector<u8>& frame, const Rect* input) {
  const f32 inset = input->margin + input->nine_patch_edge_size + input->padding;
  const s32 x0 = s32(input->pos.x + inset), x1 = s32(input->pos.x + input->size.x - inset);
  const s32 y0 = s32(input->pos.y + inset), y1 = s32(input->pos.y + input->size.y - inset);
  // With y0 = 100 and y1 = 130 the limit is 110, so rows 100 to 109 count as the top third.
  const s32 top = y0 + (y1 - y0) / 3;
  Field_Ink ink;
  bool in_run = false;
  // Columns are the outer loop so that the gaps between glyphs show: columns with ink, ink, none,
  // ink make two runs.
  for (s32 x = x0; x < x1; x++) {
    bool column = false;
    for (s32 y = y0; y < y1; y++) {
      if (!is_text(at(frame, x, y))) continue;
      column = true;
      ink.pixels++;
      if (y < top) ink.top_third++;
    }
    if (column && !in_run) ink.runs++;
    in_run = column;
  }
  return ink;
}

struct Login_Panel_Pixels : UI_Pixels_Fixture {
  void SetUp() override {
    UI_Pixels_Fixture::SetUp();
    // A fatal failure in the base SetUp() only returns from that function, so it has to be checked
    // before going on.
    if (HasFatalFailure()) return;
    mouse = {-100, -100};
    left_held = false;
    ui_world_port().mouse = [] { return mouse; };
    ui_world_port().mouse_left_held = [] { return left_held; };
    ui_frame_delta_seconds = 0;
    // The panels' skins in one dark grey, so only the texts are white.
    for (std::string_view sheet : {"panel-border-000", "panel-transparent-center-000", "panel-000"})
      register_flat_skin(sheet);
  }

  void register_flat_skin(std::string_view sheet_name) {
    // Every byte starts at 40, alpha included; the loop below then makes each texel opaque by
    // setting its fourth byte.
    std::vector<u8> texels(8 * 8 * 4, 40);
    for (size_t i = 3; i < texels.size(); i += 4) texels[i] = 255;
    Texture t;
    t.name = tprint("flat_%", sheet_name);
    t.width = t.height = 8;
    t.channels = 4;
    ASSERT_TRUE(dx_upload_texture(8, 8, texels.data(), &t));
    ASSERT_NE(register_texture(t), nullptr);
    names_.push_back(t.name);
    TextureCell cell;
    cell.name = string_view_of("0");
    TextureSheet sheet;
    sheet.name = string_view_of(sheet_name);
    sheet.texture = string_view_of(names_.back());
    sheet.cells = array_view(&cell, 1);
    ASSERT_NE(register_texture_sheet(sheet), nullptr);
  }

  // The events are cleared after the frame, or the next one would see the same press and
  // characters again.
  void panel_frame() {
    ui_new_frame();
    mainmenu_login_ui(false);
    ui_end_frame();
    input_events.clear();
  }
  // A node's key is its id, a dash and its parent's key, so the id is compared once the panel
  // above the child is known. Null when the panel has not been declared.
  Rect* input(std::string_view id) {
    for (Rect* root : ui_roots)
      if (root->key == "mainmenu-login")
        for (Rect* panel = root->first; panel; panel = panel->next)
          for (Rect* child = panel->first; child; child = child->next)
            if (child->key == std::string(id) + "-" + panel->key) return child;
    return nullptr;
  }
  // Takes two frames: the press focuses the field, then the release and the characters arrive
  // together. The click point comes from the field's last frame, so a panel_frame() must have run
  // before.
  void type_into(std::string_view id, std::string_view text) {
    Rect* field = input(id);
    ASSERT_NE(field, nullptr) << id;
    mouse = field->last_frame_pos + field->last_frame_size * 0.5f;
    left_held = true;
    InputEvent event;
    event.kind = INPUT_EVENT_KIND::BUTTON_DOWN;
    input_events.push_back(event);
    panel_frame();
    left_held = false;
    event.kind = INPUT_EVENT_KIND::BUTTON_UP;
    input_events.push_back(event);
    for (char c : text) {
      InputEvent typed;
      typed.kind = INPUT_EVENT_KIND::TEXT;
      // Each byte becomes one codepoint, which holds for ASCII text; the cast keeps a signed char
      // from turning negative.
      typed.codepoint = u8(c);
      input_events.push_back(typed);
    }
    panel_frame();
  }

  std::vector<std::string> names_;
};

TEST_F(Login_Panel_Pixels, ThePasswordShowsAsBulletsWhereTheUserNameShowsItsLetters) {
  // Without a bullet glyph the dots counted below would prove nothing, so this is checked first.
  ASSERT_NE(gpu_text_glyph_of(U'\u2022'), 0u) << "the font draws the bullet";
  panel_frame();
  type_into("mainmenu-login-username", "hunter2");
  type_into("mainmenu-login-password", "hunter2");
  // No caret: it would stand a full line high beside the bullets.
  ui_text_input_drop_focus();
  mouse = {-100, -100};
  panel_frame();

  begin_frame();
  render_ui_roots();
  s32 width = 0, height = 0;
  const std::vector<u8> pixels = capture_frame(&width, &height);
  ASSERT_EQ(width, WIDTH);

  const Field_Ink name = ink_of(pixels, input("mainmenu-login-username"));
  const Field_Ink password = ink_of(pixels, input("mainmenu-login-password"));
  // The control for the password check: the same text under the same measure does give ink in the
  // top third, so a zero there means something.
  EXPECT_GT(name.top_third, 0) << "the user name's h and t reach up";
  EXPECT_GT(password.pixels, 7 * 4) << "something is drawn for each character";
  EXPECT_EQ(password.top_third, 0) << "no letter reaches up in the password field";
  // "hunter2" has seven characters, and the gaps between the bullets keep their columns apart as
  // seven runs.
  EXPECT_EQ(password.runs, 7) << "one dot per character";
}

}  // namespace
