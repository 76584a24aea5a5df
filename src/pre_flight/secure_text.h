#pragma once
// Owned texts of the pre-flight and the secret among them (the repository password): released
// plainly, or zero-filled first when secret; the purge that also wipes the frame's input events
// (they carry the typed characters) and the end-of-frame hook that runs a pending purge.
// State: main thread only.
#include <string>
#include <string_view>

// Releases the old content and stores a copy of `text` (empty text: the target ends empty).
void pre_flight_set_string(std::string* target, std::string_view text);
void pre_flight_free_string(std::string* text);
// Zero-fills the bytes with sodium_memzero, then releases them; empty afterwards in every case.
void pre_flight_scrub_string(std::string* text);

// Scrubs the data stage's password and marks a purge for the end of the frame.
void checkout_discard_password();
// Scrubs the password, clears the pending purge and wipes the frame's input events.
void stage_data_purge_password_now();
// Called by the shell at the end of every frame: runs a pending purge.
void stage_data_frame_boundary();
// Zero-fills and releases the frame's input-event list (its whole capacity) and clears the last
// typed character.
void pre_flight_scrub_retained_input_messages();
