// Real pointer input on the X display (XTest), kept apart from code that
// includes headers the X11 macros would break.
#pragma once

namespace quillet_e2e {

// Moves the pointer to (x, y) in root coordinates and clicks the primary button.
void press_at(int x, int y);

}  // namespace quillet_e2e
