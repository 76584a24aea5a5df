#include "pre_flight/secure_text.h"

#include <sodium.h>

#include <vector>

#include "pre_flight/data_stage.h"
#include "targets/shared/graphical_foundation/client_shell.h"

void pre_flight_set_string(std::string* target, std::string_view text) {
  // A fresh copy, so no spare capacity from the old content lingers with it.
  std::string(text).swap(*target);
}

void pre_flight_free_string(std::string* text) { std::string().swap(*text); }

void pre_flight_scrub_string(std::string* text) {
  // The whole storage, not only the bytes in use: an earlier, longer value or a cleared one may
  // have left its bytes there.
  if (text->capacity() > 0) {
    text->resize(text->capacity());
    sodium_memzero(text->data(), text->size());
  }
  std::string().swap(*text);
}

void checkout_discard_password() {
  pre_flight_scrub_string(&data_stage.password);
  data_stage.password_purge_pending = true;
}

void stage_data_purge_password_now() {
  pre_flight_scrub_string(&data_stage.password);
  data_stage.password_purge_pending = false;
  pre_flight_scrub_retained_input_messages();
}

void stage_data_frame_boundary() {
  if (data_stage.password_purge_pending) stage_data_purge_password_now();
}

void pre_flight_scrub_retained_input_messages() {
  if (input_events.capacity() > 0) {
    // Every slot of the storage, also those past the events in use: they held earlier frames'
    // typed characters.
    input_events.resize(input_events.capacity());
    sodium_memzero(input_events.data(), input_events.capacity() * sizeof(InputEvent));
  }
  std::vector<InputEvent>().swap(input_events);
  frame_input.last_char = 0;
}
