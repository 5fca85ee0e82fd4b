// Scripted in-memory stand-ins for the platform calls the program makes, a
// file for each module of the platform. Each fake records its calls so tests
// can assert order, bounds and releases.
#ifndef VELBRIN_FAKE_PLATFORM_H
#define VELBRIN_FAKE_PLATFORM_H

#include "fakes/fake_buffers.h"
#include "fakes/fake_call_log.h"
#include "fakes/fake_class_icon.h"
#include "fakes/fake_device_set.h"
#include "fakes/fake_dialog_manager.h"
#include "fakes/fake_list_box.h"
#include "fakes/fake_memory.h"
#include "fakes/fake_process.h"
#include "fakes/fake_registry.h"

namespace fake {

// Puts every fake back to its empty state, releasing what a test left allocated.
void Reset();

}  // namespace fake

#endif  // VELBRIN_FAKE_PLATFORM_H
