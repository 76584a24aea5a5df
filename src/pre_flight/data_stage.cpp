/*
 * Brings the game data into place before the client starts, by checking out, checking or updating
 * an SVN working copy, and draws the screens for it. The drawing functions edit the credentials
 * and raise request flags in data_stage and pre_flight_state, but start nothing themselves.
 * stage_data_tick takes up those flags, starts, polls or ends the SVN operation, and answers
 * whether the stage is pending, passed or leaving the client. stage_data_enter asks for the first
 * check. With no data directory the path is a checkout; with a working copy it is a check and, if
 * wanted, an update.
 */
#include "pre_flight/data_stage.h"



#include "engine/file_io.h"
#include "engine/imguiui/imgui_input_text.h"
#include "engine/timing.h"
#include "imgui.h"
#include "pre_flight/pre_flight_widgets.h"
#include "pre_flight/secure_text.h"
#include "pre_flight/svn_client.h"
#include "targets/shared/graphical_foundation/client_shell.h"

Data_Stage_State data_stage;

std::string_view data_operation_name(Data_Operation operation) {
  switch (operation) {
    case Data_Operation::NONE: return "NONE";
    case Data_Operation::CHECK: return "CHECK";
    case Data_Operation::CHECKOUT: return "CHECKOUT";
    case Data_Operation::UPDATE: return "UPDATE";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "UNKNOWN";
}

std::string_view working_copy_state_name(Working_Copy_State state) {
  switch (state) {
    case Working_Copy_State::NOT_CHECKED: return "NOT_CHECKED";
    case Working_Copy_State::CHECKING: return "CHECKING";
    case Working_Copy_State::UP_TO_DATE: return "UP_TO_DATE";
    case Working_Copy_State::OUT_OF_DATE: return "OUT_OF_DATE";
    case Working_Copy_State::NEEDS_CREDENTIALS: return "NEEDS_CREDENTIALS";
    case Working_Copy_State::CHECK_FAILED: return "CHECK_FAILED";
    case Working_Copy_State::UPDATING: return "UPDATING";
    case Working_Copy_State::UPDATE_FAILED: return "UPDATE_FAILED";
  }
  return "UNKNOWN";
}

// Cuts blanks from both ends; empty or all-blank text gives an empty view. The result points into
// the caller's text, so it must not outlive it. For " bob\r\n", first is 1 and last is 3, which
// leaves the 3 characters "bob".
std::string_view svn_trim(std::string_view text) {
  constexpr std::string_view blank = " \t\r\n";
  const size_t first = text.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blank);
  return text.substr(first, last - first + 1);
}

namespace {

const ImVec4 DATA_STAGE_RED(1.0f, 0.35f, 0.35f, 1.0f);
const ImVec4 DATA_STAGE_AMBER(1.0f, 0.7f, 0.2f, 1.0f);
// Width at scale 1; the fields multiply it by the UI scale, so a scale of 1.5 gives 630.
constexpr f32 DATA_STAGE_FIELD_WIDTH = 420;
// Both limits count bytes, not characters, so a name in UTF-8 reaches them sooner when it has
// accented letters.
constexpr s64 SVN_USERNAME_MAX_BYTES = 256;
constexpr s64 SVN_PASSWORD_MAX_BYTES = 512;

// Returns false in every case, so the validator can set the message, drop the password and refuse
// in a single return statement.
bool data_stage_refuse_credentials(std::string_view text) {
  pre_flight_set_string(&data_stage.message, text);
  checkout_discard_password();
  return false;
}

// The text goes in as an argument with an explicit length: a view need not end in NUL, and a
// percent sign in SVN's output must not be read as a format.
void data_stage_wrapped(std::string_view text) { ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data()); }

void data_stage_wrapped_coloured(const ImVec4& colour, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  data_stage_wrapped(text);
  ImGui::PopStyleColor();
}

