/*
 * Tests the update check's rules piece by piece: version text, listing text, archive names, signed
 * manifests and the settings taken from the environment. Most tests are tables whose rows go
 * straight to one function; the manifest tests sign a body with a throwaway key pair, put the
 * public half into the shared update_check state and then read the result back from that state and
 * the log. Because the state is global, tests that touch it reset it before each use and again at
 * the end. Only the start-up test runs the real worker, with an empty base address so that no
 * server is needed.
 */
#include "pre_flight/update_check.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/log_capture.h"

namespace {

// A fresh key pair for each instance, so two instances give signatures that don't verify against
// each other's public key.
struct Update_Check_Key_Pair {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  Update_Check_Key_Pair() {
    // An EXPECT, because gtest's fatal ASSERT macros can't be used in a constructor.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key, secret_key);
  }
  // Gives the key in the form update_check.public_key_hex takes: 64 lower-case hexadecimal
  // characters.
  std::string public_hex() const {
    char hex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, public_key, sizeof public_key);
    return hex;
  }
  // Signs the exact bytes of the body and returns 128 hexadecimal characters without a line feed.
  // Any later change to the body, even of one byte, makes the signature invalid.
  std::string sign_hex(const std::string& body) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                         secret_key);
    char hex[crypto_sign_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, signature, sizeof signature);
    return hex;
  }
};

// Sets or unsets an environment variable for one test and restores it afterwards.
class Update_Check_Env {
 public:
  // A value of nullopt unsets the variable, while an empty string sets it to empty; the base
  // address treats the two differently. The old value is copied before setenv, which may
  // invalidate the pointer from getenv.
  Update_Check_Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = std::string(old);
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~Update_Check_Env() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after another guard had changed it.
  Update_Check_Env(const Update_Check_Env&) = delete;
  Update_Check_Env& operator=(const Update_Check_Env&) = delete;

 private:
  // Only the pointer is kept and the destructor uses it, so the name must outlive the object; the
  // tests pass string literals.
  const char* name_;
  std::optional<std::string> saved_;
};

// The size is passed as text and inserted without quotes, so a row can choose any JSON number,
// such as 0. The notes are fixed at the six bytes "Fixes.", which the log test counts.
std::string update_check_manifest_json(const std::string& version, const std::string& archive, const std::string& size,
                                       const std::string& sha256) {
  return "{\"version\": \"" + version + "\", \"archive\": \"" + archive + "\", \"size\": " + size +
         ", \"sha256\": \"" + sha256 + "\", \"notes\": \"Fixes.\"}\n";
}

// 64 characters is the one digest length the manifest check accepts; the rows with 63 and 65 are
// refused.
const std::string UPDATE_CHECK_SHA(64, 'a');

