// The developer audio panel's text as Dear ImGui's capture of a frame gives it, over the music
// on SDL's disk driver.
#include <gtest/gtest.h>

#include <string>

#include "engine/audio/audio.h"
#include "engine/audio/audio_result_print.h"
#include "imgui.h"
#include "imgui_internal.h"
#include "support/audio_content/audio_content.h"
#include "support/game_root_fixture.h"
#include "support/headless_imgui.h"

namespace audio_debug_panel_test {

// Reads the audio panel as text: Dear ImGui's logging captures the labels drawn in one frame, and
// the tests search them or count how often they occur. The tests move the global audio_state
// through its stages (no system, system only, banks loaded, playing, stopped) and capture the
// panel again after each change. SetUp selects SDL's disk driver and creates the context before
// any of that; TearDown shuts the audio down before it resets the state.
class Audio_Debug_Panel_Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the preferences folder inside the temporary root, away from the user's own.
    setenv("XDG_DATA_HOME", root.path("xdg").c_str(), 1);
    // The driver is chosen when the audio starts, so these variables have to be set before a test
    // calls audio_init.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", root.path("mix.raw").c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "20", 1);
    audio_state = Audio_State{};
    context = create_headless_imgui_context(ImVec2(1600, 900));
  }
  void TearDown() override {
    // The shutdown works from the handles in audio_state, so clearing the state first would lose
    // them.
    audio_shutdown();
    audio_state = Audio_State{};
    ImGui::DestroyContext(context);
    // The environment belongs to the whole process, so a driver left set would carry over to later
    // tests.
    unsetenv("SDL_AUDIODRIVER");
  }

  std::string panel_text() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1500, 600));
    ImGui::Begin("Audio");
    ImGui::LogToBuffer();
    audio_debug_panel();
    // Copied before LogFinish, which empties the log buffer.
    std::string text = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
    ImGui::End();
    ImGui::EndFrame();
    return text;
  }

  Temporary_Game_Root root;
  ImGuiContext* context = nullptr;
};

// Counts matches without overlap and with case, also inside longer words: "Pause" is found in
// "Paused" too. The needle must not be empty, or the search position would never advance.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) count++;
  return count;
}

// Without a system the panel says so and nothing else; with the music loaded it lists both
// instances with their state (paused at first, then playing), timeline, controls; stopped ones
// only under the filter, and the filter's own line when no row is left.
TEST_F(Audio_Debug_Panel_Test, ListsTheInstancesWithTheirStates) {
  // Captured before audio_init, while audio_state holds no system.
  std::string text = panel_text();
  EXPECT_NE(text.find("FMOD Studio is not initialized."), std::string::npos) << text;
  EXPECT_EQ(text.find("Channels"), std::string::npos) << text;

  ASSERT_TRUE(write_music_content(root.root()));
  // The system has to exist before the banks can load, and the update follows so that the panel
  // reads settled states.
  ASSERT_TRUE(audio_init());
  ASSERT_TRUE(audio_load_content());
  ASSERT_TRUE(audio_update());
  text = panel_text();
  EXPECT_NE(text.find("Channels: "), std::string::npos) << text;
  EXPECT_NE(text.find("Live Update: disabled"), std::string::npos) << text;
  EXPECT_NE(text.find("Show stopped instances"), std::string::npos) << text;
  for (const char* column : {"Event", "State", "Timeline", "Volume", "Pitch", "Virtual", "Controls"}) {
    EXPECT_NE(text.find(column), std::string::npos) << column << " in " << text;
  }
  EXPECT_EQ(occurrences(text, "event:/Music/Test Timeline"), 1u) << text;
  EXPECT_EQ(occurrences(text, "event:/Music/Test Action"), 1u) << text;
  EXPECT_EQ(occurrences(text, "Paused"), 2u) << text;
  EXPECT_EQ(occurrences(text, "Resume"), 2u) << text;
  EXPECT_EQ(occurrences(text, "0:00 / 0:01"), 2u) << text;
  EXPECT_EQ(occurrences(text, "1.00"), 4u) << "volume and pitch of each: " << text;
  EXPECT_EQ(occurrences(text, "Fade stop"), 2u) << text;
  EXPECT_EQ(occurrences(text, "Stop now"), 2u) << text;

  ASSERT_TRUE(audio_set_music_paused(false));
  text = panel_text();
  EXPECT_EQ(occurrences(text, "Playing"), 2u) << text;
  EXPECT_EQ(occurrences(text, "Pause"), 2u) << "the buttons, and no paused state: " << text;

  // Stops the instance in the layer below the client's audio code. IMMEDIATE leaves no fade-out,
  // so the next capture shows the change without an audio_update in between.
  ASSERT_EQ(studio_event_instance_stop(audio_state.action_instance, Studio_Stop_Mode::IMMEDIATE), Audio_Result::FMOD_OK);
  text = panel_text();
  EXPECT_EQ(occurrences(text, "event:/Music/Test Action"), 0u) << text;
  EXPECT_EQ(occurrences(text, "event:/Music/Test Timeline"), 1u) << text;
  audio_state.show_stopped_instances = true;
  text = panel_text();
  EXPECT_EQ(occurrences(text, "event:/Music/Test Action"), 1u) << text;
  // The filter's own label has "stopped" in lower case and does not add to this count.
  EXPECT_EQ(occurrences(text, "Stopped"), 1u) << text;
  // The "State" column differs in its last letter, so only the button matches.
  EXPECT_EQ(occurrences(text, "Start"), 1u) << text;

  audio_state.show_stopped_instances = false;
  // With the other instance already stopped and the filter off again, this leaves the table
  // without a row.
  ASSERT_EQ(studio_event_instance_stop(audio_state.timeline_instance, Studio_Stop_Mode::IMMEDIATE),
            Audio_Result::FMOD_OK);
  text = panel_text();
  EXPECT_NE(text.find("No event instances match the current filter."), std::string::npos) << text;
  // The prefix common to both event paths, so one search covers both rows.
  EXPECT_EQ(occurrences(text, "event:/Music"), 0u) << text;
}

// Without banks the panel says there are none instead of drawing the table.
TEST_F(Audio_Debug_Panel_Test, WithoutBanksThereIsNoTable) {
  // Starts the system but loads no content, the stage between the two that the test above covers.
  ASSERT_TRUE(audio_init());
  const std::string text = panel_text();
  EXPECT_NE(text.find("No loaded FMOD banks."), std::string::npos) << text;
  // "Controls" is one of the table's column headings, so its absence shows that the table was not
  // drawn.
  EXPECT_EQ(text.find("Controls"), std::string::npos) << text;
}

}  // namespace audio_debug_panel_test
