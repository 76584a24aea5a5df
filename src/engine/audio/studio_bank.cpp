// Banks and event descriptions. A bank is a text file of our own:
//
//   quorls audio bank 1
//   event<TAB>event:/Music/Theme<TAB>music/theme.ogg<TAB>loop      (or "once")
//   path<TAB>event:/Music/Theme
//
// "event" lines declare events: the path, the Ogg Vorbis file under the game data folder and
// whether it loops. "path" lines make up the bank's path table; an event is found by its path
// only while a loaded bank's table holds it, so the events' bank and the table's bank can be
// loaded apart (a master bank and its strings bank). Blank lines and lines starting with '#'
// are skipped; anything else is not our format.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/audio/studio_internal.h"
#include "engine/file_io.h"
#include "engine/paths.h"

namespace {

constexpr std::string_view BANK_HEADER = "quorls audio bank 1";
constexpr std::string_view EVENT_PATH_PREFIX = "event:/";

struct Parsed_Event {
  std::string path;
  std::string file;
  bool loop = false;
};

// A bank's whole text is parsed into this before the system is touched, so a bad line near the end
// leaves no half-loaded bank behind.
struct Parsed_Bank {
  std::vector<Parsed_Event> events;
  std::vector<std::string> paths;
};

// Keeps empty fields, so two tabs in a row yield an empty one between them, and a line without
// tabs yields itself. The result thus holds at least one field, which lets the parser read the
// first without a check. The fields are views into the line and last only as long as its text.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// A relative path that stays under the data folder: no leading '/', no ".." component.
bool stays_under_data(std::string_view file) {
  if (file.empty() || file.front() == '/') return false;
  size_t start = 0;
  // Walks the components between slashes. For "music/.." it compares "music", then "..", and
  // refuses; a name such as "a..b" passes because only a whole component counts. Running up to and
  // including the size covers the empty component after a trailing slash, and the step past the
  // last slash ends the loop.
  while (start <= file.size()) {
    size_t slash = file.find('/', start);
    if (slash == std::string_view::npos) slash = file.size();
    if (file.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Turns the text into events and paths, refusing the whole bank at the first line it does not
// understand. On failure the bank may already hold the lines before that one, so the caller must
// drop it.
bool parse_bank(std::string_view text, Parsed_Bank* bank) {
  bool header = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // Accepts files with Windows line endings; otherwise the carriage return would stick to the
    // last field and the header would not match.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The header has to be the very first line: blank lines and '#' lines are skipped only after
    // it.
    if (!header) {
      if (line != BANK_HEADER) return false;
      header = true;
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> fields = split_tabs(line);
    if (fields[0] == "event" && fields.size() == 4) {
      if (!fields[1].starts_with(EVENT_PATH_PREFIX) || !stays_under_data(fields[2])) return false;
      if (fields[3] != "loop" && fields[3] != "once") return false;
      // An event declared twice in one file makes the file malformed. A clash with an event of
      // another loaded bank is found later and gets a different result. Repeated "path" lines are
      // accepted.
      for (const Parsed_Event& e : bank->events) {
        if (e.path == fields[1]) return false;
      }
      bank->events.push_back({std::string(fields[1]), std::string(fields[2]), fields[3] == "loop"});
    } else if (fields[0] == "path" && fields.size() == 2 && fields[1].starts_with(EVENT_PATH_PREFIX)) {
      bank->paths.emplace_back(fields[1]);
    } else {
      return false;
    }
  }
  // False for an empty file, where the loop never ran and no header was seen.
  return header;
}

// Returns the lowest free slot, generation 0 marking a free one, or appends a slot. The slot still
// counts as free until the caller gives it a generation, so that must happen before the next
// claim. Appending may move the vector's elements, which leaves earlier pointers and references to
// its slots dangling.
template <typename Slot>
u32 claim_slot(std::vector<Slot>* slots) {
  for (u32 i = 0; i < slots->size(); i++) {
    if ((*slots)[i].generation == 0) return i;
  }
  slots->emplace_back();
  return static_cast<u32>(slots->size() - 1);
}

bool event_loaded(const Studio_System* system, std::string_view path) {
  for (const Description_Slot& d : system->descriptions) {
    if (d.generation != 0 && d.path == path) return true;
  }
  return false;
}

// Finds the slot a handle names, or null. The test for an empty handle is needed because a free
// slot also has generation 0 and would otherwise match. A slot reused at generation 8 refuses a
// handle that still carries 7.
template <typename Handle, typename Slot>
Slot* resolve_in(std::vector<Slot>& slots, Handle handle) {
  if (!handle || handle.index >= slots.size()) return nullptr;
  Slot& slot = slots[handle.index];
  return slot.generation == handle.generation ? &slot : nullptr;
}

}  // namespace

// With no live system, no handle resolves. The pointer returned here and by the two overloads
// below holds only until its slot vector grows, so it should not be kept across a claim.
Bank_Slot* studio_resolve(Studio_Bank bank) {
  return studio_live_system ? resolve_in(studio_live_system->banks, bank) : nullptr;
}
Description_Slot* studio_resolve(Studio_Event_Description description) {
  return studio_live_system ? resolve_in(studio_live_system->descriptions, description) : nullptr;
}
Instance_Slot* studio_resolve(Studio_Event_Instance instance) {
  return studio_live_system ? resolve_in(studio_live_system->instances, instance) : nullptr;
}

// Searches the path tables of all loaded banks, not just the one that declares the event, and says
// nothing about whether the event itself is loaded.
bool studio_path_known(const Studio_System* system, std::string_view path) {
  for (u32 index : system->bank_order) {
    const std::vector<std::string>& paths = system->banks[index].paths;
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) return true;
  }
  return false;
}

// Frees an instance's slot and detaches it from its voice and its description. With `stop_voice`
// false the voice is left to sound on by itself; with true a stop is queued among the pending
// commands, so silence comes with a later hand-over to the mixer, not within this call.
void studio_free_instance(Studio_System* system, u32 index, bool stop_voice) {
  Instance_Slot& instance = system->instances[index];
  if (instance.voice != 0) {
    if (stop_voice) system->pending.push_back({.kind = Mixer_Command::STOP_NOW, .voice = instance.voice});
    system->voice_instances.erase(instance.voice);
  }
  // Has to come before the reset below, which wipes the description index read here.
  std::erase(system->descriptions[instance.description].instances, index);
  instance = Instance_Slot{};
}

// Works in two phases: everything that can be refused is checked first, and only then are slots
// claimed and filled. A failed load therefore leaves the system's banks and events as they were.
Audio_Result studio_system_load_bank_file(Studio_System* system, const char* path, u32 flags, Studio_Bank* bank) {
  STUDIO_INJECTED("studio_system_load_bank_file");
  if (!system || system != studio_live_system) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!path || !bank || flags != 0) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *bank = {};
  if (!system->initialized) return Audio_Result::FMOD_ERR_UNINITIALIZED;
  struct stat status {};
  if (stat(path, &status) != 0) {
    // ENOTDIR means that a parent in the path is a plain file, so the bank cannot exist there and
    // counts as not found. Other failures, such as a denied folder, count as a bad file.
    return errno == ENOENT || errno == ENOTDIR ? Audio_Result::FMOD_ERR_FILE_NOTFOUND : Audio_Result::FMOD_ERR_FILE_BAD;
  }
  std::string text;
  if (!S_ISREG(status.st_mode) || !read_entire_file_quietly(path, &text)) return Audio_Result::FMOD_ERR_FILE_BAD;
  Parsed_Bank parsed;
  if (!parse_bank(text, &parsed)) return Audio_Result::FMOD_ERR_FORMAT;
  // Needed besides the event check below, because a bank with only "path" lines has no events that
  // could clash. The file names are compared as text.
  for (u32 index : system->bank_order) {
    if (system->banks[index].file == path) return Audio_Result::FMOD_ERR_EVENT_ALREADY_LOADED;
  }
  std::vector<Audio_Stream_Info> infos(parsed.events.size());
  std::vector<std::string> files(parsed.events.size());
  const std::string data = game_path("data");
  for (size_t i = 0; i < parsed.events.size(); i++) {
    if (event_loaded(system, parsed.events[i].path)) return Audio_Result::FMOD_ERR_EVENT_ALREADY_LOADED;
    files[i] = data + "/" + parsed.events[i].file;
    // The null stream asks only for the file's info, kept for the description's length. One
    // missing or unsuitable audio file fails the whole bank with that file's own result.
    const Audio_Result probed = audio_stream_open(files[i], parsed.events[i].loop, nullptr, &infos[i]);
    if (probed != Audio_Result::FMOD_OK) return probed;
  }

  const u32 bank_index = claim_slot(&system->banks);
  Bank_Slot& slot = system->banks[bank_index];
  slot.generation = studio_next_generation();
  slot.file = path;
  slot.paths = std::move(parsed.paths);
  for (size_t i = 0; i < parsed.events.size(); i++) {
    const u32 d = claim_slot(&system->descriptions);
    // Taken anew in each round, after the claim, because claiming may have moved the descriptions.
    // The bank's slot lives in another vector and stays put.
    Description_Slot& description = system->descriptions[d];
    description.generation = studio_next_generation();
    description.bank = bank_index;
    description.path = std::move(parsed.events[i].path);
    description.file = std::move(files[i]);
    description.loop = parsed.events[i].loop;
    description.info = infos[i];
    system->banks[bank_index].descriptions.push_back(d);
  }
  // Joining the load order is what makes the bank's path table visible to lookups and the bank
  // itself to the counts and lists.
  system->bank_order.push_back(bank_index);
  *bank = {bank_index, system->banks[bank_index].generation};
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_bank_unload(Studio_Bank bank) {
  STUDIO_INJECTED("studio_bank_unload");
  Bank_Slot* slot = studio_resolve(bank);
  if (!slot) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  Studio_System* system = studio_live_system;
  for (u32 d : slot->descriptions) {
    // Freeing an instance removes it from this very list, so the loop takes the last one until
    // none remain instead of iterating.
    while (!system->descriptions[d].instances.empty()) {
      studio_free_instance(system, system->descriptions[d].instances.back(), true);
    }
    // Back to generation 0: handles to the event stop resolving and the slot can be claimed again.
    system->descriptions[d] = Description_Slot{};
  }
  std::erase(system->bank_order, bank.index);
  *slot = Bank_Slot{};
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_system_get_bank_count(Studio_System* system, s32* count) {
  STUDIO_INJECTED("studio_system_get_bank_count");
  if (!system || system != studio_live_system) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!count) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *count = static_cast<s32>(system->bank_order.size());
  return Audio_Result::FMOD_OK;
}

// Lists banks in the order they were loaded. The count is the number written, not the total: with
// three banks and a capacity of 2 it is 2. A capacity of 0 allows a null array and gives 0.
Audio_Result studio_system_get_bank_list(Studio_System* system, Studio_Bank* banks, s32 capacity, s32* count) {
  STUDIO_INJECTED("studio_system_get_bank_list");
  if (!system || system != studio_live_system) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!count || capacity < 0 || (!banks && capacity > 0)) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  s32 n = 0;
  for (u32 index : system->bank_order) {
    if (n == capacity) break;
    banks[n++] = {index, system->banks[index].generation};
  }
  *count = n;
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_bank_get_event_count(Studio_Bank bank, s32* count) {
  STUDIO_INJECTED("studio_bank_get_event_count");
  const Bank_Slot* slot = studio_resolve(bank);
  if (!slot) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!count) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *count = static_cast<s32>(slot->descriptions.size());
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_bank_get_event_list(Studio_Bank bank, Studio_Event_Description* descriptions, s32 capacity,
                                        s32* count) {
  STUDIO_INJECTED("studio_bank_get_event_list");
  const Bank_Slot* slot = studio_resolve(bank);
  if (!slot) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!count || capacity < 0 || (!descriptions && capacity > 0)) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  s32 n = 0;
  // Follows the order of the "event" lines in the bank file, cutting off at the capacity as the
  // bank list does.
  for (u32 d : slot->descriptions) {
    if (n == capacity) break;
    descriptions[n++] = {d, studio_live_system->descriptions[d].generation};
  }
  *count = n;
  return Audio_Result::FMOD_OK;
}

// Needs both halves, the path in some loaded table and a live event with that path; lacking either
// gives the same result. Loading refuses duplicate event paths, so the first match is the only
// one.
Audio_Result studio_system_get_event(Studio_System* system, const char* path, Studio_Event_Description* description) {
  STUDIO_INJECTED("studio_system_get_event");
  if (!system || system != studio_live_system) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!path || !description) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *description = {};
  if (!studio_path_known(system, path)) return Audio_Result::FMOD_ERR_EVENT_NOTFOUND;
  for (u32 i = 0; i < system->descriptions.size(); i++) {
    const Description_Slot& d = system->descriptions[i];
    if (d.generation != 0 && d.path == path) {
      *description = {i, d.generation};
      return Audio_Result::FMOD_OK;
    }
  }
  return Audio_Result::FMOD_ERR_EVENT_NOTFOUND;
}

