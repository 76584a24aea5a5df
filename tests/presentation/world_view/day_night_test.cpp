// Day and night on the client: the render phase from the client's clock, the flat tint's weight,
// the date and time texts, and the clock's debug panel, whose Apply button reaches a stand-in
// server as the debug call.
#include "presentation/world_view/day_night.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/memory.h"
#include "engine/renderer/radiance/radiance_cascades.h"
#include "engine/renderer/render_target_stand_in.h"
#include "game/domain/world_clock.h"
#include "game/world/world_ports.h"
#include "generated/rpc_client_send.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "presentation/music_player/music_player.h"
#include "presentation/world_view/world_view_installation.h"
#include "support/headless_imgui.h"
#include "targets/client/calls/call_results.h"
#include "targets/client/client_time.h"
#include "targets/client/network/fake_game_server.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

namespace day_night_test {

constexpr f64 DAY = 86400;
constexpr f64 HOUR = 3600;

// The client's clock and frame time as a test found them, put back afterwards.
class Clock_State {
 public:
  Clock_State() {
    client_world_clock = ClientWorldClock{};
    client_time = 0;
  }
  ~Clock_State() {
    client_world_clock = saved_clock_;
    client_time = saved_time_;
    reset_temporary_storage();
  }

 private:
  ClientWorldClock saved_clock_ = client_world_clock;
  f64 saved_time_ = client_time;
};

TEST(DayNightTexts, TimeAndDateFollowTheCalendar) {
  Clock_State state;
  struct Case {
    const char* name;
    f64 seconds;
    const char* time;
    const char* date;
  };
  const Case cases[] = {
      {"the start of the world", WORLD_CLOCK_DEFAULT_SECONDS, "06:00", "Y1 M1 D1"},
      {"zero", 0, "00:00", "Y1 M1 D1"},
      {"a minute before zero", -60, "23:59", "Y1 M1 D1"},
      {"the last second of a day", DAY - 0.5, "23:59", "Y1 M1 D1"},
      {"the last day of the first month", DAY * 27 + 9 * HOUR + 5 * 60, "09:05", "Y1 M1 D28"},
      {"the second month", DAY * 28, "00:00", "Y1 M2 D1"},
      {"the second year", DAY * 336, "00:00", "Y2 M1 D1"},
      {"deep into year three", DAY * (336 * 2 + 28 * 11 + 27) + 23 * HOUR + 59 * 60 + 59, "23:59", "Y3 M12 D28"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(world_clock_format_time(c.seconds), c.time);
    EXPECT_EQ(world_clock_format_date(c.seconds), c.date);
    EXPECT_EQ(world_clock_format_date_time(c.seconds), std::string(c.date) + " \u00b7 " + c.time);
  }
}

TEST(DayNightPhase, RenderedTimeComesFromTheSnapshotOrThePreview) {
  Clock_State state;
  client_time = 500;
  EXPECT_FLOAT_EQ(world_clock_render_phase(), 0.25f) << "before any snapshot: 06:00";

  // A snapshot at 12:00 of day 3, taken at frame time 500.
  client_world_clock_apply_snapshot(client_world_clock, DAY * 2 + 12 * HOUR, 0.0, 500);
  client_time = 530;
  EXPECT_FLOAT_EQ(world_clock_render_phase(), 0.5f) << "rate 0 stands still";
  client_world_clock_apply_snapshot(client_world_clock, DAY * 2 + 12 * HOUR, 10.0, 500);
  client_time = 503;
  EXPECT_FLOAT_EQ(world_clock_render_phase(), f32((12 * HOUR + 1800) / DAY)) << "rate 10: 600 game s per s";

  client_world_clock.preview_enabled = true;
  client_world_clock.preview_day_seconds = 18 * HOUR;
  EXPECT_FLOAT_EQ(world_clock_render_phase(), 0.75f) << "the preview replaces the time of day";
  client_world_clock.preview_day_seconds = 12 * HOUR;
  client_time = 900;
  EXPECT_FLOAT_EQ(world_clock_render_phase(), 0.5f) << "whatever the server's time of day";
  client_world_clock.preview_enabled = false;
  EXPECT_NE(world_clock_render_phase(), 0.5f);

  // The shell reads the phase through its slot; the installation fills it with this one.
  World_View_Installation installation;
  installation.install();
  ASSERT_NE(client_hooks.world_clock_render_phase, nullptr);
  client_world_clock.preview_enabled = true;
  EXPECT_FLOAT_EQ(client_hooks.world_clock_render_phase(), 0.5f);
}

// Kinds 1 and 3 take the flat tint only while the cascades are not ready; every other kind never.
TEST(DayNightMix, FlatTintOnlyForWorldKindsWithoutCascades) {
  const Rc_Settings saved_settings = rc_settings;
  const Rc_Targets saved_targets = rc_targets;
  rc_settings = Rc_Settings{};
  rc_targets = Rc_Targets{};
  const f32 without_cascades[] = {0, 1, 0, 1, 0, 0, 0, 0};
  for (u8 kind = 0; kind < 8; kind++) EXPECT_EQ(world_clock_render_mix(kind), without_cascades[kind]) << int(kind);

  RenderTarget scene = stand_in_render_target(64, 64);
  RenderTarget fields[RC_FIELD_LEVELS];
  RenderTarget cascades[RC_CASCADE_TARGETS];
  rc_targets.scene = &scene;
  for (s32 i = 0; i < RC_FIELD_LEVELS; i++) rc_targets.fields[i] = &(fields[i] = stand_in_render_target(32, 32));
  for (s32 j = 0; j < RC_CASCADE_TARGETS; j++) rc_targets.cascades[j] = &(cascades[j] = stand_in_render_target(32, 32));
  ASSERT_TRUE(rc_targets_ready());
  for (u8 kind = 0; kind < 8; kind++) EXPECT_EQ(world_clock_render_mix(kind), 0.0f) << int(kind);
  rc_settings = saved_settings;
  rc_targets = saved_targets;
}

// The panel over the real client session, logged in to a stand-in server that keeps every
// message it receives.
class World_Clock_Panel : public client_network_testing::Client_Session_Test {
 protected:
  void SetUp() override {
    Client_Session_Test::SetUp();
    if (HasFatalFailure()) return;
    context_ = create_headless_imgui_context(ImVec2(1280, 720));
    ImGui::GetIO().KeyMap[ImGuiKey_Enter] = ENTER_KEY;
    server_ = &add_server();
    ASSERT_TRUE(start_client({server_->address()}));
    ASSERT_TRUE(log_in(*server_));
    server_->take_messages();
  }
  void TearDown() override {
    if (context_) ImGui::DestroyContext(context_);
    Client_Session_Test::TearDown();
  }

  // One frame of the panel in its own window; the text it showed.
  std::string frame() { return panel_.frame(); }
  bool click(const char* label) { return panel_.click(label); }
  // Types a value into the slider `label` as a control-click opens it for text, then Enter.
  bool type_into_slider(const char* label, const char* value) {
    ImGuiIO& io = ImGui::GetIO();
    io.KeyCtrl = true;
    const bool clicked = click(label);
    io.KeyCtrl = false;
    if (!clicked) return false;
    for (const char* c = value; *c; c++) io.AddInputCharacter(static_cast<unsigned char>(*c));
    frame();
    io.KeysDown[ENTER_KEY] = true;
    frame();
    io.KeysDown[ENTER_KEY] = false;
    frame();
    return true;
  }
  // The RPC messages the server received, waited for until there are `count`.
  std::vector<std::string> sent_calls(size_t count) {
    const auto rpcs = [&] {
      std::vector<std::string> out;
      for (const std::string& m : server_->messages())
        if (!m.empty() && u8(m[0]) == u8(PACKET_TYPE::RPC)) out.push_back(m);
      return out;
    };
    pump_until([&] { return rpcs().size() >= count; });
    pump_for(20);
    std::vector<std::string> out = rpcs();
    server_->take_messages();
    return out;
  }
  static std::string debug_call(f64 day_seconds, f64 rate) {
    return client_network_testing::bytes_of(pack_rpc_debug_set_world_clock(day_seconds, rate));
  }

  static constexpr int ENTER_KEY = 13;
  Clock_State clock_state_;
  ImGuiContext* context_ = nullptr;
  Headless_Panel_Window panel_{"Day/Night", ImVec2(700, 500), world_clock_debug_panel};
  client_network_testing::Fake_Game_Server* server_ = nullptr;
};

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST_F(World_Clock_Panel, ShowsTheServerClockAndWaitsForItsFirstSnapshot) {
  client_time = 40;
  std::string text = frame();
  for (const char* line : {"Server day: 1 (Year 1 Month 1 Week 1)", "Server date: Y1 M1 D1", "Server time: 06:00",
                           "Server rate: 1x", "Waiting for server clock snapshot.", "Local preview",
                           "Rendered time: 06:00", "Selected rate: 1x", "Apply server time",
                           "Use current server values"}) {
    EXPECT_TRUE(contains(text, line)) << line << " in " << text;
  }

  // Day 45 at 13:30 at rate 2, received at frame time 40; ten seconds later 20 game minutes on.
  client_world_clock_apply_snapshot(client_world_clock, DAY * 44 + 13.5 * HOUR, 2.0, 40);
  client_time = 50;
  client_world_clock.preview_enabled = true;
  client_world_clock.preview_day_seconds = 21 * HOUR + 15 * 60;
  text = frame();
  for (const char* line : {"Server day: 45 (Year 1 Month 2 Week 3)", "Server date: Y1 M2 D17", "Server time: 13:50",
                           "Server rate: 2x", "Rendered time: 21:15"}) {
    EXPECT_TRUE(contains(text, line)) << line << " in " << text;
  }
  EXPECT_FALSE(contains(text, "Waiting for server clock snapshot.")) << text;
  EXPECT_TRUE(sent_calls(0).empty()) << "showing the panel sends nothing";
}

// The preview, set with the panel's own controls, changes only what this client draws.
TEST_F(World_Clock_Panel, LocalPreviewHourSetsTheRenderedTimeOfDay) {
  client_world_clock_apply_snapshot(client_world_clock, DAY * 8 + 3 * HOUR, 1.0, client_time);
  ASSERT_TRUE(click("Local preview"));
  EXPECT_TRUE(client_world_clock.preview_enabled);
  ASSERT_TRUE(type_into_slider("Preview hour", "12"));
  EXPECT_EQ(client_world_clock.preview_day_seconds, 12 * HOUR);
  EXPECT_FLOAT_EQ(world_clock_render_phase(), 0.5f);
  EXPECT_EQ(client_world_clock_render_elapsed(client_world_clock, client_time), DAY * 8 + 12 * HOUR)
      << "the day stays the server's";
  const std::string text = frame();
  EXPECT_TRUE(contains(text, "Rendered time: 12:00")) << text;
  EXPECT_TRUE(contains(text, "Server time: 03:00")) << text;
  EXPECT_TRUE(sent_calls(0).empty()) << "the preview is not sent";

  ASSERT_TRUE(click("Local preview"));
  EXPECT_FALSE(client_world_clock.preview_enabled);
  EXPECT_FLOAT_EQ(world_clock_render_phase(), 0.125f);
}

// The rate buttons and "Use current server values" only fill the controls; "Apply server time"
// sends them as the debug call, and the client's own clock stays until the server answers.
TEST_F(World_Clock_Panel, ApplySendsTheSelectedServerTime) {
  ASSERT_TRUE(type_into_slider("Server hour", "7.5"));
  EXPECT_EQ(client_world_clock.debug_day_seconds, 7.5 * HOUR);
  ASSERT_TRUE(click("10x"));
  EXPECT_EQ(client_world_clock.debug_rate_multiplier, 10);
  EXPECT_TRUE(contains(frame(), "Selected rate: 10x"));
  EXPECT_TRUE(sent_calls(0).empty()) << "a rate button sends nothing";
  ASSERT_TRUE(click("Apply server time"));
  EXPECT_EQ(sent_calls(1), std::vector<std::string>{debug_call(7.5 * HOUR, 10)});
  EXPECT_FALSE(client_world_clock.has_snapshot);
  EXPECT_EQ(client_world_clock.authoritative.rate_multiplier, 1.0);

  ASSERT_TRUE(click("Paused"));
  EXPECT_EQ(client_world_clock.debug_rate_multiplier, 0);
  ASSERT_TRUE(click("Normal"));
  EXPECT_EQ(client_world_clock.debug_rate_multiplier, 1);

  // Day 3 at 05:00 at rate 4, two seconds old: 05:08 of the server's day.
  client_world_clock_apply_snapshot(client_world_clock, DAY * 2 + 5 * HOUR, 4.0, client_time);
  client_time += 2;
  ASSERT_TRUE(click("Use current server values"));
  EXPECT_EQ(client_world_clock.debug_day_seconds, 5 * HOUR + 480);
  EXPECT_EQ(client_world_clock.debug_rate_multiplier, 4);
  EXPECT_TRUE(sent_calls(0).empty());
  ASSERT_TRUE(click("Apply server time"));
  EXPECT_EQ(sent_calls(1), std::vector<std::string>{debug_call(5 * HOUR + 480, 4)});
}

}  // namespace day_night_test
