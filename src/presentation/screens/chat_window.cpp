// The chat window (see chat_window.h).
#include "presentation/screens/chat_window.h"

#include <charconv>
#include <cstring>
#include <initializer_list>

#include "engine/input/input_events.h"
#include "engine/memory.h"
#include "engine/strings.h"
#include "engine/ui/ui_buttons.h"
#include "engine/ui/ui_node.h"
#include "engine/ui/ui_text_input.h"
#include "engine/ui/ui_widgets.h"
#include "game/domain/chat_text.h"
#include "generated/rpc_client_send.h"
#include "targets/client/calls/client_chat.h"
#include "targets/client/calls/player_directory.h"
#include "targets/client/network/client_network.h"

namespace {

// Draws the chat window from the client's chat store on each UI frame and turns Enter, clicks and
// typed text into RPCs to the server. chat_overlay_ui is the way in: it opens the window on Enter,
// then declares either the panel or the collapsed feed. The panel's chat_ui settles the tab and
// hands over to the global or direct page, both of which send through send_input_text. The open
// flag, tab, partner, focus request and status line live in chat_window_state, so they carry from
// one frame to the next.
constexpr vec4 WHITE{1, 1, 1, 1};
constexpr f32 CHAT_WRAP_WIDTH = 430;
constexpr f32 CHAT_INPUT_MIN_WIDTH = 180;
constexpr f32 CHAT_INPUT_MAX_WIDTH = 360;
constexpr f32 CHAT_SCROLL_HEIGHT = 200;
constexpr s64 CHAT_COLLAPSED_LINES = 6;
// Three UTF-8 bytes stand in for the single byte of "#", so each replaced sign makes the text two
// bytes longer.
constexpr std::string_view FULL_WIDTH_NUMBER_SIGN = "\xEF\xBC\x83";  // U+FF03

// The parts joined in the UI frame's text storage: a frame's hundred labels cost no allocation
// once the storage has grown.
std::string_view frame_join(std::initializer_list<std::string_view> parts) {
  // The sizes are summed first so that one allocation fits exactly. No terminating zero is
  // written, so the result is usable only as a view.
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  if (size == 0) return {};
  char* out = ui_frame_text_alloc(size);
  size_t at = 0;
  for (std::string_view part : parts) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (part.empty()) continue;
    std::memcpy(out + at, part.data(), part.size());
    at += part.size();
  }
  return {out, size};
}

std::string_view frame_number(u64 value) {
  // The largest u64 has 20 digits, so to_chars cannot run out of room and its error code needs no
  // check.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  return ui_frame_text(std::string_view(digits, size_t(written.ptr - digits)));
}

std::string_view trim_chat_text(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  // Text made only of blanks ends here. Past this line a non-blank character surely exists, so the
  // last search succeeds: " hi " gives first 1, last 2 and a length of 2.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// " (n)" above 0, else nothing.
std::string_view count_suffix(s64 count) {
  return count > 0 ? frame_join({" (", frame_number(u64(count)), ")"}) : std::string_view();
}

s64 direct_unread_total() {
  s64 total = 0;
  for (const auto& slot : client_chat.direct_unread_counts) total += slot.value;
  return total;
}

// The partner of a direct message from the local player's side.
u64 conversation_partner(const ChatMessage& message) {
  // Sent and received messages of one conversation both map to the other player's id, which lets
  // the direct page filter on a single value.
  return u64(message.sender_id) == client_session.localplayer_id ? u64(message.recipient_id) : u64(message.sender_id);
}

// Validates the trimmed text of `input_id`; the sender runs only for valid text.
template <typename Send>
bool send_input_text(std::string_view input_id, Send send) {
  const std::string_view text = trim_chat_text(ui_text_input_value(input_id));
  if (!chat_text_valid(text)) {
    // Success does not reset this text here. The tabs call chat_ui_close after a successful send,
    // and that empties it.
    chat_window_state.chat_status_text = chat_result_message(CHAT_RESULT::INVALID_TEXT);
    return false;
  }
  // The text is a view of what the input returned, so the input is cleared only after the sender
  // has used it.
  send(string_view_of(text));
  ui_text_input_clear(input_id);
  return true;
}

// Declares one button per recipient and stores the clicked one as the partner. chat_ui_direct
// calls this before it reads the partner, so a click switches the conversation within the same
// frame.
void chat_ui_recipient_list() {
  ui_heading("Players###chat-direct-players-heading", WHITE, 0, UITextAlignment::LEFT, false);
  ui_begin_container("chat-direct-player-list", SCROLL, CHAT_SCROLL_HEIGHT);
  Array<PlayerDirectoryEntry> recipients =
      collect_chat_recipients(client_session.localplayer_id, temporary_allocator());
  if (recipients.count == 0) ui_label("No other players.###chat-no-recipients", WHITE, 0, UITextAlignment::LEFT, false);
  for (const PlayerDirectoryEntry& entry : recipients) {
    const u64 id = u64(entry.id);
    // A blocked player shows the blocked mark in place of the unread count.
    const std::string_view suffix = client_chat_is_blocked(id) ? " — blocked"
                                                               : count_suffix(client_chat_direct_unread_count(id));
    // The id after "###" is built from the player id alone, so the button stays the same node
    // while the online word or the count in its text changes.
    const std::string_view name = frame_join({chat_ui_visible_text(entry.username.view()), " — ",
                                              entry.online ? "online" : "offline", suffix, "###chat-recipient-",
                                              frame_number(id)});
    const bool selected = id == chat_window_state.chat_direct_partner;
    if (ui_button(name, {}, true, true, WHITE, selected, false, false)) chat_window_state.chat_direct_partner = id;
  }
  ui_end_container();
}

}  // namespace

