// The runtime foundation is shared: the client's graphics back end is out of its reach.
#include "log.h"
#include "engine/graphics/vulkan/device.h"
