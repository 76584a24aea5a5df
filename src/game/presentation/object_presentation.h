#pragma once
// The built-in presentation of every block, item and creature kind: the sprites, shadow,
// animation and selection ellipse the client draws an object with before its kind's default
// object overrides them. Runs on each kind's default object as it is registered (blocks and
// items) and on every object the client materialises (blocks and creatures).
// State: none of its own; main thread only (it reads the default objects).
#include "generated/records.h"

// The presentation of the kind `kind` on the record at `record` (of that kind). Blocks and items
// get their kind's sprite; creatures their body, shadow and (quorls) selection ellipse, then the
// overlay from their kind's default object. Other kinds, and the items without a picture of
// their own (ItemWheat, Flour), are left as they are.
void init_kind_presentation(const Type_Info* kind, void* record);

template <typename T>
void init_presentation(T& record) {
  init_kind_presentation(type_of<T>(), &record);
}

// Has the block and item default objects take their kinds' presentation before their files are
// read, so a file that leaves a sprite field unset keeps the built-in value.
void install_object_presentation();
