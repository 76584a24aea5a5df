#pragma once
// Besides the records, the sizing sees only the picture id headers above it.
#include "engine/renderer/asset_ids.h"
#include "generated/records.h"
#include "engine/renderer/texture/texture.h"
