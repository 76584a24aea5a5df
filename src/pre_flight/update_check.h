#pragma once
// The update check: once per process, on a worker thread, the update service's signed release
// manifest (its platform folder "linux/"), or failing that its directory listing, tells whether a
// newer client release exists. Only a manifest whose Ed25519 signature verifies against the
// program's key makes a release installable; the listing can only announce one.
// State: the frame thread starts and polls; the worker writes the results before it ends and
// the frame thread reads them only after it saw the end (release/acquire on `done`).
#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "engine/base.h"

struct Release_Version {
  u8 major = 0;
  u8 minor = 0;
  u8 patch = 0;
  auto operator<=>(const Release_Version&) const = default;
};

struct Update_Check_State {
  bool started = false;
  bool completed = false;
  bool has_update = false;
  Release_Version latest{};
  bool have_manifest = false;
  std::string archive;
  s64 archive_bytes = 0;
  std::string sha256;
  std::string notes;
  // The worker and its end, seen by the frame thread without waiting.
  std::thread worker;
  std::atomic<bool> done{false};
  // Read on the frame thread before the worker starts.
  std::string base_url;
  std::string public_key_hex;
};
extern Update_Check_State update_check;

inline constexpr std::string_view UPDATE_PLATFORM_FOLDER = "linux/";
inline constexpr std::string_view UPDATE_DEFAULT_BASE_URL = "https://updates.quorls.net/client/";
// The release key's public half (64 hexadecimal digits); QUORLS_UPDATE_PUBLIC_KEY overrides it.
extern const std::string_view UPDATE_BUILT_IN_PUBLIC_KEY;

void update_check_start();
void update_check_poll();
// QUORLS_UPDATE_BASE_URL when set (an empty value as it is), else the built-in address.
std::string update_check_base_url();
std::string update_check_platform_url();
std::string update_check_megabytes(s64 bytes);

void update_check_worker();
bool update_check_try_manifest();
// signature_hex: the body of manifest.json.sig (128 hexadecimal digits, white space around it
// allowed); empty when it could not be had.
bool update_check_apply_manifest_body(std::string_view body, std::string_view signature_hex);
void update_check_try_listing();
struct Parsed_Version {
  bool ok = false;
  Release_Version version{};
};
Parsed_Version parse_latest_version_from_listing(std::string_view listing);
Parsed_Version parse_version_string(std::string_view text);
// A manifest's archive name must be "quorls-N-N-N" with ".tar.gz", ".tar.xz" or ".zip".
bool update_archive_name_allowed(std::string_view name);
// Resets the whole state (tests; the worker must have ended).
void update_check_reset();
