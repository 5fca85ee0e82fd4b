/*
 * Chains the fakes' own reset functions so one call clears their state.
 */
#include "fakes/fake_platform.h"

namespace fake {

void Reset()
{
    ResetRegistry();
    ResetDeviceSet();
    ResetMemory();
    ResetListBox();
    ResetDialogManager();
    ResetClassIcon();
    ResetProcess();
    ResetCallLog();
}

}  // namespace fake