// The credentials request and the failure view end alike: their check button, "Continue Without
// Checking" and Exit on one line; the check button or Enter in a field asks for a check with
// credentials.
void data_stage_check_row(const char* check_label, bool enter) {
  const bool check = ImGui::Button(check_label);
  ImGui::SameLine();
  if (ImGui::Button("Continue Without Checking")) data_stage.continue_requested = true;
  ImGui::SameLine();
  // ImGui shows only the part before ## and uses the whole string for the widget's id.
  if (ImGui::Button("Exit##preflight-data-working-copy")) pre_flight_state.exit_requested = true;
  if (check || enter) {
    // Both flags are raised together because the tick clears check_with_credentials after each
    // check it takes up; check_requested alone would ask for a check without credentials.
    data_stage.check_requested = true;
    data_stage.check_with_credentials = true;
  }
}

void data_stage_location_lines() {
  const std::string data = svn_data_directory();
  data_stage_wrapped(data);
  ImGui::Spacing();
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  data_stage_wrapped(tprint("Using %", svn_stage.executable));
  ImGui::PopStyleColor();
  ImGui::Spacing();
}

void data_stage_message_and_output() {
  if (!data_stage.message.empty()) {
    ImGui::Spacing();
    data_stage_wrapped_coloured(DATA_STAGE_RED, data_stage.message);
  }
  if (!data_stage.latest_output.empty()) data_stage_wrapped(data_stage.latest_output);
}

}  // namespace

// The first check goes without the typed credentials. The request waits in data_stage until a tick
// finds a working copy to check.
void stage_data_enter() {
  data_stage.check_requested = true;
  data_stage.check_with_credentials = false;
}

Pre_Flight_Result stage_data_tick() {
  const std::string data = svn_data_directory();
  const bool is_dir = directory_exists(data);
  const bool is_wc = is_dir && svn_data_is_working_copy();
  // A data directory that is not a working copy passes ahead of every request, exit included, and
  // no checkout, check or update is started for it.
  if (is_dir && !is_wc) return Pre_Flight_Result::PASSED;

  // The exit request stays set while the child cannot be reaped, so each later tick comes back
  // here and tries again; EXIT is returned only when no operation is left running.
  if (pre_flight_state.exit_requested) {
    stage_data_purge_password_now();
    if (data_stage.running && !checkout_reap(true)) return Pre_Flight_Result::PENDING;
    return Pre_Flight_Result::EXIT;
  }

  if (data_stage.cancel_requested) {
    // Cleared first and raised again below if the reap fails, so that a cancel is retried on the
    // next tick. With nothing running, the request is simply dropped.
    data_stage.cancel_requested = false;
    if (data_stage.running) {
      // Read before the reap, so the choice of message and state does not depend on what the reap
      // leaves in data_stage.
      const Data_Operation operation = data_stage.operation;
      if (!checkout_reap(true)) {
        data_stage.cancel_requested = true;
        pre_flight_set_string(&data_stage.message, "Waiting for the SVN process to terminate...");
        checkout_discard_password();
        return Pre_Flight_Result::PENDING;
      }
      // The state set here picks the next view: a cancelled update offers the update again, and a
      // cancelled check offers Check Again. A checkout has no working copy yet, so only its
      // message changes.
      switch (operation) {
        case Data_Operation::UPDATE:
          data_stage.working_copy_state = Working_Copy_State::OUT_OF_DATE;
          pre_flight_set_string(&data_stage.message, "Data update cancelled.");
          break;
        case Data_Operation::CHECKOUT:
          pre_flight_set_string(&data_stage.message,
                                "Checkout cancelled. Retry will clean up and resume the verified staged working copy.");
          break;
        case Data_Operation::CHECK:
          data_stage.working_copy_state = Working_Copy_State::CHECK_FAILED;
          pre_flight_set_string(&data_stage.message, "Update check cancelled.");
          break;
        case Data_Operation::NONE: break;
      }
      checkout_discard_password();
    }
  }

  // Each request is cleared even when an operation is already running, so a second press is
  // dropped, not queued to start later.
  if (!is_dir && data_stage.checkout_requested) {
    data_stage.checkout_requested = false;
    if (!data_stage.running) checkout_start();
  }
  if (is_wc && data_stage.check_requested) {
    data_stage.check_requested = false;
    if (!data_stage.running) working_copy_check_start(data_stage.check_with_credentials);
    // Reset after each check, so that credentials are used only for a check that asks for them.
    data_stage.check_with_credentials = false;
  }
  if (is_wc && data_stage.update_requested) {
    data_stage.update_requested = false;
    if (!data_stage.running) working_copy_update_start();
  }
  // Passes whatever the working copy's state is; the password is purged first because the stage
  // ends here.
  if (data_stage.continue_requested) {
    stage_data_purge_password_now();
    return Pre_Flight_Result::PASSED;
  }
  // The poll must stay before the !is_dir test: checks and updates run with the directory present
  // and would otherwise not be polled here. is_dir was read at the start of the tick, so it is
  // still false when a checkout finishes, and a 1 then passes the stage. For a working copy a 1 is
  // not enough; the state below decides.
  if (data_stage.running && checkout_poll() == 1 && !is_dir) return Pre_Flight_Result::PASSED;
  return data_stage.working_copy_state == Working_Copy_State::UP_TO_DATE ? Pre_Flight_Result::PASSED
                                                                         : Pre_Flight_Result::PENDING;
}

