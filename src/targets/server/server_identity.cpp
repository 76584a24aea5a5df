// State: none kept; main thread only.
#include "targets/server/server_identity.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/format.h"
#include "engine/paths.h"

namespace {

// Writes a new random seed; false with the error when the file cannot be made. A file that
// appeared meanwhile is left as it is and read like any other.
bool create_key_file(const std::string& path, std::string& error) {
  // O_EXCL makes the open fail when the file already exists, so an existing seed is never
  // overwritten. Mode 0600 grants group and others nothing, which the loader's permission check
  // demands.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return true;
    error = tprint("Could not create the server identity key file %: %.", path, std::strerror(errno));
    return false;
  }
  u8 seed[SOCKET_IDENTITY_SEED_BYTES];
  randombytes_buf(seed, sizeof seed);
  // Two hex digits per seed byte, then room for the terminator sodium_bin2hex writes and one spare
  // byte. The line end below takes the terminator's place, so what goes to the file is the digits
  // and one '\n'.
  char text[SOCKET_IDENTITY_SEED_BYTES * 2 + 2];
  sodium_bin2hex(text, sizeof text - 1, seed, sizeof seed);
  text[SOCKET_IDENTITY_SEED_BYTES * 2] = '\n';
  // A short write counts as failure, and fsync must succeed before the new identity is used.
  bool ok = write(fd, text, SOCKET_IDENTITY_SEED_BYTES * 2 + 1) == SOCKET_IDENTITY_SEED_BYTES * 2 + 1 &&
            fsync(fd) == 0;
  // The message is built before close and unlink, since either may change errno.
  if (!ok) error = tprint("Could not write the server identity key file %: %.", path, std::strerror(errno));
  close(fd);
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(text, sizeof text);
  // A partial file left behind would be found by the next start and refused, not replaced.
  if (!ok) unlink(path.c_str());
  return ok;
}

}  // namespace

Server_Identity_Load server_load_identity_key(std::string_view configured_path) {
  Server_Identity_Load load;
  bool configured = !configured_path.empty();
  load.path = game_path(configured ? configured_path : SERVER_IDENTITY_DEFAULT_FILE);
  // Non-blocking, so that a pipe in the file's place is refused below instead of waited on.
  int fd = open(load.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Only a missing default file is created; any other open error falls through to the report
  // below. The new file is reopened and passes the same checks as an old one.
  if (fd < 0 && errno == ENOENT && !configured) {
    if (!create_key_file(load.path, load.error)) return load;
    load.created = true;
    fd = open(load.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) {
    load.error = errno == ENOENT
                     ? tprint("Server identity key file % does not exist; a configured key file is never created, "
                              "so that every node presents the identity it was given.",
                              load.path)
                     : tprint("Could not open the server identity key file %: %.", load.path, std::strerror(errno));
    return load;
  }
  struct stat info {};
  char text[256];
  // Stays -1 when a check or the read fails, so all those paths share one close and one return. An
  // empty file gives 0 and goes on to the seed parser.
  ssize_t length = -1;
  if (fstat(fd, &info) != 0) {
    load.error = tprint("Could not inspect the server identity key file %: %.", load.path, std::strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    load.error = tprint("Server identity key file % is not a regular file.", load.path);
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // Holds four octal digits and the terminator: a file with mode 0644 has group and other bits
    // 044, so it is refused and shown as "0644".
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    load.error = tprint("Server identity key file % is accessible by group or others (mode %); "
                        "allow its owner only (chmod 600).",
                        load.path, std::string_view(mode));
  } else {
    length = read(fd, text, sizeof text);
    if (length < 0) {
      load.error = tprint("Could not read the server identity key file %: %.", load.path, std::strerror(errno));
    }
  }
  close(fd);
  if (length < 0) return load;
  std::string_view seed(text, static_cast<size_t>(length));
  while (!seed.empty() && (seed.back() == '\n' || seed.back() == '\r' || seed.back() == ' ')) seed.remove_suffix(1);
  load.ok = socket_identity_from_seed_hex(seed, &load.identity);
  // The seed view points into this buffer, so it is wiped only after parsing.
  sodium_memzero(text, sizeof text);
  if (!load.ok) {
    load.error = tprint("Server identity key file % does not hold a 64-digit hexadecimal key seed.", load.path);
  }
  return load;
}
