// One record of platform calls by name, in the order they were made, shared
// by every fake whose calls the order tests look at.
#ifndef VELBRIN_FAKE_CALL_LOG_H
#define VELBRIN_FAKE_CALL_LOG_H

#include <string>
#include <vector>

namespace fake {

inline std::vector<std::string> &call_log()
{
    static std::vector<std::string> calls;
    return calls;
}

inline void ResetCallLog() { call_log().clear(); }

}  // namespace fake

#endif  // VELBRIN_FAKE_CALL_LOG_H
