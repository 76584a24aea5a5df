#pragma once
// The texture picker: the texture-sheet editor chooses a sheet's texture with the open-file
// dialog. The dialog answers through a callback that may run on another thread; the picker
// carries the answer across under its lock, and the main thread matches the chosen file against
// the textures loaded from data/textures and sets the sheet's texture id (in memory; the
// editor's Save writes it). It never loads an image and never touches the sheet registry off
// the main thread.
// State: the picker lock guards the pending result and the ready flag (any thread); the open
// flag is main-thread only. Each dialog has its own request record, freed by the callback.
#include <string_view>

#include "engine/base.h"
#include "engine/memory.h"
#include "engine/strings.h"

// One dialog's request: a copy of the sheet's name, and the allocator both were made with, so
// the callback, running without the main thread's context, frees the record and hands the name
// on with the right allocator.
struct Texture_Picker_Request {
  String sheet_name;
  Allocator allocator;
};

// The two filters of the dialog, in this order.
inline constexpr std::string_view TEXTURE_PICKER_IMAGE_FILTER_NAME = "Image files";
inline constexpr std::string_view TEXTURE_PICKER_IMAGE_FILTER_PATTERN = "png;jpg;jpeg;bmp;tga";

// Starts a dialog for the sheet of that name; returns at once.
void open_texture_picker_dialog(std::string_view sheet_name);
// The dialog's callback (`request` is the Texture_Picker_Request): stores the first chosen path,
// or an empty one, with the request's sheet name as the pending result, replacing one not yet
// taken, and frees the request. Any thread.
void texture_picker_dialog_callback(void* request, const char* const* filelist, int filter);
// The main-thread half, at the start of every frame the editor draws: takes a pending result,
// logs it, and sets the sheet's texture to the loaded texture of the chosen path.
void texture_picker_process_pending_result();
// A dialog was requested and its result not yet taken (the editor disables Browse meanwhile).
bool texture_picker_open();
// Forgets the open flag and frees a pending result (tests, shutdown).
void reset_texture_picker();