std::string_view chat_ui_visible_text(std::string_view text) {
  // Most text passes through as the caller's own view and lives only as long as that. "a###b"
  // instead takes 5 + 3 * 2 = 11 bytes of frame storage.
  if (text.find("###") == std::string_view::npos) return text;
  s64 signs = 0;
  for (char c : text) signs += c == '#';
  const size_t size = text.size() + size_t(signs) * (FULL_WIDTH_NUMBER_SIGN.size() - 1);
  char* out = ui_frame_text_alloc(size);
  size_t at = 0;
  for (char c : text) {
    if (c == '#') {
      std::memcpy(out + at, FULL_WIDTH_NUMBER_SIGN.data(), FULL_WIDTH_NUMBER_SIGN.size());
      at += FULL_WIDTH_NUMBER_SIGN.size();
    } else {
      out[at++] = c;
    }
  }
  return {out, size};
}

void chat_ui_message_label(const ChatMessage& message, std::string_view id_prefix) {
  const u64 sender = u64(message.sender_id);
  std::string_view name = chat_ui_visible_text(player_directory_display_name(sender));
  // Direct lines are marked from the local player's side: Ann sees her own message to Bob as "[DM
  // to Bob] Ann: hi" and his answer as "[DM] Bob: hi".
  if (message.channel == CHAT_CHANNEL::DIRECT) {
    if (sender == client_session.localplayer_id) {
      const u64 recipient = u64(message.recipient_id);
      name = frame_join({"[DM to ", chat_ui_visible_text(player_directory_display_name(recipient)), "] ", name});
    } else {
      name = frame_join({"[DM] ", name});
    }
  }
  const std::string_view label = frame_join(
      {name, ": ", chat_ui_visible_text(message.text.view()), "###", id_prefix, "-", frame_number(message.id)});
  ui_label(label, WHITE, CHAT_WRAP_WIDTH, UITextAlignment::LEFT, true);
}

bool chat_ui_input_is_empty(std::string_view input_id) { return trim_chat_text(ui_text_input_value(input_id)).empty(); }

bool chat_ui_send_global() {
  // The id must match the input declared in chat_ui_global, under the same open parent, or another
  // value would be read.
  return send_input_text("chat-global-input",
                         [](const String& text) { send_rpc_send_global_chat(client_session.server_peer, text); });
}

bool chat_ui_send_direct(u64 recipient_id) {
  return send_input_text("chat-direct-input", [recipient_id](const String& text) {
    send_rpc_send_direct_chat(client_session.server_peer, recipient_id, text);
  });
}

