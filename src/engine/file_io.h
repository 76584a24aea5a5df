#pragma once
// Whole-file reads and writes with the system's error lines. No state; safe from any thread.
#include <string>
#include <string_view>

#include "engine/base.h"

// Reads the whole file at `path` into `text`. On failure logs "Could not open file ..." (or the
// read failure) with the system's error code and text, and returns false.
bool read_entire_file(std::string_view path, std::string* text);

// The same read without any log line: for files whose absence or damage is expected and handled
// by the caller (a cache entry, say).
bool read_entire_file_quietly(std::string_view path, std::string* text);

// Reads the whole file at `path` into `text` when it is a regular file of at most max_bytes. A
// device, pipe, socket or directory (also behind a symbolic link) is refused without reading from
// it, so it can neither block nor stream without end; so is a larger file. Each refusal logs one
// error line naming the path and the reason, and returns false.
bool read_regular_file(std::string_view path, s64 max_bytes, std::string* text);

// Creates or truncates the file at `path` and writes `text` into it in place. On a failed open
// logs "Could not open file ..." and returns false; a short write returns false silently.
bool write_entire_file(std::string_view path, std::string_view text);

// Writes `text` to `path` + ".partial", flushes it to the disk and renames it over `path`, so
// a crash or a failed write leaves either the old file whole or the new one, never a cut one.
// On failure the old file is untouched, the partial file removed, and false returned (a failed
// open logs "Could not open file ...").
bool write_entire_file_replacing(std::string_view path, std::string_view text);

// Moves the regular file at `path` to `path` + `suffix` (replacing an earlier one), so an
// operator's edit survives a file being regenerated. False, with nothing moved, for a path that
// is missing or not a regular file, or when the rename fails.
bool keep_file_aside(std::string_view path, std::string_view suffix);

// An existing directory (links followed); false for an empty path.
bool directory_exists(std::string_view path);
