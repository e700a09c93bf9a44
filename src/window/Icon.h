#pragma once

#include <QIcon>

namespace window {

// A white four-pointed star on a dark-blue square, at 16 x 16 and 32 x 32.
QIcon programIcon();

} // namespace window