void chat_ui_global() {
  // Cleared on each frame the tab is shown, so messages arriving in view do not pile up as unread.
  // chat_ui built the tab's label before this, so the old count is still seen for one frame.
  client_chat.global_unread_count = 0;
  ui_begin_container("chat-global-scroll", SCROLL, CHAT_SCROLL_HEIGHT);
  if (client_chat.global_messages.count == 0) {
    ui_label("No messages yet.###chat-global-empty", WHITE, 0, UITextAlignment::LEFT, false);
  }
  for (const ChatMessage& message : client_chat.global_messages) chat_ui_message_label(message, "chat-global-message");
  ui_end_container();

  const bool entered = ui_text_input("chat-global-input", false, false, CHAT_INPUT_MIN_WIDTH, CHAT_INPUT_MAX_WIDTH,
                                     chat_window_state.chat_focus_input);
  // The focus request is good for one declaration. Left set, it would ask for the keyboard again
  // on every frame.
  chat_window_state.chat_focus_input = false;
  const bool clicked = ui_button("Send###chat-global-send", {}, true, true, WHITE, false, false, false);
  // Enter on a blank input closes the window without sending. A click on Send with a blank input
  // goes to validation instead.
  if (entered && chat_ui_input_is_empty("chat-global-input")) {
    chat_ui_close();
  } else if ((entered || clicked) && chat_ui_send_global()) {
    chat_ui_close();
  }
}

void chat_ui_direct() {
  chat_ui_recipient_list();

  const u64 partner = chat_window_state.chat_direct_partner;
  // No entry is found until a known player is chosen. The early return then declares no input, so
  // a pending focus request stays set.
  const PlayerDirectoryEntry* entry = player_directory.find(partner);
  if (!entry) {
    ui_label("Select a player to start a direct conversation.###chat-direct-select-prompt", WHITE, CHAT_WRAP_WIDTH,
             UITextAlignment::LEFT, true);
    return;
  }
  // Showing the conversation counts as reading it. Removing the slot also takes its count out of
  // direct_unread_total from the next frame.
  client_chat.direct_unread_counts.remove(partner);
  const bool blocked = client_chat_is_blocked(partner);
  const std::string_view partner_name = chat_ui_visible_text(player_directory_display_name(partner));
  ui_heading(frame_join({"Conversation with ", partner_name, "###chat-direct-heading"}), WHITE, 0,
             UITextAlignment::LEFT, false);
  // The store follows only the server's answer, so a refused change never shows as made.
  if (ui_button(frame_join({blocked ? "Unblock" : "Block", "###chat-block-toggle-", frame_number(partner)}), {}, true,
                true, WHITE, false, false, false)) {
    // Asks for the opposite of the stored state. `blocked` keeps its value for the rest of this
    // frame.
    send_rpc_set_player_blocked(client_session.server_peer, partner, !blocked);
  }

  ui_begin_container("chat-direct-scroll", SCROLL, CHAT_SCROLL_HEIGHT);
  bool any = false;
  for (const ChatMessage& message : client_chat.direct_messages) {
    // The store holds the messages of all partners in one list, so the others are skipped here.
    if (conversation_partner(message) != partner) continue;
    chat_ui_message_label(message, "chat-direct-message");
    any = true;
  }
  if (!any) {
    ui_label("No direct messages in this session.###chat-direct-empty", WHITE, 0, UITextAlignment::LEFT, false);
  }
  ui_end_container();

  // The input is declared even when the partner cannot be reached. Typed text then stays where it
  // is, because neither Enter nor the button sends it, while Enter on a blank input still closes
  // the window.
  const bool available = entry->online && !blocked;
  if (!available) {
    ui_label("Direct messaging is unavailable for this player.###chat-direct-unavailable", WHITE, CHAT_WRAP_WIDTH,
             UITextAlignment::LEFT, true);
  }
  const bool entered = ui_text_input("chat-direct-input", false, false, CHAT_INPUT_MIN_WIDTH, CHAT_INPUT_MAX_WIDTH,
                                     chat_window_state.chat_focus_input);
  chat_window_state.chat_focus_input = false;
  const bool clicked = ui_button("Send###chat-direct-send", {}, true, available, WHITE, false, false, false);
  if (entered && chat_ui_input_is_empty("chat-direct-input")) {
    chat_ui_close();
  } else if (available && (entered || clicked) && chat_ui_send_direct(partner)) {
    chat_ui_close();
  }
}

