/*
 * Registers textures by name, taking each from an image file or from a texture made in code. A
 * directory load turns files into jobs, decodes them on worker threads and uploads and stores the
 * results on the calling thread; a single load runs the same steps in one call. Files that fail to
 * decode end in the substitute path, so their names still resolve to an entry. Decoding runs
 * without the lock, which is taken exclusively for changes to the registry and shared for lookups.
 * The manager must be initialised before the first load, because that fixes the decoder's row
 * order.
 */
#include "engine/renderer/texture/texture_manager.h"

#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/assert.h"
#include "engine/graphics/vulkan/context.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/paths.h"
#include "engine/renderer/texture/asset_fallback.h"
#include "engine/renderer/texture/texture_fallback.h"
#include "engine/thread_group.h"

namespace {

using Texture_Registry = Asset_Id_Table<Texture>;

struct Texture_Manager {
  // Guards the two fields below, and is the same lock that asset_registries_lock() hands out.
  Reader_Writer_Lock lock;
  Texture_Registry textures;
  u64 generation = 1;  // 0 stands for "never looked up" in caches
};

// Built on first use, which C++ makes thread-safe, so the lock exists whatever order other static
// objects are built in.
Texture_Manager& manager() {
  static Texture_Manager instance;
  return instance;
}

constexpr s32 TEXTURE_DECODE_THREADS = 8;
// Limits the decoded images that wait in memory for their upload. With 100 files, 64 jobs are
// queued at once and the other 36 follow one by one as results are registered.
constexpr size_t TEXTURE_DECODE_IN_FLIGHT = 64;

// The file's base name without folders and extension.
std::string_view texture_name_for_path(std::string_view path) {
  // Only '/' separates folders and only the last dot ends the name: "ui/button.v2.png" gives
  // "button.v2". Files in different folders with the same base name therefore share one name.
  size_t slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  return dot == std::string_view::npos ? base : base.substr(0, dot);
}

// The comparison is case sensitive, so "tree.PNG" is left out of a directory load.
bool is_directory_texture_extension(std::string_view extension) {
  return extension == ".png" || extension == ".jpg" || extension == ".tga" || extension == ".bmp" ||
         extension == ".jpeg";
}

std::string decode_failure_reason() {
  const char* reason = stbi_failure_reason();
  return reason && *reason ? std::string(reason) : std::string("unknown");
}

// The error_code overload does not throw; a path that cannot be queried counts as absent.
bool file_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Stores the entry (replacing one of the same name) with the next index.
Texture* store_texture(Texture texture) {
  Texture_Manager& m = manager();
  std::unique_lock lock(m.lock);
  // The index is the entry count before insertion, so it has to be read under the same exclusive
  // lock as the insertion.
  texture.index = u32(m.textures.size());
  auto [it, inserted] = m.textures.insert_or_assign(texture.name, std::move(texture));
  return &it->second;
}

// Runs on a worker and touches only its own job, never the registry or the GPU. The job belongs to
// the worker until the group reports it as completed.
Thread_Continue_Status decode_texture_job(Thread_Group*, Thread_Group_Worker*, void* work) {
  Texture_Decode_Job* job = static_cast<Texture_Decode_Job*>(work);
  int width = 0;
  int height = 0;
  int channels = 0;
  // The last argument makes the decoder deliver four channels whatever the file holds, which is
  // why entries record 4 and `channels` is not used.
  job->pixels = stbi_load(job->path.c_str(), &width, &height, &channels, 4);
  if (job->pixels) {
    job->width = width;
    job->height = height;
  } else {
    job->file_exists = file_exists(job->path);
    // Read on the thread that decoded, before it takes another job, because the decoder keeps only
    // its latest failure.
    job->failure_reason = decode_failure_reason();
  }
  reset_temporary_storage();
  return Thread_Continue_Status::CONTINUE;
}

// A decode failure: logged once with what the decoder said, then the name's substitute.
Texture* register_missing_texture(std::string_view name, std::string_view path, bool exists, std::string_view reason,
                                  bool srgb) {
  // Directory jobs carry full paths. Cutting off the game root keeps words in the folders above it
  // from deciding the category.
  std::string_view fallback_id = fallback_texture_id_for_name(path_relative_to_game_root(path));
  log_asset_fallback_once("texture", path, fallback_id,
                          tprint("exists=%, stbi=%", exists, reason.empty() ? std::string_view("unknown") : reason));
  return create_missing_texture_entry(name, path, srgb);
}

// A decoded image as an entry, uploaded (kept even when the upload fails: the name exists, not
// uploaded); the decoder's pixels are freed.
Texture uploaded_decoded_texture(std::string_view path, std::string_view name, s32 width, s32 height, u8* pixels,
                                 bool srgb) {
  Texture texture;
  texture.path = std::string(path);
  texture.name = std::string(name);
  texture.width = width;
  texture.height = height;
  texture.channels = 4;
  texture.srgb = srgb;
  dx_upload_texture(width, height, pixels, &texture);
  // The pixels are freed here on success and on failure of the upload, so the caller must not use
  // the pointer again.
  stbi_image_free(pixels);
  return texture;
}

}  // namespace

