// State: the held secret (guarded memory); main thread only.
#include "targets/server/cluster_secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/format.h"
#include "engine/paths.h"
#include "engine/socket/socket.h"

namespace {

u8* held_secret = nullptr;  // sodium_malloc'd
s64 held_size = 0;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Decodes the hexadecimal text into a fresh guarded buffer and holds it; false for anything
// but an even run of hex digits of at least the minimum length.
bool hold_hex(const char* text, s64 length) {
  while (length > 0 && is_space(text[0])) {
    ++text;
    --length;
  }
  while (length > 0 && is_space(text[length - 1])) --length;
  if (length % 2 != 0 || length / 2 < SOCKET_CLUSTER_SECRET_MIN_BYTES || length / 2 > CLUSTER_SECRET_MAX_BYTES) {
    return false;
  }
  s64 size = length / 2;
  auto* bytes = static_cast<u8*>(sodium_malloc(static_cast<size_t>(size)));
  if (!bytes) return false;
  size_t decoded = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(bytes, static_cast<size_t>(size), text, static_cast<size_t>(length), nullptr, &decoded, &end) != 0 ||
      decoded != static_cast<size_t>(size) || end != text + length) {
    sodium_free(bytes);
    return false;
  }
  server_cluster_secret_release();
  held_secret = bytes;
  held_size = size;
  return true;
}

}  // namespace

Server_Cluster_Secret_Load server_load_cluster_secret(std::string_view file_path, const char* env_hex) {
  Server_Cluster_Secret_Load load;
  server_cluster_secret_release();
  if (file_path.empty()) {
    load.ok = env_hex && hold_hex(env_hex, static_cast<s64>(std::strlen(env_hex)));
    return load;
  }
  std::string path = game_path(file_path);
  // Non-blocking, so that a pipe in the file's place is refused below instead of waited on.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    load.problem = tprint("Could not open the cluster secret file %: %.", path, std::strerror(errno));
    return load;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    load.problem = tprint("Could not inspect the cluster secret file %: %.", path, std::strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    load.problem = tprint("Cluster secret file % is not a regular file.", path);
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    load.problem = tprint("Cluster secret file % is accessible by group or others (mode %); allow its owner only "
                          "(chmod 600).",
                          path, std::string_view(mode));
  }
  if (!load.problem.empty()) {
    close(fd);
    return load;
  }
  // Room for the longest accepted text with white space around it; one byte more shows a longer file.
  constexpr size_t capacity = CLUSTER_SECRET_MAX_BYTES * 2 + 256;
  auto* text = static_cast<char*>(sodium_malloc(capacity));
  if (!text) {
    close(fd);
    load.problem = tprint("Could not read the cluster secret file %: out of memory.", path);
    return load;
  }
  size_t length = 0;
  while (length < capacity) {
    ssize_t n = read(fd, text + length, capacity - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      load.problem = tprint("Could not read the cluster secret file %: %.", path, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    length += static_cast<size_t>(n);
  }
  close(fd);
  if (load.problem.empty() && length < capacity) load.ok = hold_hex(text, static_cast<s64>(length));
  sodium_free(text);  // zeroes before it frees
  return load;
}

std::span<const u8> server_cluster_secret() {
  return held_secret ? std::span<const u8>(held_secret, static_cast<size_t>(held_size)) : std::span<const u8>();
}

void server_cluster_secret_release() {
  if (held_secret) sodium_free(held_secret);
  held_secret = nullptr;
  held_size = 0;
}