void chat_ui() {
  const std::string_view labels[2] = {
      frame_join({"Global", count_suffix(client_chat.global_unread_count), "###chat-global-tab"}),
      frame_join({"Direct", count_suffix(direct_unread_total()), "###chat-direct-tab"}),
  };
  // The window's own choice wins over the bar's memory: a bar that outlived a close and reopen in
  // consecutive frames would otherwise reopen on its old tab.
  const UI_Name_Parts bar = ui_decompose_and_generate_id(ui_parent_stack.back(), "chat-tabs");
  // The key is worked out under the current parent, the same one ui_begin_tabs is called under
  // next. A bar without a rect yet has no memory to overwrite.
  if (Rect** existing = ui_rects.find(bar.key)) (*existing)->selected_index = chat_window_state.chat_tab;
  // Written back so that a click on a tab becomes the window's choice and is not undone by the
  // line above on the next frame.
  chat_window_state.chat_tab = ui_begin_tabs("chat-tabs", labels);
  if (chat_window_state.chat_tab == CHAT_TAB_DIRECT) {
    chat_ui_direct();
  } else {
    chat_ui_global();
  }
  ui_end_tabs();
  // Declared after the tab's page, so a send refused in this frame is explained in this frame.
  if (!chat_window_state.chat_status_text.empty()) {
    ui_label(frame_join({chat_window_state.chat_status_text, "###chat-status"}), WHITE, CHAT_WRAP_WIDTH,
             UITextAlignment::LEFT, true);
  }
}

void chat_ui_collapsed_feed() {
  const Array<ChatMessage>& global = client_chat.global_messages;
  const Array<ChatMessage>& direct = client_chat.direct_messages;
  const ChatMessage* taken[CHAT_COLLAPSED_LINES];
  s64 count = 0;
  // Merges both lists from their newest ends, which needs each list in ascending id order. Global
  // ids 3, 7, 9 and direct ids 5, 8 are taken as 9, 8, 7, 5, 3.
  s64 g = global.count - 1, d = direct.count - 1;
  while (count < CHAT_COLLAPSED_LINES && (g >= 0 || d >= 0)) {
    // An exhausted direct list leaves only global messages, and the loop condition guarantees that
    // one remains.
    const bool take_global = d < 0 || (g >= 0 && global.data[g].id > direct.data[d].id);
    taken[count++] = take_global ? &global.data[g--] : &direct.data[d--];
  }
  // Taken newest first, so walking backwards puts the oldest line on top.
  for (s64 i = count - 1; i >= 0; i--) chat_ui_message_label(*taken[i], "chat-collapsed-message");
}

void chat_overlay_ui(f32 bottom_offset) {
  if (!chat_window_state.chat_open) {
    for (InputEvent& event : input_events) {
      if (event.consumed || event.kind != INPUT_EVENT_KIND::KEY_DOWN || event.key != GAME_KEY::RETURN) continue;
      // A held Enter's repeats open nothing: the press opened the window already.
      if (event.repeat) continue;
      // Marks the press as used, so that handlers which respect the flag do not act on the same
      // Enter again.
      event.consumed = true;
      chat_window_state.chat_tab = CHAT_TAB_GLOBAL;
      chat_window_state.chat_open = true;
      chat_window_state.chat_focus_input = true;
      break;
    }
  }
  // Set after the Enter check, so the opening frame already captures input. A close later in this
  // frame shows up here only on the next call.
  chat_window_state.chat_captures_input = chat_window_state.chat_open;

  // The style is shared by the whole UI pass, so it is put back at the end and the next window is
  // not drawn with the chat's font or layout.
  const UI_Style saved = ui_style();

  ui_style_font = 12;
  ui_style_anchor = UIAnchor::BOTTOM_RIGHT;
  ui_style_layout = UILayout::TTB;
  ui_begin("chat-bottom-right", {0, -bottom_offset});
  // Only the outer box hangs from the corner; what is declared inside it follows the column
  // layout.
  ui_style_anchor = UIAnchor::NONE;
  if (chat_window_state.chat_open) {
    ui_begin_container("chat-overlay-panel", PANEL, 0);
    chat_ui();
    ui_end_container();
  } else {
    chat_ui_collapsed_feed();
  }
  ui_end();

  ui_set_style(saved);
}

// Leaves the chosen partner and any typed text alone, so a draft and its conversation are not
// discarded by closing.
void chat_ui_close() {
  chat_window_state.chat_open = false;
  chat_window_state.chat_focus_input = false;
  chat_window_state.chat_status_text = {};
  ui_text_input_drop_focus();
}
