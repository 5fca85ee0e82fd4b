// The main dialog and the program's entry point.
#ifndef VELBRIN_MAIN_DIALOG_H
#define VELBRIN_MAIN_DIALOG_H

#include "platform/platform.h"

INT_PTR CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// The process starts here: no runtime start-up code runs before it.
extern "C" DECLSPEC_NORETURN void WINAPI AppEntry(void);

#endif  // VELBRIN_MAIN_DIALOG_H
