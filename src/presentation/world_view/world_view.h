#pragma once
// The client's world view: the chunk pipeline (render data and the chunks' life on the client),
// the camera, the minimap, the cloud noise volume and the game view. It fills the shell's slots
// (client_hooks, the chunk job groups' port, the connection's port) once, before the shell
// starts.
// State: main thread only.

void install_world_view();
