#pragma once
#include "targets/client/main.h"
