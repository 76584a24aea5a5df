#pragma once
// The server's task store behind the game's task store port: claims run on the main database
// connection under this node's id and game-node lease, and a durable outcome that contradicts
// this node's view fails the node closed.
// State: installed on the main thread at start-up; used on the main thread only.

// Binds the store's node identity and fail-closed switch to this server, and the task store
// port's claim to the main connection.
void install_server_task_store();