// Checks run in order and the first failure sets the message and discards the password. The
// username is judged without its outer blanks, while the password is taken exactly as typed, since
// spaces may belong to it.
bool stage_data_validate_credentials() {
  const std::string_view user = svn_trim(data_stage.username);
  const std::string_view password = data_stage.password;
  if (user.empty()) return data_stage_refuse_credentials("Enter your SVN username.");
  if (password.empty()) return data_stage_refuse_credentials("Enter your SVN password.");
  if (static_cast<s64>(user.size()) > SVN_USERNAME_MAX_BYTES) {
    return data_stage_refuse_credentials("The username is too long.");
  }
  if (static_cast<s64>(password.size()) > SVN_PASSWORD_MAX_BYTES) {
    return data_stage_refuse_credentials("The password is too long.");
  }
  // The length is given because a view built from the literal alone would end before the NUL, and
  // a NUL in the credentials would go unnoticed.
  constexpr std::string_view line_breaks("\r\n\0", 3);
  if (user.find_first_of(line_breaks) != std::string_view::npos ||
      password.find_first_of(line_breaks) != std::string_view::npos) {
    return data_stage_refuse_credentials("Credentials cannot contain a line break or NUL byte.");
  }
  for (char c : user) {
    // Without the cast, a signed char would make UTF-8 bytes negative and refuse them: 0xC3 is 195
    // as u8 but -61 as a signed char. A space is 0x20, just below the limit, so a blank inside the
    // name is refused.
    const u8 byte = static_cast<u8>(c);
    if (byte < 0x21 || byte == '"') {
      return data_stage_refuse_credentials("The SVN username cannot contain spaces, control characters, or quotes.");
    }
  }
  return true;
}

// Draws both fields and returns true when Enter was pressed in either. The |= evaluates its right
// side every time, so the password field is drawn even after Enter in the username field.
bool stage_data_credentials_ui() {
  const f32 s = effective_ui_scale();
  bool enter = false;
  ImGui::SetNextItemWidth(DATA_STAGE_FIELD_WIDTH * s);
  enter |= InputText("SVN Username", &data_stage.username, ImGuiInputTextFlags_EnterReturnsTrue);
  ImGui::SetNextItemWidth(DATA_STAGE_FIELD_WIDTH * s);
  enter |= InputText("SVN Password", &data_stage.password,
                     ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_Password |
                         ImGuiInputTextFlags_NoUndoRedo,
                     nullptr, nullptr, true);
  return enter;
}

