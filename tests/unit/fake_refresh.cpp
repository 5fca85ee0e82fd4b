/*
 * Each faked RefreshPortList call logs its name and keeps its arguments in one static list until a
 * test clears it.
 */
#include "fake_refresh.h"

#include "fakes/fake_platform.h"

namespace fake {

std::vector<std::pair<HWND, PortSource>> &refreshes()
{
    static std::vector<std::pair<HWND, PortSource>> calls;
    return calls;
}

}  // namespace fake

void RefreshPortList(HWND list_box, PortSource source)
{
    fake::call_log().push_back("RefreshPortList");
    fake::refreshes().emplace_back(list_box, source);
}
