// libFuzzer target: arbitrary bytes as the update service's manifest.json through the update
// check's own reader. The target holds a release key of its own and signs each body with it, so
// the reader gets past the signature to the JSON, the version and the archive rules; the first
// byte's low bit instead spoils the signature (one nibble, or white space around it), which must
// leave the state as it was. A manifest it accepts must have left exactly what the rules allow.
#include <cstdlib>
#include <string>
#include <string_view>

#include <sodium.h>

#include "engine/http/http_client.h"
#include "engine/log/log.h"
#include "engine/memory.h"
#include "pre_flight/update_check.h"

// The check's requests: this target reads bodies only, so no request is ever made.
Http_Get_Result http_get(std::string_view) { std::abort(); }
std::string_view http_curl_code_name(CURLcode) { return "none"; }

namespace {

struct Release_Key {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  std::string public_hex;
  Release_Key() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key, secret_key);
    char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, public_key, sizeof public_key);
    public_hex = hex;
  }
  std::string sign(std::string_view body) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                         secret_key);
    char hex[crypto_sign_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, signature, sizeof signature);
    return hex;
  }
};

const Release_Key& release_key() {
  static const Release_Key key;
  return key;
}

bool state_untouched() {
  return !update_check.have_manifest && !update_check.has_update && update_check.archive.empty() &&
         update_check.sha256.empty() && update_check.notes.empty() && update_check.archive_bytes == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1 || size > (1 << 16)) return 0;
  const u8 mode = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  update_check_reset();
  update_check.public_key_hex = release_key().public_hex;
  std::string signature = release_key().sign(body);
  const bool spoiled = mode & 1;
  if (spoiled) {
    // A nibble changed somewhere in the signature's 128 digits.
    char& digit = signature[size_t(mode >> 1) % signature.size()];
    digit = digit == '0' ? '1' : '0';
  } else if (mode & 2) {
    // White space around the digits is the signature file's own and still verifies.
    signature = " \r\n\t" + signature + "\n";
  }
  const bool accepted = update_check_apply_manifest_body(body, signature);
  if (spoiled) {
    if (accepted || !state_untouched()) std::abort();
  } else if (accepted) {
    if (!update_check.have_manifest || update_check.archive_bytes <= 0 || update_check.sha256.size() != 64 ||
        !update_archive_name_allowed(update_check.archive)) {
      std::abort();
    }
    if (update_check.has_update !=
        (update_check.latest > Release_Version{VERSION.major, VERSION.minor, VERSION.patch})) {
      std::abort();
    }
  } else if (!state_untouched()) {
    std::abort();
  }
  reset_temporary_storage();
  return 0;
}
