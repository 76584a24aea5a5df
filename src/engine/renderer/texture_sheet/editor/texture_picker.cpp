/*
 * Runs the file dialog for a sheet and applies its answer later on the main thread. The request
 * record travels through the dialog as userdata. The callback turns it into the pending result
 * under `picker_lock`, and the per-frame call takes that result, finds the loaded texture by path
 * and writes its name into the sheet. Owned strings change hands by plain struct copy, with the
 * source then cleared or overwritten, so one holder is left to free them, after the lock is
 * released.
 */
#include "engine/renderer/texture_sheet/editor/texture_picker.h"

#include <mutex>
#include <new>

#include "engine/log/log.h"
#include "engine/paths.h"
#include "engine/renderer/frame/render_commands.h"
#include "engine/renderer/texture/texture_manager.h"
#include "engine/renderer/texture_sheet/editor/open_file_dialog.h"
#include "engine/renderer/texture_sheet/editor/texture_sheet_editor.h"
#include "engine/renderer/texture_sheet/texture_sheet.h"
#include "engine/renderer/texture_sheet/texture_sheet_registry.h"

namespace {

// A string and the allocator that holds its bytes.
struct Owned_Text {
  String text;
  Allocator allocator;

  // Copies share the same bytes, so only one of them may be released. Null text is skipped, so a
  // default-constructed value never calls its empty allocator.
  void release() {
    if (text.data) allocator.free(text.data, size_t(text.count));
    text = String{};
  }
};

// Guards `pending_*` and `result_ready`; lives for the run.
std::mutex picker_lock;
// Kept apart from the path because an empty path is also an answer: the dialog was cancelled or
// failed.
bool result_ready = false;
Owned_Text pending_sheet_name;
Owned_Text pending_path;
// Main thread only.
bool picker_open = false;

constexpr Dialog_File_Filter PICKER_FILTERS[] = {
    {TEXTURE_PICKER_IMAGE_FILTER_NAME.data(), TEXTURE_PICKER_IMAGE_FILTER_PATTERN.data()},
    {"All files", "*"},
};

}  // namespace

bool texture_picker_open() { return picker_open; }

void open_texture_picker_dialog(std::string_view sheet_name) {
  picker_open = true;
  // Outlives the frame: the dialog may answer many frames later, on another thread.
  const Allocator allocator = long_lived_allocator();
  auto* request = static_cast<Texture_Picker_Request*>(
      allocator.alloc(sizeof(Texture_Picker_Request), alignof(Texture_Picker_Request)));
  new (request) Texture_Picker_Request{string_copy(string_view_of(sheet_name), allocator), allocator};
  const std::string folder = game_path("data/textures") + "/";
  // The count must match PICKER_FILTERS. The local folder string may end with this call because
  // the port copies it.
  open_file_dialog_port.show_open_file_dialog(texture_picker_dialog_callback, request, render_frame_state.window,
                                              PICKER_FILTERS, 2, folder.c_str(), false);
}

void texture_picker_dialog_callback(void* userdata, const char* const* filelist, int) {
  auto* request = static_cast<Texture_Picker_Request*>(userdata);
  // Copied out because the request itself is freed with it at the end.
  const Allocator allocator = request->allocator;
  Owned_Text path{{}, allocator};
  // A null list (error) and an empty one (cancelled) both leave the path empty, and the main
  // thread treats them alike.
  if (filelist && filelist[0]) path.text = string_copy(string_view_of(filelist[0]), allocator);
  Owned_Text replaced_name;
  Owned_Text replaced_path;
  {
    std::lock_guard lock(picker_lock);
    // An answer nobody took is moved out here and freed after the lock, or its strings would leak
    // when overwritten.
    if (result_ready) {
      replaced_name = pending_sheet_name;
      replaced_path = pending_path;
    }
    pending_sheet_name = {request->sheet_name, allocator};
    pending_path = path;
    result_ready = true;
  }
  replaced_name.release();
  replaced_path.release();
  // The name now belongs to the pending result.
  allocator.free(request, sizeof(Texture_Picker_Request));
}

void texture_picker_process_pending_result() {
  if (!picker_open) return;
  Owned_Text sheet_name;
  Owned_Text path;
  bool taken = false;
  {
    std::lock_guard lock(picker_lock);
    if (result_ready) {
      sheet_name = pending_sheet_name;
      path = pending_path;
      pending_sheet_name = {};
      pending_path = {};
      result_ready = false;
      taken = true;
    }
  }
  if (!taken) return;  // the dialog is still open
  picker_open = false;
  // Both views point into the strings released at the end, so nothing may use them after that.
  const std::string_view name = sheet_name.text.view();
  const std::string_view chosen = path.text.view();
  log_info(Log_Subsystem::RENDERER, "Texture picker: dialog closed for sheet '%', chosen path '%' (% chars).", name,
           chosen, chosen.size());
  if (chosen.empty()) {
    log_info(Log_Subsystem::RENDERER, "Texture picker: no file selected (canceled or dialog error).");
  } else if (Texture* texture = find_texture_by_resolved_path(chosen); !texture) {
    log_warning(Log_Subsystem::RENDERER, "Texture picker: '%' did not match a loaded texture under data/textures.",
                chosen);
  } else {
    const std::string texture_name = texture->name;
    log_info(Log_Subsystem::RENDERER, "Texture picker: matched texture '%' (resolved path '%').", texture_name, chosen);
    // Looked up again by name, since the sheet may have been deleted or renamed while the dialog
    // was open.
    if (TextureSheet* sheet = get(texture_sheet_id{name})) {
      edit_texture_sheet([&] {
        free_owned_asset_name(&sheet->texture);
        sheet->texture = owned_asset_name(texture_name);
      });
      log_info(Log_Subsystem::RENDERER, "Texture picker: set sheet '%'.texture = '%'.", name, texture_name);
    } else {
      log_error(Log_Subsystem::RENDERER, "Texture picker: sheet '%' not found -- texture NOT set.", name);
    }
  }
  sheet_name.release();
  path.release();
}

void reset_texture_picker() {
  picker_open = false;
  Owned_Text name;
  Owned_Text path;
  {
    std::lock_guard lock(picker_lock);
    name = pending_sheet_name;
    path = pending_path;
    pending_sheet_name = {};
    pending_path = {};
    result_ready = false;
  }
  name.release();
  path.release();
}
