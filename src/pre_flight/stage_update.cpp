/*
 * Turns the state of the release check and the installer into a stage result and into what the
 * window shows. Entering starts the check; each tick polls both helpers and then decides whether
 * to wait, pass or exit, while the drawing function reads the same state and only starts or
 * cancels an install or sets the shared exit flag. The two halves meet only through that state, so
 * a click takes effect when a later tick reads it.
 */
#include "pre_flight/stage_update.h"

#include <string>

#include "engine/format.h"
#include "engine/log/log.h"
#include "engine/preferences/preferences_folder.h"
#include "imgui.h"
#include "pre_flight/pre_flight_widgets.h"
#include "pre_flight/update_check.h"
#include "pre_flight/update_install.h"
#include "targets/shared/graphical_foundation/client_shell.h"

namespace {

// Drawn without format parsing, so a '%' in the finished text is shown as it stands.
void stage_update_text(const std::string& text) { ImGui::TextUnformatted(text.c_str()); }

std::string stage_update_version_text(u32 major, u32 minor, u32 patch) { return tprint("%.%.%", major, minor, patch); }

std::string stage_update_latest_version() {
  const Release_Version& v = update_check.latest;
  return stage_update_version_text(v.major, v.minor, v.patch);
}

void stage_update_exit_button() {
  // Dear ImGui hides what follows "##" but counts it in the widget's ID, which keeps this Exit
  // apart from another stage's.
  if (ImGui::Button("Exit##preflight-update")) pre_flight_state.exit_requested = true;
}

// The offer's lower part, by the installer's phase.
void stage_update_install_content() {
  switch (update_install_state()) {
    case Update_Install_State::IDLE: {
      const std::string needs =
          tprint("Downloading it needs % MB and a restart. The game will start once it is installed.",
                 update_check_megabytes(update_check.archive_bytes));
      ImGui::TextWrapped("%s", needs.c_str());
      ImGui::Spacing();
      if (ImGui::Button("Download & Install")) update_install_begin();
      ImGui::SameLine();
      stage_update_exit_button();
      break;
    }
    case Update_Install_State::DOWNLOADING: {
      // Relaxed loads are enough: the two counters are only displayed, and a pair slightly out of
      // step does no harm.
      const s64 downloaded = update_installer.progress.downloaded.load(std::memory_order_relaxed);
      const s64 total = update_installer.progress.total.load(std::memory_order_relaxed);
      // With a total below 1 there is no fraction to show and a division by 0 is avoided; only the
      // count appears.
      if (total >= 1) {
        // Divided as f64 and narrowed afterwards: 30000000 of 120000000 bytes gives 0.25.
        const f32 fraction = static_cast<f32>(static_cast<f64>(downloaded) / static_cast<f64>(total));
        ImGui::ProgressBar(fraction, ImVec2(-effective_ui_scale(), 0));
        stage_update_text(tprint("Downloading %  /  % MB", update_check_megabytes(downloaded), update_check_megabytes(total)));
      } else {
        stage_update_text(tprint("Downloading % MB", update_check_megabytes(downloaded)));
      }
      ImGui::Spacing();
      if (ImGui::Button("Cancel##preflight-update")) update_install_cancel();
      break;
    }
    case Update_Install_State::VERIFYING: stage_update_text("Verifying the download..."); break;
    case Update_Install_State::UNPACKING: stage_update_text("Unpacking the update..."); break;
    // Nothing to draw here: stage_update_ui shows the restart text once staged_this_run is set,
    // and a failure makes the tick leave the stage.
    case Update_Install_State::STAGED:
    case Update_Install_State::FAILED: break;
  }
}

}  // namespace

void stage_update_enter() { update_check_start(); }

Pre_Flight_Result stage_update_tick() {
  update_check_poll();
  update_install_poll();
  if (pre_flight_state.exit_requested) return Pre_Flight_Result::EXIT;
  // The check's thread could not be made: there is nothing to wait for.
  if (!update_check.started) return Pre_Flight_Result::PASSED;
  if (!update_check.completed) return Pre_Flight_Result::PENDING;
  // A release known only from the listing cannot be verified, so it is not offered.
  if (!update_check.has_update || !update_check.have_manifest) return Pre_Flight_Result::PASSED;
  // EXIT also stands for the Exit button, so relaunch_requested is what tells a restart from a
  // plain shutdown; it has to be set before returning.
  if (update_installer.staged_this_run) {
    update_installer.relaunch_requested = true;
    return Pre_Flight_Result::EXIT;
  }
  if (update_install_state() == Update_Install_State::FAILED) {
    // The stage passes at once and draws nothing for a failure, so the log is where it shows.
    log_warning(Log_Subsystem::NETWORK, "Update install failed: %", update_installer.message);
    return Pre_Flight_Result::PASSED;
  }
  // Covers both the offer waiting for a click and an install still under way.
  return Pre_Flight_Result::PENDING;
}

void stage_update_ui() {
  if (!update_check.completed) {
    stage_update_text(tprint("Checking for a newer version of %...", CLIENT_PRODUCT_NAME));
    pre_flight_indeterminate_bar();
    ImGui::Spacing();
    stage_update_exit_button();
    return;
  }
  if (update_installer.staged_this_run) {
    stage_update_text(tprint("Version % installed. Restarting...", stage_update_latest_version()));
    return;
  }
  stage_update_text(tprint("A new version of % is available: %", CLIENT_PRODUCT_NAME, stage_update_latest_version()));
  ImGui::TextDisabled("%s",
                      tprint("This copy is % r%", stage_update_version_text(VERSION.major, VERSION.minor, VERSION.patch),
                             BUILD_REVISION)
                          .c_str());
  // The notes are passed as an argument, not as the format, so a '%' in them is harmless.
  if (!update_check.notes.empty()) ImGui::TextWrapped("%s", update_check.notes.c_str());
  ImGui::Spacing();
  stage_update_install_content();
}
