#pragma once
#include "targets/server/runtime.h"
