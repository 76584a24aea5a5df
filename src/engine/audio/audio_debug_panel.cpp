// The developer audio window's contents: channels, the loaded banks and one table row per live
// event instance with its state, timeline, volume, pitch and controls.
#include <imgui.h>

#include <cfloat>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/audio/audio.h"
#include "engine/format.h"

namespace {

constexpr s32 EVENT_PATH_BUFFER_BYTES = 512;

const char* state_name(Studio_Playback_State state) {
  switch (state) {
    case Studio_Playback_State::PLAYING: return "Playing";
    case Studio_Playback_State::SUSTAINING: return "Sustaining";
    case Studio_Playback_State::STOPPED: return "Stopped";
    case Studio_Playback_State::STARTING: return "Starting";
    case Studio_Playback_State::STOPPING: return "Stopping";
  }
  return "Unknown";
}

// "m:ss".
std::string minutes_seconds(s32 milliseconds) {
  const s32 seconds = milliseconds / 1000;
  // 125000 ms gives 125 s and so "2:05": the middle argument adds the zero that keeps the seconds
  // two digits wide. Minutes are not split into hours, so an hour reads "60:00".
  return tprint("%:%%", seconds / 60, seconds % 60 < 10 ? "0" : "", seconds % 60);
}

// For reads, which run again on every frame the panel is drawn: a failure is not logged but shows
// as "-", "Unknown" or a missing row.
bool ok(Audio_Result result) { return result == Audio_Result::FMOD_OK; }

// A panel control's call: failures are logged like every other call's.
void act(const char* operation, Audio_Result result) {
  audio_fmod_succeeded(tprint("% (debug panel)", operation), result);
}

// What bank_rows reads once per event and passes to the row of each of its instances. length_read
// tells a failed read from a length of zero.
struct Described_Event {
  std::string path;
  s32 length_ms = 0;
  bool length_read = false;
};

// One row; false when the instance is not shown.
bool instance_row(Studio_Event_Instance instance, const Described_Event& event) {
  if (!studio_event_instance_is_valid(instance)) return false;
  Studio_Playback_State state{};
  const bool state_read = ok(studio_event_instance_get_playback_state(instance, &state));
  // If the state cannot be read, the instance counts as not stopped, so it keeps its row whatever
  // the filter and offers the stop buttons.
  const bool stopped = state_read && state == Studio_Playback_State::STOPPED;
  if (stopped && !audio_state.show_stopped_instances) return false;
  bool paused = false;
  const bool paused_read = ok(studio_event_instance_get_paused(instance, &paused));
  s32 position = 0;
  const bool position_read = ok(studio_event_instance_get_timeline_position(instance, &position));
  f32 volume = 0;
  const bool volume_read = ok(studio_event_instance_get_volume(instance, &volume));
  f32 pitch = 0;
  const bool pitch_read = ok(studio_event_instance_get_pitch(instance, &pitch));
  bool is_virtual = false;
  const bool virtual_read = ok(studio_event_instance_is_virtual(instance, &is_virtual));

  // Rows repeat the same labels, so each needs its own ID scope. The generation fills the upper 32
  // bits and the index the lower: generation 3 with index 5 gives 0x300000005. The push comes
  // after the early returns, so it always meets its PopID.
  ImGui::PushID(reinterpret_cast<const void*>(static_cast<uintptr_t>(u64{instance.generation} << 32 | instance.index)));
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::TextUnformatted(event.path.c_str());

  ImGui::TableNextColumn();
  // Paused is read apart from the playback state, so it is tested first; otherwise a paused
  // instance would show its underlying state.
  if (paused_read && paused) {
    ImGui::TextUnformatted("Paused");
  } else {
    ImGui::TextUnformatted(state_read ? state_name(state) : "Unknown");
  }

  ImGui::TableNextColumn();
  // A slider needs a range: with no length read, or a length of zero, only the bare position is
  // shown.
  if (event.length_read && event.length_ms >= 1 && position_read) {
    // The slider shows its own text; it holds no '%', so Dear ImGui prints it as it is.
    const std::string shown = minutes_seconds(position) + " / " + minutes_seconds(event.length_ms);
    ImGui::SetNextItemWidth(-FLT_MIN);
    // True only on a frame in which the user changes the value; position is a local copy read anew
    // for each row, so without the call below a drag would have no effect.
    if (ImGui::SliderInt("##timeline", &position, 0, event.length_ms, shown.c_str())) {
      act("Studio::EventInstance::setTimelinePosition", studio_event_instance_set_timeline_position(instance, position));
    }
  } else if (position_read) {
    ImGui::Text("%d ms", position);
  } else {
    ImGui::TextUnformatted("-");
  }

  ImGui::TableNextColumn();
  if (volume_read) {
    ImGui::SetNextItemWidth(115);
    // Changes this instance alone and saves nothing. For the two music instances, the next
    // audio_apply_music_volume overwrites it.
    if (ImGui::SliderFloat("##volume", &volume, 0, 2, "%.2f")) {
      act("Studio::EventInstance::setVolume", studio_event_instance_set_volume(instance, volume));
    }
  } else {
    ImGui::TextUnformatted("-");
  }

  ImGui::TableNextColumn();
  if (pitch_read) {
    ImGui::SetNextItemWidth(115);
    if (ImGui::SliderFloat("##pitch", &pitch, 0.25f, 2, "%.2f")) {
      act("Studio::EventInstance::setPitch", studio_event_instance_set_pitch(instance, pitch));
    }
  } else {
    ImGui::TextUnformatted("-");
  }

  ImGui::TableNextColumn();
  ImGui::TextUnformatted(virtual_read ? (is_virtual ? "Yes" : "No") : "-");

  ImGui::TableNextColumn();
  if (stopped) {
    if (ImGui::SmallButton("Start")) act("Studio::EventInstance::start", studio_event_instance_start(instance));
  } else {
    // Without a paused reading there is no telling which way to flip it, so the button is left
    // out.
    if (paused_read) {
      if (ImGui::SmallButton(paused ? "Resume" : "Pause")) {
        act("Studio::EventInstance::setPaused", studio_event_instance_set_paused(instance, !paused));
      }
      ImGui::SameLine();
    }
    if (ImGui::SmallButton("Fade stop")) {
      act("Studio::EventInstance::stop", studio_event_instance_stop(instance, Studio_Stop_Mode::ALLOWFADEOUT));
    }
    ImGui::SameLine();
    if (ImGui::SmallButton("Stop now")) {
      act("Studio::EventInstance::stop", studio_event_instance_stop(instance, Studio_Stop_Mode::IMMEDIATE));
    }
  }
  ImGui::PopID();
  return true;
}

// The rows of every instance of every event of the bank; returns how many were shown.
s32 bank_rows(Studio_Bank bank) {
  s32 event_count = 0;
  if (!ok(studio_bank_get_event_count(bank, &event_count)) || event_count < 1) return 0;
  // The count sizes the buffer, then the list call gets the same variable to write its own count
  // to, and the loop goes by that second number.
  std::vector<Studio_Event_Description> events(static_cast<size_t>(event_count));
  if (!ok(studio_bank_get_event_list(bank, events.data(), event_count, &event_count))) return 0;
  s32 shown = 0;
  for (s32 e = 0; e < event_count; e++) {
    s32 instance_count = 0;
    // An event that cannot be read or has no instances is passed over without ending the bank.
    if (!ok(studio_event_description_get_instance_count(events[e], &instance_count)) || instance_count < 1) continue;
    std::vector<Studio_Event_Instance> instances(static_cast<size_t>(instance_count));
    if (!ok(studio_event_description_get_instance_list(events[e], instances.data(), instance_count, &instance_count))) {
      continue;
    }
    Described_Event event;
    char path[EVENT_PATH_BUFFER_BYTES];
    event.path = ok(studio_event_description_get_path(events[e], path, EVENT_PATH_BUFFER_BYTES, nullptr))
                     ? std::string(path)
                     : std::string("<unknown event>");
    event.length_read = ok(studio_event_description_get_length(events[e], &event.length_ms));
    for (s32 i = 0; i < instance_count; i++) {
      // Rows hidden by the filter or no longer valid are not counted, which is how
      // audio_debug_panel knows to show its message.
      if (instance_row(instances[i], event)) shown++;
    }
  }
  return shown;
}

}  // namespace

