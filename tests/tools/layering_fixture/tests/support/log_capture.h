#pragma once
#include "engine/base.h"