Reader_Writer_Lock& asset_registries_lock() { return manager().lock; }

// Takes no lock itself, so get() can call it under a shared lock and the directory load can hold
// one lock over a whole series of lookups.
Texture* find_texture_locked(std::string_view name) {
  Texture_Registry& textures = manager().textures;
  auto it = textures.find(name);
  return it == textures.end() ? nullptr : &it->second;
}

u64 texture_registry_generation() { return manager().generation; }

// The flip setting is global in stb_image and so reaches the decode workers too; it must be set
// before any of them starts.
void init_texture_manager() {
  // Row 0 of every decoded image is its top row, as texture coordinates expect.
  stbi_set_flip_vertically_on_load(0);
  init_fallback_texture();
}

void deinit_texture_manager() {
  Texture_Manager& m = manager();
  {
    // Destroying, clearing and raising the generation happen under one exclusive lock, so a reader
    // sees either the old entries with the old number or an empty registry with the new one.
    std::unique_lock lock(m.lock);
    for (auto& [name, texture] : m.textures) destroy_texture(&texture);
    m.textures.clear();
    m.generation++;
  }
  asset_fallback_reset();
  clear_shader_fallback_diagnostics();
}

// Substitutes count as entries too, the category fallbacks among them.
s64 texture_count() {
  std::shared_lock lock(asset_registries_lock());
  return s64(manager().textures.size());
}

// The lock covers the lookup, not the use of the result. The main thread may keep the pointer
// because it is the only writer.
Texture* get(texture_id name) {
  std::shared_lock lock(asset_registries_lock());
  return find_texture_locked(name.text);
}

Texture* register_texture(const Texture& texture) {
  Texture_Manager& m = manager();
  std::unique_lock lock(m.lock);
  bool taken = m.textures.count(texture.name) != 0;
  quorls_assert(!taken, "Texture '%' is already registered.", texture.name);
  // Where the assertion lets execution go on, the first entry stays as it is and the new texture
  // is not stored.
  if (taken) return &m.textures.find(texture.name)->second;
  Texture stored = texture;
  stored.index = u32(m.textures.size());
  return &m.textures.emplace(stored.name, std::move(stored)).first->second;
}

void register_decoded_texture(Texture_Decode_Job* job) {
  if (!job->pixels) {
    register_missing_texture(job->name, job->path, job->file_exists, job->failure_reason, job->srgb);
    return;
  }
  store_texture(uploaded_decoded_texture(job->path, job->name, job->width, job->height, job->pixels, job->srgb));
  // The upload step has already freed the pixels; clearing the pointer keeps the job from holding
  // a dangling one.
  job->pixels = nullptr;
}

void load_textures_from_directory(std::string_view directory, bool srgb) {
  std::string root = game_path(directory);
  std::error_code error;
  if (!std::filesystem::is_directory(root, error)) {
    // A missing directory is only logged, under the category its own name gives; no substitute is
    // registered, since there is no file name to register it under.
    log_asset_fallback_once("texture directory", directory, fallback_texture_id_for_name(directory));
    return;
  }
  // Sorted, so "the first file of a name wins" picks the same file on every machine.
  std::vector<std::filesystem::path> files;
  // The error_code forms keep the walk from throwing. An error ends it, and the files found up to
  // then are still loaded.
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // A separate error variable, so that one file whose status cannot be read is skipped without
    // ending the walk.
    std::error_code status_error;
    if (!it->is_regular_file(status_error)) continue;
    if (!is_directory_texture_extension(it->path().extension().native())) continue;
    files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());

  std::vector<Texture_Decode_Job> jobs;
  {
    std::unordered_set<std::string_view> collected;
    // Held only while names are compared. It must be released before registration, which takes the
    // same lock exclusively on this thread.
    std::shared_lock lock(asset_registries_lock());
    jobs.reserve(files.size());
    for (const std::filesystem::path& file : files) {
      std::string_view name = texture_name_for_path(file.native());
      // Skips names registered earlier and names already taken in this walk: of "a/tree.png" and
      // "b/tree.tga" only the first becomes a job.
      if (find_texture_locked(name) || collected.count(name)) continue;
      collected.insert(name);  // views into `files`, which outlives the set
      Texture_Decode_Job job;
      job.path = file.native();
      job.name = std::string(name);
      job.srgb = srgb;
      jobs.push_back(std::move(job));
    }
  }
  if (jobs.empty()) return;

  Thread_Group group;
  Thread_Group_Config config;
  config.thread_count = TEXTURE_DECODE_THREADS;
  config.proc = decode_texture_job;
  config.name = "texture decode";
  group.start(config);
  size_t added = 0;
  size_t returned = 0;
  // Workers receive addresses into `jobs`, so the vector must not grow from here on and must
  // outlive the group's work.
  for (; added < jobs.size() && added < TEXTURE_DECODE_IN_FLIGHT; added++) group.add_work(&jobs[added]);
  std::vector<void*> completed;
  while (returned < jobs.size()) {
    completed.clear();
    if (group.wait_for_completed_work(completed, 1, s64(jobs.size())) == 0) break;  // the workers stopped
    for (void* work : completed) {
      register_decoded_texture(static_cast<Texture_Decode_Job*>(work));
      returned++;
      // One new job for each one registered keeps the number outstanding at the limit until the
      // list runs out.
      if (added < jobs.size()) group.add_work(&jobs[added++]);
    }
  }
  group.shutdown();
}

