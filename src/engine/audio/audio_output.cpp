/*
 * Opens SDL's default output device and lets its callback pull the mix straight from the mixer
 * into SDL's buffer. Opening tries the regular audio subsystem first and falls back to the dummy
 * driver if either the subsystem or the device fails. The output's two flags record which way
 * SDL's audio was started, and closing reads them to shut down by the matching call. The mixer has
 * to outlive the open device, since the callback holds only a bare pointer to it.
 */
#include "engine/audio/audio_output.h"

#include <SDL.h>

#include <string>

#include "engine/log/log.h"

namespace {

constexpr u16 DEVICE_BUFFER_FRAMES = 1024;

void SDLCALL mix_callback(void* mixer, Uint8* stream, int bytes) {
  // SDL states the buffer's size in bytes; a stereo float frame takes 8, so 8192 bytes ask for
  // 1024 frames.
  mixer_mix(static_cast<Audio_Mixer*>(mixer), reinterpret_cast<f32*>(stream),
            bytes / static_cast<int>(sizeof(f32) * AUDIO_OUTPUT_CHANNELS));
}

SDL_AudioDeviceID open_device(Audio_Mixer* mixer) {
  SDL_AudioSpec wanted{};
  wanted.freq = AUDIO_OUTPUT_RATE;
  wanted.format = AUDIO_F32SYS;
  wanted.channels = AUDIO_OUTPUT_CHANNELS;
  wanted.samples = DEVICE_BUFFER_FRAMES;
  wanted.callback = mix_callback;
  wanted.userdata = mixer;
  SDL_AudioSpec obtained{};
  // No changes allowed: SDL converts the mix to whatever the device takes.
  return SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
}

}  // namespace

Audio_Result audio_output_open(Audio_Output* output, Audio_Mixer* mixer) {
  *output = Audio_Output{};
  std::string failure;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    output->subsystem = true;
    output->device = open_device(mixer);
    if (output->device == 0) {
      // Copied before the subsystem shuts down, as later SDL calls may replace the error text.
      failure = SDL_GetError();
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      output->subsystem = false;
    }
  } else {
    failure = SDL_GetError();
  }
  if (output->device == 0) {
    log_warning(Log_Subsystem::AUDIO, "No audio device could be opened (%); using SDL's dummy output.", failure);
    if (SDL_AudioInit("dummy") == 0) {
      output->dummy = true;
      output->device = open_device(mixer);
    }
    if (output->device == 0) {
      log_error(Log_Subsystem::AUDIO, "SDL's dummy audio output could not be opened either: %", SDL_GetError());
      if (output->dummy) SDL_AudioQuit();
      output->dummy = false;
      return Audio_Result::FMOD_ERR_OUTPUT_INIT;
    }
  }
  // SDL opens a device paused, so the callback starts running only here.
  SDL_PauseAudioDevice(output->device, 0);
  return Audio_Result::FMOD_OK;
}

void audio_output_close(Audio_Output* output) {
  if (output->device != 0) SDL_CloseAudioDevice(output->device);
  if (output->subsystem) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (output->dummy) SDL_AudioQuit();
  *output = Audio_Output{};
}