void audio_debug_panel() {
  Audio_State& a = audio_state;
  // The flag is tested as well because a failed audio_update leaves the pointer set.
  if (!a.system || !a.initialized) {
    ImGui::TextWrapped("FMOD Studio is not initialized.");
    return;
  }
  Core_System* core = nullptr;
  s32 channels = 0, real_channels = 0;
  if (ok(studio_system_get_core_system(a.system, &core)) &&
      ok(core_system_get_channels_playing(core, &channels, &real_channels))) {
    ImGui::Text("Channels: %d playing, %d real", channels, real_channels);
  }
  // The layer has no live-update listener.
  ImGui::TextUnformatted("Live Update: disabled");
  ImGui::Checkbox("Show stopped instances", &a.show_stopped_instances);
  ImGui::Separator();

  s32 bank_count = 0;
  if (!ok(studio_system_get_bank_count(a.system, &bank_count)) || bank_count < 1) {
    ImGui::TextUnformatted("No loaded FMOD banks.");
    return;
  }
  std::vector<Studio_Bank> banks(static_cast<size_t>(bank_count));
  if (!ok(studio_system_get_bank_list(a.system, banks.data(), bank_count, &bank_count))) {
    ImGui::TextUnformatted("Could not enumerate loaded FMOD banks.");
    return;
  }
  // Tested again because the list call was given the count to overwrite.
  if (bank_count < 1) {
    ImGui::TextUnformatted("No loaded FMOD banks.");
    return;
  }

  constexpr ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders |
                                    ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_ScrollY;
  // Dear ImGui wants EndTable only when BeginTable returned true. The 7 must match the
  // TableSetupColumn calls below and the TableNextColumn calls in instance_row.
  if (!ImGui::BeginTable("audio_event_instances", 7, flags)) return;
  // The frozen first row keeps the headers in view while the rows scroll, which relies on the
  // ScrollY flag.
  ImGui::TableSetupScrollFreeze(1, 1);
  ImGui::TableSetupColumn("Event", ImGuiTableColumnFlags_WidthStretch, 1.0f);
  ImGui::TableSetupColumn("State", ImGuiTableColumnFlags_WidthFixed, 80);
  ImGui::TableSetupColumn("Timeline", ImGuiTableColumnFlags_WidthFixed, 170);
  ImGui::TableSetupColumn("Volume", ImGuiTableColumnFlags_WidthFixed, 105);
  ImGui::TableSetupColumn("Pitch", ImGuiTableColumnFlags_WidthFixed, 105);
  ImGui::TableSetupColumn("Virtual", ImGuiTableColumnFlags_WidthFixed, 55);
  ImGui::TableSetupColumn("Controls", ImGuiTableColumnFlags_WidthFixed, 210);
  ImGui::TableHeadersRow();
  s32 shown = 0;
  for (s32 b = 0; b < bank_count; b++) shown += bank_rows(banks[b]);
  if (shown == 0) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextWrapped("No event instances match the current filter.");
  }
  ImGui::EndTable();
}