Audio_Result studio_event_description_create_instance(Studio_Event_Description description,
                                                      Studio_Event_Instance* instance) {
  STUDIO_INJECTED("studio_event_description_create_instance");
  // Cleared before the handle is checked, so a refused call still leaves the caller with an empty
  // handle, not a stale one.
  if (instance) *instance = {};
  Description_Slot* slot = studio_resolve(description);
  if (!slot) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!instance) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  Studio_System* system = studio_live_system;
  // Only a slot is set up here, and no audio file is opened. The claim may move the other instance
  // slots, so the new one is reached through its index.
  const u32 index = claim_slot(&system->instances);
  Instance_Slot& created = system->instances[index];
  created.generation = studio_next_generation();
  created.description = description.index;
  // This list is what unloading the bank walks to free the event's instances, so each live
  // instance has to be in it.
  system->descriptions[description.index].instances.push_back(index);
  *instance = {index, created.generation};
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_event_description_get_instance_count(Studio_Event_Description description, s32* count) {
  STUDIO_INJECTED("studio_event_description_get_instance_count");
  const Description_Slot* slot = studio_resolve(description);
  if (!slot) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!count) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *count = static_cast<s32>(slot->instances.size());
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_event_description_get_instance_list(Studio_Event_Description description,
                                                        Studio_Event_Instance* instances, s32 capacity, s32* count) {
  STUDIO_INJECTED("studio_event_description_get_instance_list");
  const Description_Slot* slot = studio_resolve(description);
  if (!slot) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!count || capacity < 0 || (!instances && capacity > 0)) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  s32 n = 0;
  for (u32 i : slot->instances) {
    if (n == capacity) break;
    instances[n++] = {i, studio_live_system->instances[i].generation};
  }
  *count = n;
  return Audio_Result::FMOD_OK;
}

