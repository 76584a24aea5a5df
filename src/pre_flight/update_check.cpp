#include "pre_flight/update_check.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <sodium.h>

#include "engine/http/http_client.h"
#include "engine/json/json.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "engine/preferences/preferences_folder.h"
#include "generated/records.h"

Update_Check_State update_check;
// Empty until the release key exists: without it no manifest verifies and nothing installs.
const std::string_view UPDATE_BUILT_IN_PUBLIC_KEY = "";

namespace {

constexpr std::string_view MANIFEST_FILE = "manifest.json";
constexpr std::string_view SIGNATURE_SUFFIX = ".sig";

constexpr Release_Version running_version() { return {VERSION.major, VERSION.minor, VERSION.patch}; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One version component: leading white space and one "+" or "-" skipped, at least one decimal
// digit, anything after the digits ignored. A version holds a byte per component, so a value
// outside 0..255 fails rather than wrapping into a different version.
bool read_version_component(std::string_view text, u8* out) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) i++;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    i++;
  }
  if (i >= text.size() || !is_digit(text[i])) return false;
  s64 value = 0;
  for (; i < text.size() && is_digit(text[i]); i++) {
    value = value * 10 + (text[i] - '0');
    if (value > 255) return false;  // also stops before the 64-bit value could overflow
  }
  if (negative && value != 0) return false;
  *out = static_cast<u8>(value);
  return true;
}

// Splits at every `separator` into exactly three version components.
Parsed_Version read_three_components(std::string_view text, char separator) {
  Parsed_Version result;
  u8 values[3] = {};
  size_t start = 0;
  for (s32 part = 0; part < 3; part++) {
    size_t end = text.find(separator, start);
    if (part < 2 && end == std::string_view::npos) return {};
    if (part == 2 && end != std::string_view::npos) return {};
    if (part == 2) end = text.size();
    if (!read_version_component(text.substr(start, end - start), &values[part])) return {};
    start = end + 1;
  }
  result.ok = true;
  result.version = {values[0], values[1], values[2]};
  return result;
}

std::string_view trim_space(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Decodes exactly `bytes` bytes from hexadecimal text with nothing else in it.
bool decode_hex_exact(std::string_view hex, u8* out, size_t bytes) {
  if (hex.size() != bytes * 2) return false;
  size_t written = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out, bytes, hex.data(), hex.size(), nullptr, &written, &end) != 0) return false;
  return written == bytes && end == hex.data() + hex.size();
}

// The signature must be the release key's over these exact bytes. An invalid key text counts as
// no key, and with no key nothing verifies.
bool manifest_signature_valid(std::string_view body, std::string_view signature_hex) {
  if (sodium_init() < 0) return false;
  u8 key[crypto_sign_PUBLICKEYBYTES];
  if (!decode_hex_exact(update_check.public_key_hex, key, sizeof key)) return false;
  u8 signature[crypto_sign_BYTES];
  if (!decode_hex_exact(trim_space(signature_hex), signature, sizeof signature)) return false;
  return crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(body.data()),
                                     body.size(), key) == 0;
}

bool digits_then(std::string_view* text) {
  size_t n = 0;
  while (n < text->size() && is_digit((*text)[n])) n++;
  if (n == 0) return false;
  text->remove_prefix(n);
  return true;
}

}  // namespace

std::string update_check_base_url() {
  const char* value = std::getenv("QUORLS_UPDATE_BASE_URL");
  if (value) return value;
  return std::string(UPDATE_DEFAULT_BASE_URL);
}

std::string update_check_platform_url() { return update_check.base_url + std::string(UPDATE_PLATFORM_FOLDER); }

std::string update_check_megabytes(s64 bytes) {
  const f32 megabytes = static_cast<f32>(bytes) * (1.0f / 1048576.0f);
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", static_cast<f64>(megabytes));
  return text;
}

