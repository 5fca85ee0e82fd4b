// Records the refreshes the dialog asks for instead of running them.
#ifndef VELBRIN_FAKE_REFRESH_H
#define VELBRIN_FAKE_REFRESH_H

#include <utility>
#include <vector>

#include "ui/list_refresh.h"

namespace fake {

std::vector<std::pair<HWND, PortSource>> &refreshes();

}  // namespace fake

#endif  // VELBRIN_FAKE_REFRESH_H
