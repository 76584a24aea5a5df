#include "targets/shared/graphical_foundation/secure_allocator.h"

#include <imgui.h>

void pre_flight_install_secure_allocator() {
  ImGui::SetAllocatorFunctions(secure_allocator_alloc, secure_allocator_free, nullptr);
}
