#pragma once
// The message framing the fuzz targets share: an input is a run of messages, each a length byte
// and up to that many bytes (fewer when the input ends first).
#include <cstddef>
#include <vector>

#include "engine/base.h"

// Hands each message of data[at..size) to `handle` as an exact-size copy, so that a read one
// byte too far is caught.
template <typename Handle>
void for_each_fuzz_message(const u8* data, size_t size, size_t at, Handle&& handle) {
  while (at < size) {
    size_t length = data[at++];
    if (length > size - at) length = size - at;
    std::vector<u8> message(data + at, data + at + length);
    at += length;
    handle(message);
  }
}
