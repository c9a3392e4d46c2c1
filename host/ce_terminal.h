// The status panel on a terminal, drawn as a status bar is: the bottom rows of the screen
// are set aside for it (the scrolling region ends above them) and it is redrawn in place
// there, while everything written to the terminal, by this process or another, scrolls
// above it and into the scrollback, once. At the end the rows are given back and the
// panel's last state is written below what came before it.
#pragma once

#include <string>

// The panel shows `body` (lines, each ending in '\n') and, after a blank line, the line
// `hint` when that is not empty.
void host_terminal_show(const std::string& body, const std::string& hint);
// Draws the panel again when the screen's size has changed.
void host_terminal_poll();
// The rows go back to the scrolling region and the panel's last body, without its hint,
// is written where the cursor stood; later output goes below it. Nothing when no panel is
// shown.
void host_terminal_close();
