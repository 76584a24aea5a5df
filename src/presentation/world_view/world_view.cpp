// The world view's installation into the shell (see world_view.h).
#include "presentation/world_view/world_view.h"

#include "presentation/world_view/chunk_lifecycle.h"
#include "presentation/world_view/chunk_render_data.h"

void install_world_view() {
  client_chunk_render_port.get_chunk_render_data = get_chunk_render_data;
  install_chunk_lifecycle();
}
