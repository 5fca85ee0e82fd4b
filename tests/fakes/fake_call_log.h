// One record of platform calls by name, in the order they were made, shared
// by every fake whose calls the order tests look at.
#ifndef VELBRIN_FAKE_CALL_LOG_H
#define VELBRIN_FAKE_CALL_LOG_H

#include <string>
#include <vector>

namespace fake {

std::vector<std::string> &call_log();
void ResetCallLog();

}  // namespace fake

#endif  // VELBRIN_FAKE_CALL_LOG_H