Audio_Result studio_event_description_get_path(Studio_Event_Description description, char* buffer, s32 size,
                                               s32* retrieved) {
  STUDIO_INJECTED("studio_event_description_get_path");
  const Description_Slot* slot = studio_resolve(description);
  if (!slot) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (size < 0 || (!buffer && size > 0)) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  if (!studio_path_known(studio_live_system, slot->path)) return Audio_Result::FMOD_ERR_EVENT_NOTFOUND;
  const s32 needed = static_cast<s32>(slot->path.size()) + 1;
  if (retrieved) *retrieved = needed;
  // A size of 0, with a null buffer allowed, is a way to ask for the needed size: the call reports
  // it and returns the truncated result.
  if (size == 0) return Audio_Result::FMOD_ERR_TRUNCATED;
  // Leaves room for the NUL. "event:/Music/Theme" has 18 characters and needs 19 bytes; a buffer
  // of 10 receives "event:/Mu" and its NUL, and the result is truncated, while `retrieved` still
  // says 19.
  const s32 copied = std::min(needed - 1, size - 1);
  std::memcpy(buffer, slot->path.data(), static_cast<size_t>(copied));
  buffer[copied] = '\0';
  return copied == needed - 1 ? Audio_Result::FMOD_OK : Audio_Result::FMOD_ERR_TRUNCATED;
}

// The length at normal pitch, rounded down: 100000 frames at 48000 per second give 2083 ms.
// Multiplying before dividing keeps the part below a second, and the 64-bit frame count keeps the
// product from overflowing 32 bits.
Audio_Result studio_event_description_get_length(Studio_Event_Description description, s32* milliseconds) {
  STUDIO_INJECTED("studio_event_description_get_length");
  const Description_Slot* slot = studio_resolve(description);
  if (!slot) return Audio_Result::FMOD_ERR_INVALID_HANDLE;
  if (!milliseconds) return Audio_Result::FMOD_ERR_INVALID_PARAM;
  *milliseconds = static_cast<s32>(slot->info.frames * 1000 / slot->info.rate);
  return Audio_Result::FMOD_OK;
}
