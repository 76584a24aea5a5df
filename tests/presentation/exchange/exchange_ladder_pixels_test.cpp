// The order ladder drawn for real with the client's font and read back: the ask rows' text is in
// the ask colour above the grey spread line, the bid rows' in the bid colour below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/ui/ui_pixels_fixture.h"
#include "engine/ui/ui_widgets.h"
#include "presentation/exchange/exchange_ladder.h"
#include "targets/client/stores/exchange_order_store.h"

namespace exchange_ladder_pixels {
namespace {

constexpr s32 WIDTH = UI_Pixels_Fixture::WIDTH;

struct Rgb {
  s32 r, g, b;
};
Rgb at(const std::vector<u8>& frame, s32 x, s32 y) {
  const u8* p = &frame[size_t(y * WIDTH + x) * 4];
  return {p[2], p[1], p[0]};
}
// The frame is stored sRGB-encoded; the colours are linear.
s32 encoded(f32 linear) {
  const f32 v = linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1 / 2.4f) - 0.055f;
  return s32(std::lround(v * 255));
}
// Glyph cores only: anti-aliased edges blend into the clear colour.
bool near(Rgb c, vec4 colour) {
  return std::abs(c.r - encoded(colour.x)) <= 4 && std::abs(c.g - encoded(colour.y)) <= 4 &&
         std::abs(c.b - encoded(colour.z)) <= 4;
}

constexpr vec4 ASK{0.92f, 0.38f, 0.38f, 1};
constexpr vec4 BID{0.42f, 0.80f, 0.48f, 1};
constexpr vec4 GREY{0.7f, 0.7f, 0.7f, 1};

// The rows of one colour: how many pixels, and the lowest and highest row they are on.
struct Ink {
  s32 pixels = 0, top = 1 << 30, bottom = -1;
};
Ink ink_of(const std::vector<u8>& frame, s32 height, vec4 colour) {
  Ink ink;
  for (s32 y = 0; y < height; y++)
    for (s32 x = 0; x < WIDTH; x++) {
      if (!near(at(frame, x, y), colour)) continue;
      ink.pixels++;
      ink.top = std::min(ink.top, y);
      ink.bottom = std::max(ink.bottom, y);
    }
  return ink;
}

struct Exchange_Ladder_Pixels : UI_Pixels_Fixture {};

TEST_F(Exchange_Ladder_Pixels, LadderShowsAsksAboveTheGreySpreadLineAndBidsBelow) {
  Exchange exchange{};
  exchange.view_item = &type_info_Berry;
  const s64 asks[][2] = {{14, 1}, {11, 2}, {11, 5}};
  const s64 bids[][2] = {{8, 3}, {6, 40}};
  u64 id = 1;
  for (const auto& [price, volume] : asks) {
    AskOrder order{};
    order.id = id++;
    order.order.item_type = &type_info_Berry;
    order.order.price = price;
    order.order.volume = volume;
    ASSERT_NE(add_ask(&exchange, order), nullptr);
  }
  for (const auto& [price, volume] : bids) {
    BidOrder order{};
    order.id = id++;
    order.order.item_type = &type_info_Berry;
    order.order.price = price;
    order.order.volume = volume;
    ASSERT_NE(add_bid(&exchange, order), nullptr);
  }
  ui_new_frame();
  ui_style_layout = UILayout::TTB;
  ui_begin("ladder-pixels", {10, 10});
  exchange_ui_ladder(&exchange, "ladder", 0);
  ui_end();
  ui_end_frame();
  clear_exchange_orders(&exchange);

  begin_frame();
  render_ui_roots();
  s32 width = 0, height = 0;
  const std::vector<u8> pixels = capture_frame(&width, &height);
  ASSERT_EQ(width, WIDTH);

  const Ink ask = ink_of(pixels, height, ASK), line = ink_of(pixels, height, GREY), bid = ink_of(pixels, height, BID);
  // Two ask rows and two bid rows of a dozen characters, a spread line of some thirty.
  EXPECT_GT(ask.pixels, 40);
  EXPECT_GT(line.pixels, 40);
  EXPECT_GT(bid.pixels, 40);
  EXPECT_LT(ask.bottom, line.top) << "every ask row is above the spread line";
  EXPECT_LT(line.bottom, bid.top) << "every bid row is below it";
}

}  // namespace
}  // namespace exchange_ladder_pixels
