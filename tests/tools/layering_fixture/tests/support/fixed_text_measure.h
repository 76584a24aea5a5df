#pragma once
#include "engine/renderer/renderer.h"