void load_default_textures() { load_textures_from_directory("data/textures", true); }

Texture* load_texture(std::string_view path, bool srgb) {
  std::string_view name = texture_name_for_path(path);
  // An existing entry is returned whatever its folder or sRGB setting. It may also be the
  // substitute from an earlier failure, in which case the file is not tried again here;
  // reload_texture does that.
  if (Texture* existing = get(texture_id{name})) return existing;
  std::string resolved = game_path(path);
  int width = 0;
  int height = 0;
  int channels = 0;
  u8* pixels = stbi_load(resolved.c_str(), &width, &height, &channels, 4);
  if (!pixels) return register_missing_texture(name, path, file_exists(resolved), decode_failure_reason(), srgb);
  return store_texture(uploaded_decoded_texture(path, name, width, height, pixels, srgb));
}

// Decodes before taking the lock, so readers wait only for the GPU upload and not for the file.
// The entry is changed in place, which keeps pointers to it valid.
bool reload_texture(std::string_view path) {
  std::string_view name = texture_name_for_path(path);
  Texture* entry = get(texture_id{name});
  // A name seen for the first time is loaded as sRGB. A file that fails to decode still gives true
  // here, because its substitute is an entry.
  if (!entry) return load_texture(path, true) != nullptr;
  std::string resolved = game_path(path);
  int width = 0;
  int height = 0;
  int channels = 0;
  u8* pixels = stbi_load(resolved.c_str(), &width, &height, &channels, 4);
  if (!pixels) {
    log_warning(Log_Subsystem::RENDERER, "Texture hot reload: failed to decode '%' (%); keeping last-good texture.",
                path, decode_failure_reason());
    return false;
  }
  bool reuploaded = false;
  {
    // Workers copy the entry's GPU handles out under the shared lock; they must not see them
    // half-replaced.
    std::unique_lock lock(asset_registries_lock());
    reuploaded = dx_reupload_texture(width, height, pixels, entry);
    // Size and state change only together with the pixels, so a failed upload leaves the entry
    // describing the image it still shows.
    if (reuploaded) {
      entry->width = width;
      entry->height = height;
      entry->channels = 4;
      entry->source_unavailable = false;
    }
  }
  stbi_image_free(pixels);
  if (!reuploaded) {
    log_error(Log_Subsystem::RENDERER, "Texture hot reload: GPU re-upload failed for '%' (%x%); keeping last-good texture.",
              path, width, height);
  }
  return reuploaded;
}

// The result is not in the registry, so deinit_texture_manager() does not destroy it unless the
// caller registers it. The source pixels are not freed here.
Texture make_texture_from_data(const void* pixels, s32 width, s32 height, s32 channels, bool srgb) {
  Texture texture;
  if (!pixels) {
    log_asset_fallback_once("texture data", "<null>", MISSING_TEXTURE_DATA);
    return make_solid_texture(MISSING_TEXTURE_DATA, MISSING_TEXTURE_DATA,
                              fallback_texture_color_for_id(MISSING_TEXTURE_DATA), srgb);
  }
  texture.width = width;
  texture.height = height;
  texture.channels = channels;
  texture.srgb = srgb;
  dx_upload_texture(width, height, pixels, &texture);
  return texture;
}

Texture make_texture_3d_from_data(const void* voxels, s32 width, s32 height, s32 depth, s32 channels, bool srgb) {
  Texture texture;
  // Checked before anything is uploaded; unlike the 2D version, a refusal returns an empty texture
  // and not a coloured one.
  if (!voxels || width <= 0 || height <= 0 || depth <= 0) {
    log_asset_fallback_once("texture volume", "<null>", MISSING_TEXTURE_DATA);
    return texture;
  }
  texture.width = width;
  texture.height = height;
  texture.depth = depth;
  texture.channels = channels;
  texture.srgb = srgb;
  dx_upload_texture_3d(width, height, depth, voxels, &texture);
  return texture;
}

Texture* find_texture_by_resolved_path(std::string_view path) {
  std::shared_lock lock(asset_registries_lock());
  // Walks the registry and resolves each stored path until one matches, so the cost grows with the
  // number of textures. The stored path may be relative or full, depending on how the texture was
  // loaded.
  for (auto& [name, texture] : manager().textures) {
    if (game_path(texture.path) == path) return &texture;
  }
  return nullptr;
}