void update_check_start() {
  if (update_check.started) {
    log_info(Log_Subsystem::NETWORK, "Update check start ignored because it is already running/completed.");
    return;
  }
  // The worker reads these; the environment is read here, on the frame thread, before it starts.
  update_check.base_url = update_check_base_url();
  const char* key = std::getenv("QUORLS_UPDATE_PUBLIC_KEY");
  update_check.public_key_hex = key ? std::string(key) : std::string(UPDATE_BUILT_IN_PUBLIC_KEY);
  log_info(Log_Subsystem::NETWORK,
           "Update check starting: running_version=%.%.% revision=% platform=% base_url=% manifest=%", VERSION.major,
           VERSION.minor, VERSION.patch, BUILD_REVISION, UPDATE_PLATFORM_FOLDER, update_check.base_url, MANIFEST_FILE);
  update_check.started = true;
  update_check.done.store(false, std::memory_order_relaxed);
  try {
    update_check.worker = std::thread([] {
      set_temporary_storage_size(TEMPORARY_STORAGE_WORKER_SIZE);
      update_check_worker();
      reset_temporary_storage();
      update_check.done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    log_warning(Log_Subsystem::NETWORK, "Could not start update-check thread.");
    update_check.started = false;
  }
}

void update_check_poll() {
  if (!update_check.started || update_check.completed) return;
  if (!update_check.done.load(std::memory_order_acquire)) return;
  update_check.worker.join();
  update_check.completed = true;
  const Release_Version latest = update_check.latest;
  log_info(Log_Subsystem::NETWORK,
           "Update check completed: have_manifest=% has_update=% latest=%.%.% archive=% archive_bytes=%",
           update_check.have_manifest, update_check.has_update, latest.major, latest.minor, latest.patch,
           update_check.archive.empty() ? std::string_view("<none>") : std::string_view(update_check.archive),
           update_check.archive_bytes);
  if (update_check.has_update) {
    log_warning(Log_Subsystem::NETWORK, "A newer % is available: %.%.% (running %.%.%). Download: %",
                CLIENT_PRODUCT_NAME, latest.major, latest.minor, latest.patch, VERSION.major, VERSION.minor,
                VERSION.patch, update_check_platform_url());
  }
}

void update_check_worker() {
  log_info(Log_Subsystem::NETWORK, "Update-check worker started.");
  if (update_check_try_manifest()) {
    log_info(Log_Subsystem::NETWORK, "Update-check worker finished using the manifest.");
    return;
  }
  log_info(Log_Subsystem::NETWORK, "Update-check worker requesting directory-listing fallback.");
  update_check_try_listing();
  log_info(Log_Subsystem::NETWORK, "Update-check worker finished after directory-listing fallback.");
}

bool update_check_try_manifest() {
  const std::string url = update_check_platform_url() + std::string(MANIFEST_FILE);
  log_info(Log_Subsystem::NETWORK, "Update manifest request: %", url);
  const Http_Get_Result manifest = http_get(url);
  if (manifest.curl_code != CURLE_OK || manifest.response_code != 200) {
    // Not yet a failure of the check: the listing may still answer, and whether the service could
    // be reached at all is reported once, by the listing's outcome.
    log_info(Log_Subsystem::NETWORK,
              "Release manifest unavailable: url=% curl_code=% response_code=% body_bytes=%; falling back to the "
              "listing.",
              url, http_curl_code_name(manifest.curl_code), manifest.response_code, manifest.body.size());
    return false;
  }
  log_info(Log_Subsystem::NETWORK, "Update manifest response received: url=% body_bytes=%", url,
           manifest.body.size());
  // Only a signature the service really served counts; an error page stands for none.
  const Http_Get_Result signature = http_get(url + std::string(SIGNATURE_SUFFIX));
  const bool have_signature = signature.curl_code == CURLE_OK && signature.response_code == 200;
  return update_check_apply_manifest_body(manifest.body, have_signature ? std::string_view(signature.body) : "");
}

bool update_check_apply_manifest_body(std::string_view body, std::string_view signature_hex) {
  // The signature covers the exact bytes, so it is checked before anything is read from them.
  if (!manifest_signature_valid(body, signature_hex)) {
    log_warning(Log_Subsystem::NETWORK,
                "The release manifest signature is missing or invalid; falling back to the listing.");
    return false;
  }
  // The strings live in temporary storage (the worker's own); the state keeps heap copies.
  Update_Manifest manifest{};
  if (!json_read_value(body, &manifest, type_of<Update_Manifest>(),
                       {.source = MANIFEST_FILE, .allocator = temporary_allocator()})) {
    log_warning(Log_Subsystem::NETWORK, "The release manifest could not be parsed (body_bytes=%); falling back to the listing.",
                body.size());
    return false;
  }
  const std::string_view version_text = manifest.version.view();
  const Parsed_Version version = parse_version_string(version_text);
  if (!version.ok) {
    log_warning(Log_Subsystem::NETWORK, "The release manifest has an unparseable version '%'.", version_text);
    return false;
  }
  const std::string_view archive = manifest.archive.view();
  const std::string_view sha256 = manifest.sha256.view();
  if (archive.empty() || manifest.size <= 0 || sha256.size() != 64) {
    log_warning(Log_Subsystem::NETWORK, "The release manifest is missing archive/size/sha256; falling back to the listing.");
    return false;
  }
  // The name goes into paths and addresses: anything but a release archive name is refused here.
  if (!update_archive_name_allowed(archive)) {
    log_warning(Log_Subsystem::NETWORK,
                "The release manifest names an archive that is not a release archive: '%'; falling back to the listing.",
                archive);
    return false;
  }
  update_check.latest = version.version;
  update_check.has_update = version.version > running_version();
  update_check.have_manifest = true;
  update_check.archive_bytes = manifest.size;
  update_check.archive = std::string(archive);
  update_check.sha256 = std::string(sha256);
  update_check.notes = std::string(manifest.notes.view());
  log_info(Log_Subsystem::NETWORK,
           "Update manifest accepted: version=% archive=% size=% sha256_chars=% notes_bytes=% newer_than_running=%",
           version_text, update_check.archive, update_check.archive_bytes, update_check.sha256.size(),
           update_check.notes.size(), update_check.has_update);
  return true;
}

void update_check_try_listing() {
  const std::string url = update_check_platform_url();
  log_info(Log_Subsystem::NETWORK, "Update listing request: %", url);
  const Http_Get_Result listing = http_get(url);
  if (listing.curl_code != CURLE_OK || listing.response_code != 200) {
    // The check's one complaint when the service is unreachable or has nothing: a Warning, since
    // the game runs on without the check (an offline start is no fault of the program).
    log_warning(Log_Subsystem::NETWORK, "Update listing request failed: url=% curl_code=% response_code=% body_bytes=%.",
              url, http_curl_code_name(listing.curl_code), listing.response_code, listing.body.size());
    return;
  }
  const Parsed_Version found = parse_latest_version_from_listing(listing.body);
  if (!found.ok) {
    log_warning(Log_Subsystem::NETWORK, "Update listing contained no recognizable release version (body_bytes=%).",
                listing.body.size());
    return;
  }
  update_check.latest = found.version;
  update_check.has_update = found.version > running_version();
  log_info(Log_Subsystem::NETWORK, "Update listing parsed: latest=%.%.% newer_than_running=% body_bytes=%",
           found.version.major, found.version.minor, found.version.patch, update_check.has_update,
           listing.body.size());
}

Parsed_Version parse_latest_version_from_listing(std::string_view listing) {
  constexpr std::string_view PREFIX = "quorls-";
  Parsed_Version best;
  size_t at = 0;
  for (;;) {
    const size_t name = listing.find(PREFIX, at);
    if (name == std::string_view::npos) break;
    const size_t token_start = name + PREFIX.size();
    const size_t dot = listing.find('.', token_start);
    if (dot == std::string_view::npos) break;
    at = dot;
    const Parsed_Version candidate = read_three_components(listing.substr(token_start, dot - token_start), '-');
    if (!candidate.ok) continue;
    // Strictly greater only: of equal versions the first one named stays.
    if (!best.ok || candidate.version > best.version) best = candidate;
  }
  return best;
}

Parsed_Version parse_version_string(std::string_view text) { return read_three_components(text, '.'); }

bool update_archive_name_allowed(std::string_view name) {
  constexpr std::string_view PREFIX = "quorls-";
  if (!name.starts_with(PREFIX)) return false;
  name.remove_prefix(PREFIX.size());
  for (s32 part = 0; part < 3; part++) {
    if (!digits_then(&name)) return false;
    if (part < 2) {
      if (name.empty() || name.front() != '-') return false;
      name.remove_prefix(1);
    }
  }
  return name == ".tar.gz" || name == ".tar.xz" || name == ".zip";
}

void update_check_reset() {
  if (update_check.worker.joinable()) update_check.worker.join();
  update_check.started = false;
  update_check.completed = false;
  update_check.has_update = false;
  update_check.latest = {};
  update_check.have_manifest = false;
  update_check.archive.clear();
  update_check.archive_bytes = 0;
  update_check.sha256.clear();
  update_check.notes.clear();
  update_check.done.store(false, std::memory_order_relaxed);
  update_check.base_url.clear();
  update_check.public_key_hex.clear();
}
