// The world view's installation into the shell (see world_view.h).
#include "presentation/world_view/world_view.h"

#include "engine/renderer/fog/fog_of_war.h"
#include "presentation/world_view/chunk_render_data.h"
#include "presentation/world_view/cloud_noise.h"
#include "targets/shared/graphical_foundation/client_hooks.h"

void install_world_view() {
  client_chunk_render_port.get_chunk_render_data = get_chunk_render_data;
  client_hooks.generate_cloud_noise_texture = [] { generate_cloud_noise_texture(); };
  fog_of_war_ports.cloud_noise_volume = cloud_noise_volume;
}