TEST(Update_Check, ParseVersionStringTable) {
  struct Row {
    const char* text;
    bool ok;
    Release_Version version;
  };
  // Three parts from 0 to 255 are required. Blanks before a part, one leading sign and a suffix
  // after a hyphen are tolerated, so "0.1. \t14" reads as 0.1.14. A minus passes only where the
  // value is still in range: "-0.0.0" is zero, "-1.2.3" is refused. A fourth part, an empty part
  // and a number too long for an integer all fail.
  const Row rows[] = {
      {"1.2.3", true, {1, 2, 3}},
      {"1.2.3-rc1", true, {1, 2, 3}},
      {" 1.2.3", true, {1, 2, 3}},
      {"+1.2.3", true, {1, 2, 3}},
      {"0.1. \t14", true, {0, 1, 14}},
      {"255.255.255", true, {255, 255, 255}},
      {"-0.0.0", true, {0, 0, 0}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"v1.2.3", false, {}},
      {"1..3", false, {}},
      {"1.2.", false, {}},
      {"", false, {}},
      {"+-1.2.3", false, {}},
      {"256.0.0", false, {}},
      {"0.1.99999999999999999999999", false, {}},
      {"-1.2.3", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const Parsed_Version parsed = parse_version_string(row.text);
    EXPECT_EQ(parsed.ok, row.ok);
    EXPECT_EQ(parsed.version, row.version);  // a failure gives 0.0.0
  }
}

TEST(Update_Check, ListingParseTable) {
  struct Row {
    const char* name;
    const char* listing;
    bool ok;
    Release_Version version;
  };
  // The highest version wins wherever it stands in the text. A name counts only with hyphens
  // between three parts and a dot after them: in "quorls-0-1-20.zip quorls-9-9-9" the second name
  // has no dot following, so the result is 0.1.20. A name with a part above 255 is passed over
  // without ending the search, which leaves 0.1.15 in that row.
  const Row rows[] = {
      {"older first", "<a href=\"quorls-0-1-20.zip\">quorls-0-1-20.zip</a> <a>quorls-0-2-0.zip</a>", true, {0, 2, 0}},
      {"newer first", "quorls-0-2-0.zip\nquorls-0-1-20.zip\n", true, {0, 2, 0}},
      {"no dot after the prefix", "quorls-0-2-0", false, {}},
      {"dot only before a later prefix", "quorls-0-1-20.zip quorls-9-9-9", true, {0, 1, 20}},
      {"dotted name not recognised", "quorls-0.2.3.zip", false, {}},
      {"two parts", "quorls-0-2.zip", false, {}},
      {"component above a byte", "quorls-0-256-0.zip quorls-0-1-15.tar.gz", true, {0, 1, 15}},
      {"nothing", "<html>index</html>", false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Parsed_Version parsed = parse_latest_version_from_listing(row.listing);
    EXPECT_EQ(parsed.ok, row.ok);
    EXPECT_EQ(parsed.version, row.version);
  }
}

TEST(Update_Check, MegabytesHaveOneDecimal) {
  struct Row {
    s64 bytes;
    const char* text;
  };
  // A megabyte is 1024 * 1024 bytes here: 13107200 / 1048576 = 12.5. A single byte rounds to
  // "0.0", the same text as zero.
  const Row rows[] = {{0, "0.0"}, {13107200, "12.5"}, {s64(1024) * 1024 * 1024, "1024.0"}, {1, "0.0"}};
  for (const Row& row : rows) EXPECT_EQ(update_check_megabytes(row.bytes), row.text) << row.bytes;
}

TEST(Update_Check, ArchiveNameRule) {
  struct Row {
    const char* name;
    bool allowed;
  };
  // The whole name must match: lower-case prefix, three groups of digits, then .tar.gz, .tar.xz or
  // .zip. Anything before or after, even a space or a folder, is refused, so the name can't lead
  // out of a folder it is joined to. The digits have no limit of 255 here, as 10-20-300 shows; the
  // version parser applies that one.
  const Row rows[] = {
      {"quorls-0-2-0.tar.gz", true},  {"quorls-10-20-300.tar.xz", true}, {"quorls-0-2-0.zip", true},
      {"quorls-0-2-0.tar.bz2", false}, {"quorls-0-2.zip", false},          {"quorls-0-2-0-1.zip", false},
      {"../quorls-0-2-0.zip", false},  {"quorls-0-2-0.zip/x", false},      {"sub/quorls-0-2-0.zip", false},
      {"quorls-a-2-0.zip", false},     {"Quorls-0-2-0.zip", false},        {"quorls-0-2-0.zip ", false},
      {"quorls--2-0.zip", false},      {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(update_archive_name_allowed(row.name), row.allowed) << row.name;
}

TEST(Update_Check, ApplyManifestBodyTable) {
  const Update_Check_Key_Pair key;
  // Makes signatures that are well formed and match the body, yet belong to the wrong key.
  const Update_Check_Key_Pair other_key;
  const std::string good = update_check_manifest_json("0.1.14", "quorls-0-1-14.tar.gz", "1000", UPDATE_CHECK_SHA);
  const std::string signature_warning =
      "The release manifest signature is missing or invalid; falling back to the listing.";
  const std::string fields_warning = "The release manifest is missing archive/size/sha256; falling back to the listing.";
  // How each row's signature is made: properly, with a line feed added, left empty, by the other
  // key, or properly but with the body altered afterwards.
  enum Signing { SIGNED, SIGNED_WITH_SPACE, UNSIGNED, OTHER_KEY, CHANGED_BYTE };
  struct Row {
    const char* name;
    std::string body;
    Signing signing;
    // "key" and "KEY" are markers that the loop replaces with the real key in lower or upper case;
    // other text is used as it stands.
    std::string key_hex;  // "key": the pair's public half
    bool accepted;
    std::string warning;  // expected exactly once; empty for an accepted manifest
  };
  const std::string k = "key";
  std::string upper_key = key.public_hex();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The rows cover each stage at which a manifest can be refused: signature, JSON, version,
  // required fields, archive name. Each faulty body is still signed correctly, so its warning must
  // come from the later stage and not from the signature. The first row shows that being accepted
  // doesn't mean being newer, since it carries the running version.
  const Row rows[] = {
      {"running version accepted", good, SIGNED, k, true, ""},
      {"signature with a line feed", good, SIGNED_WITH_SPACE, k, true, ""},
      {"upper-case key text", good, SIGNED, "KEY", true, ""},
      {"unknown keys ignored, notes missing",
       "{\"version\":\"0.2.0\",\"archive\":\"quorls-0-2-0.zip\",\"size\":5,\"sha256\":\"" + UPDATE_CHECK_SHA +
           "\",\"extra\":[1,{\"a\":2}]}",
       SIGNED, k, true, ""},
      {"two-part version", update_check_manifest_json("0.2", "quorls-0-2-0.zip", "5", UPDATE_CHECK_SHA), SIGNED, k,
       false, "The release manifest has an unparseable version '0.2'."},
      {"component above 255", update_check_manifest_json("0.1.256", "quorls-0-1-256.zip", "5", UPDATE_CHECK_SHA),
       SIGNED, k, false, "The release manifest has an unparseable version '0.1.256'."},
      {"sha256 of 63", update_check_manifest_json("0.2.0", "quorls-0-2-0.zip", "5", std::string(63, 'a')), SIGNED, k,
       false, fields_warning},
      {"sha256 of 65", update_check_manifest_json("0.2.0", "quorls-0-2-0.zip", "5", std::string(65, 'a')), SIGNED, k,
       false, fields_warning},
      {"size 0", update_check_manifest_json("0.2.0", "quorls-0-2-0.zip", "0", UPDATE_CHECK_SHA), SIGNED, k, false,
       fields_warning},
      {"empty archive", update_check_manifest_json("0.2.0", "", "5", UPDATE_CHECK_SHA), SIGNED, k, false,
       fields_warning},
      {"archive with a folder", update_check_manifest_json("0.2.0", "../quorls-0-2-0.zip", "5", UPDATE_CHECK_SHA),
       SIGNED, k, false, "names an archive that is not a release archive: '../quorls-0-2-0.zip'"},
      {"archive of another kind", update_check_manifest_json("0.2.0", "quorls-0-2-0.exe", "5", UPDATE_CHECK_SHA),
       SIGNED, k, false, "names an archive that is not a release archive"},
      {"trailing text", good + "x", SIGNED, k, false, "The release manifest could not be parsed (body_bytes=" +
                                                          std::to_string(good.size() + 1) +
                                                          "); falling back to the listing."},
      {"not an object", "[1, 2]", SIGNED, k, false, "The release manifest could not be parsed (body_bytes=6)"},
      {"one changed byte", good, CHANGED_BYTE, k, false, signature_warning},
      {"no signature", good, UNSIGNED, k, false, signature_warning},
      {"another key's signature", good, OTHER_KEY, k, false, signature_warning},
      {"no key", good, SIGNED, "", false, signature_warning},
      {"key text not hexadecimal", good, SIGNED, std::string(64, 'z'), false, signature_warning},
      {"key text too short", good, SIGNED, "short", false, signature_warning},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    update_check_reset();
    // The key is put straight into the state, as update_check_start, which would take it from the
    // environment, isn't called here.
    update_check.public_key_hex = row.key_hex == "key" ? key.public_hex() : row.key_hex == "KEY" ? upper_key : row.key_hex;
    std::string body = row.body;
    std::string signature;
    switch (row.signing) {
      case SIGNED: signature = key.sign_hex(body); break;
      case SIGNED_WITH_SPACE: signature = key.sign_hex(body) + "\n"; break;
      case UNSIGNED: break;
      case OTHER_KEY: signature = other_key.sign_hex(body); break;
      case CHANGED_BYTE:
        signature = key.sign_hex(body);
        // The signature was made on the line before, so it covers the unchanged body. The first
        // "14" in the text is the one in the version, ahead of the archive name.
        body[body.find("14")] = '5';  // 0.1.54: still a valid manifest, no longer the signed one
        break;
    }
    Captured_Log log(NORMAL, false);
    EXPECT_EQ(update_check_apply_manifest_body(body, signature), row.accepted);
    EXPECT_EQ(update_check.have_manifest, row.accepted);
    if (row.accepted) {
      EXPECT_EQ(log.count_containing("Update manifest accepted: version="), 1u);
      EXPECT_EQ(log.count_containing("falling back"), 0u);
    } else {
      // Exactly one warning, so a refusal is reported once with its own cause. The text may be a
      // fragment of the line, as in the rows about archive names.
      EXPECT_EQ(log.count_containing(row.warning), 1u);
      EXPECT_EQ(log.count_containing("Update manifest accepted"), 0u);
      // A refused manifest leaves nothing behind for the installer.
      EXPECT_FALSE(update_check.has_update);
      EXPECT_EQ(update_check.latest, Release_Version{});
      EXPECT_TRUE(update_check.archive.empty());
      EXPECT_TRUE(update_check.sha256.empty());
      EXPECT_EQ(update_check.archive_bytes, 0);
    }
  }
  // Clears the key and the last row's result from the global state before other tests run.
  update_check_reset();
}

TEST(Update_Check, AcceptedManifestFillsTheResult) {
  const Update_Check_Key_Pair key;
  struct Row {
    const char* version;
    const char* archive;
    bool has_update;
    Release_Version latest;
  };
  // Versions around the running 0.1.14: equal and older ones are accepted without an update, and a
  // higher value in any part counts as newer. For 1.0.0 the first part decides, though its last
  // part is below 14.
  const Row rows[] = {
      {"0.1.14", "quorls-0-1-14.tar.gz", false, {0, 1, 14}},
      {"0.1.13", "quorls-0-1-13.zip", false, {0, 1, 13}},
      {"0.1.15", "quorls-0-1-15.tar.xz", true, {0, 1, 15}},
      {"0.2.0", "quorls-0-2-0.zip", true, {0, 2, 0}},
      {"1.0.0", "quorls-1-0-0.zip", true, {1, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    update_check_reset();
    update_check.public_key_hex = key.public_hex();
    // Mixes upper and lower case in 64 characters, to show that a digest in either case is
    // accepted and stored unchanged.
    const std::string sha = std::string(32, 'A') + std::string(32, 'f');
    const std::string body = update_check_manifest_json(row.version, row.archive, "123456789", sha);
    Captured_Log log(NORMAL, false);
    ASSERT_TRUE(update_check_apply_manifest_body(body, key.sign_hex(body)));
    EXPECT_TRUE(update_check.have_manifest);
    EXPECT_EQ(update_check.has_update, row.has_update);
    EXPECT_EQ(update_check.latest, row.latest);
    EXPECT_EQ(update_check.archive, row.archive);
    EXPECT_EQ(update_check.archive_bytes, 123456789);
    EXPECT_EQ(update_check.sha256, sha);
    EXPECT_EQ(update_check.notes, "Fixes.");
    // The line gives lengths for the digest and the notes, not their text: 32 + 32 = 64 characters
    // and 6 bytes for "Fixes.".
    const std::string line = std::string("Update manifest accepted: version=") + row.version + " archive=" +
                             row.archive + " size=123456789 sha256_chars=64 notes_bytes=6 newer_than_running=" +
                             (row.has_update ? "true" : "false");
    EXPECT_EQ(log.count_containing(line), 1u);
  }
  update_check_reset();
}

// The environment is read at the start, on the calling thread. An empty base address gives
// relative addresses that both fail; the check completes with no update.
TEST(Update_Check, StartReadsTheEnvironmentOnce) {
  struct Row {
    const char* name;
    std::optional<std::string> key;
    std::string expected_key;
  };
  // An invalid key is not replaced by the built-in one. It is kept, so signature checks fail
  // instead of quietly passing under another key.
  const Row rows[] = {
      {"key set", std::string(64, 'b'), std::string(64, 'b')},
      {"invalid key kept as given (it verifies nothing)", std::string("nonsense"), "nonsense"},
      {"no key set: the built-in one", std::nullopt, std::string(UPDATE_BUILT_IN_PUBLIC_KEY)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    update_check_reset();
    // Both guards live for one row and restore their variables at its end. The base address is set
    // to empty rather than unset, as an unset one would send the check to the default service.
    Update_Check_Env base("QUORLS_UPDATE_BASE_URL", std::string());
    Update_Check_Env key("QUORLS_UPDATE_PUBLIC_KEY", row.key);
    Captured_Log log(NORMAL, false);
    update_check_start();
    ASSERT_TRUE(update_check.started);
    // Read right after the start returns, without a poll, so these fields must be filled before
    // the worker's result is collected.
    EXPECT_EQ(update_check.base_url, "");
    EXPECT_EQ(update_check.public_key_hex, row.expected_key);
    EXPECT_EQ(log.count_containing("Update check starting: running_version=0.1.14 revision=439 platform=linux/ "
                                   "base_url= manifest=manifest.json"),
              1u);
    // A second start must leave the running check alone: it logs one line, and the request count
    // below stays at one.
    update_check_start();
    EXPECT_EQ(log.count_containing("Update check start ignored because it is already running/completed."), 1u);
    // Polling is what brings the check to its end on this thread; the limit keeps a stuck worker
    // from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!update_check.completed && std::chrono::steady_clock::now() < deadline) {
      update_check_poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(update_check.completed);
    EXPECT_FALSE(update_check.has_update);
    EXPECT_FALSE(update_check.have_manifest);
    EXPECT_EQ(log.count_containing("Update manifest request: linux/manifest.json"), 1u);
    EXPECT_EQ(log.count_containing("Update check completed: have_manifest=false has_update=false latest=0.0.0 "
                                   "archive=<none> archive_bytes=0"),
              1u);
  }
  update_check_reset();
}

TEST(Update_Check, BaseAddressFromTheEnvironment) {
  {
    // With the variable unset, the built-in default applies.
    Update_Check_Env base("QUORLS_UPDATE_BASE_URL", std::nullopt);
    EXPECT_EQ(update_check_base_url(), UPDATE_DEFAULT_BASE_URL);
  }
  {
    // The second call sees the new value, so the address is read from the environment on each call
    // and not cached from the first.
    Update_Check_Env base("QUORLS_UPDATE_BASE_URL", std::string("http://127.0.0.1:9/updates"));
    EXPECT_EQ(update_check_base_url(), "http://127.0.0.1:9/updates");
  }
  update_check_reset();
  // Only text is built here and nothing is contacted. The parts are joined as they are, "updates"
  // + "linux/", so whoever sets a base address has to end it with a slash.
  update_check.base_url = "http://127.0.0.1:9/updates";  // no "/" inserted
  EXPECT_EQ(update_check_platform_url(), "http://127.0.0.1:9/updateslinux/");
  update_check_reset();
}

}  // namespace