// Looks at the disk on each call, so the view changes to the working copy's own as soon as one
// exists.
void stage_data_ui() {
  if (svn_data_is_working_copy()) {
    stage_data_working_copy_ui();
    return;
  }
  data_stage_wrapped(
      tprint("% needs its game data before it can start. It will check out a local SVN working copy into:",
             CLIENT_PRODUCT_NAME));
  data_stage_location_lines();
  // This branch returns before the credential fields, so they cannot be edited while the checkout
  // runs.
  if (data_stage.running) {
    ImGui::TextUnformatted("Checking out development data...");
    pre_flight_indeterminate_bar();
    data_stage_wrapped(
        "The password was passed only through SVN's stdin. This launcher uses --no-auth-cache and does not save it.");
    ImGui::Spacing();
    if (ImGui::Button("Cancel Checkout")) data_stage.cancel_requested = true;
    ImGui::SameLine();
    if (ImGui::Button("Exit##preflight-data")) pre_flight_state.exit_requested = true;
    return;
  }
  const bool enter = stage_data_credentials_ui();
  data_stage_message_and_output();
  ImGui::Spacing();
  const bool check_out = ImGui::Button("Check Out Data");
  ImGui::SameLine();
  if (ImGui::Button("Exit##preflight-data")) pre_flight_state.exit_requested = true;
  if (check_out || enter) data_stage.checkout_requested = true;
}

void stage_data_working_copy_ui() {
  data_stage_wrapped("Checking the game-data working copy for repository updates:");
  data_stage_location_lines();
  // While an operation runs, its kind picks the text and the state below is not consulted; only
  // Cancel and Exit are offered.
  if (data_stage.running) {
    ImGui::TextUnformatted(data_stage.operation == Data_Operation::UPDATE ? "Updating game data..."
                                                                          : "Checking for newer game data...");
    pre_flight_indeterminate_bar();
    ImGui::Spacing();
    if (ImGui::Button("Cancel##preflight-data-working-copy")) data_stage.cancel_requested = true;
    ImGui::SameLine();
    if (ImGui::Button("Exit##preflight-data-working-copy")) pre_flight_state.exit_requested = true;
    return;
  }
  switch (data_stage.working_copy_state) {
    case Working_Copy_State::NOT_CHECKED:
    case Working_Copy_State::NEEDS_CREDENTIALS: {
      data_stage_wrapped("Enter credentials to check the working copy for repository updates.");
      ImGui::Spacing();
      const bool enter = stage_data_credentials_ui();
      ImGui::Spacing();
      data_stage_check_row("Check for Updates", enter);
      break;
    }
    case Working_Copy_State::OUT_OF_DATE:
    // A failed update shares the view of an outdated copy, so the same button retries it, with the
    // failure's message and output shown under the fields.
    case Working_Copy_State::UPDATE_FAILED:
      data_stage_wrapped_coloured(DATA_STAGE_AMBER, "Newer game data is available.");
      data_stage_wrapped(
          "Update the working copy before starting? Local artist changes will be handled by SVN's normal update and "
          "merge behavior.");
      ImGui::Spacing();
      stage_data_credentials_ui();  // Enter does nothing here: updating needs the button
      data_stage_message_and_output();
      ImGui::Spacing();
      if (ImGui::Button("Update Data")) data_stage.update_requested = true;
      ImGui::SameLine();
      if (ImGui::Button("Not Now")) data_stage.continue_requested = true;
      ImGui::SameLine();
      if (ImGui::Button("Exit##preflight-data-working-copy")) pre_flight_state.exit_requested = true;
      break;
    case Working_Copy_State::CHECK_FAILED: {
      data_stage_wrapped_coloured(DATA_STAGE_RED, "The repository check failed.");
      data_stage_message_and_output();
      ImGui::Spacing();
      const bool enter = stage_data_credentials_ui();
      ImGui::Spacing();
      data_stage_check_row("Check Again", enter);
      break;
    }
    // Nothing is asked in these states: a running operation has returned above, and UP_TO_DATE
    // makes stage_data_tick pass.
    case Working_Copy_State::CHECKING:
    case Working_Copy_State::UP_TO_DATE:
    case Working_Copy_State::UPDATING: break;
  }
}
