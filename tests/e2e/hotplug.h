// Ports coming and going while Velbrin refreshes: a child of the driver keeps
// changing the serial-port map and the COM-port devices.
#pragma once

#include <string>

// Hundreds of refreshes, alternating "Lister" and "Tous COM", during the
// churn: the program must keep answering, show only whole names the churn
// used, from the source clicked, and end with 0.
void Hotplug(const std::string &program);
// velbrin_e2e churn <event>: adds and removes map values and devices until
// the named event is set, then prints how many of each it changed.
int ChurnChild(const std::string &stop_event);
