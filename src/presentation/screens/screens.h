#pragma once
// The client's screens outside the world and over it: the main menu with its login panel and
// server list, the game menu with its options page, the chat window, the screen messages and the
// build label. They fill the shell's slots once, before the shell starts.
// State: main thread only.

void install_screens();
