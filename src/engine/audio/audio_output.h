#pragma once
// The system's output: an SDL audio device whose callback runs the mixer on SDL's audio thread.
// A machine without a sound device still gets an output: SDL's dummy driver, which consumes the
// mix in real time and plays it nowhere.
// State: main thread (the callback aside, which only calls mixer_mix).
#include "engine/audio/audio_mixer.h"
#include "engine/base.h"

struct Audio_Output {
  u32 device = 0;             // SDL_AudioDeviceID; 0: closed
  bool dummy = false;         // SDL's audio was started on the dummy driver by hand
  bool subsystem = false;     // SDL's audio subsystem was started through SDL_InitSubSystem
};

// Opens the default device (48 kHz stereo floats; SDL converts for the device) with its
// callback mixing `mixer`, and starts it. When that fails: one warning "No audio device could be
// opened (%); using SDL's dummy output." and the dummy driver. FMOD_ERR_OUTPUT_INIT when even
// that fails.
Audio_Result audio_output_open(Audio_Output* output, Audio_Mixer* mixer);
// Stops the device, waiting for a callback that runs, and shuts SDL's audio down.
void audio_output_close(Audio_Output* output);
