// The dialog procedure's message table and the entry function, over a fake
// dialog manager.
#include <gtest/gtest.h>

#include <csetjmp>
#include <ios>
#include <string>
#include <utility>
#include <vector>

#include "fake_refresh.h"
#include "fakes/fake_platform.h"
#include "resource.h"
#include "ui/main_dialog.h"

namespace {

using Calls = std::vector<std::string>;
using Refreshes = std::vector<std::pair<HWND, PortSource>>;

// Packs the identifier into the low 16 bits and the notification code above them, as WM_COMMAND
// carries them: Command(1004, 1) is 0x103EC. The unsigned code keeps a shift of 0x8000 from
// overflowing into a sign bit.
WPARAM Command(unsigned id, unsigned code) { return static_cast<WPARAM>((code << 16) | id); }

class MainDialogTest : public testing::Test {
protected:
    void SetUp() override { Reset(); }

    // Every fake empty and no refresh asked for: where each test, and each
    // case of a table, starts.
    void Reset()
    {
        fake::Reset();
        // The refresh list is a static of its own beside the platform fakes, so it needs its own
        // clearing.
        fake::refreshes().clear();
    }
};

TEST_F(MainDialogTest, CommandsActOnlyOnTheirWholeWparam)
{
    const HWND list = fake::ListBoxWindow();
    // An identifier given alone has notification code 0. The same identifier with any other code
    // in the high half must do nothing, so a procedure that looked at the low word only would fail
    // the cases built with Command.
    const struct {
        const char *what;
        WPARAM wparam;
        Calls calls;
        Refreshes refreshes;
        std::vector<INT_PTR> end_results;
    } cases[] = {
        {"Quitter ends the dialog with 0", IDCANCEL, {"EndDialog"}, {}, {0}},
        {"Lister refreshes from the devices", IDC_LIST_PRESENT, {"GetDlgItem", "RefreshPortList"},
         {{list, PORT_SOURCE_DEVICES}}, {}},
        {"Tous COM refreshes from the registry", IDC_LIST_ALL, {"GetDlgItem", "RefreshPortList"},
         {{list, PORT_SOURCE_REGISTRY}}, {}},
        {"IDOK, what Enter gives, does nothing", IDOK, {}, {}, {}},
        {"IDCANCEL with a notification code", Command(IDCANCEL, 1), {}, {}, {}},
        {"Lister with a notification code", Command(IDC_LIST_PRESENT, 1), {}, {}, {}},
        {"Tous COM with a notification code", Command(IDC_LIST_ALL, 0x8000), {}, {}, {}},
        {"list box selection change", Command(IDC_PORT_LIST, 1), {}, {}, {}},
        {"list box double-click", Command(IDC_PORT_LIST, 2), {}, {}, {}},
        {"list box focus", Command(IDC_PORT_LIST, 4), {}, {}, {}},
        {"unknown identifier", 1004, {}, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        const INT_PTR result = MainDialogProc(fake::DialogWindow(), WM_COMMAND, c.wparam, 0x1234);
        // The result is 0 for handled and ignored commands alike, so only the recorded calls tell
        // them apart.
        EXPECT_EQ(result, 0);
        // Comparing the whole log also fixes the order: the list box is looked up before the
        // refresh that needs its handle.
        EXPECT_EQ(fake::call_log(), c.calls);
        EXPECT_EQ(fake::refreshes(), c.refreshes);
        EXPECT_EQ(fake::dialog_manager().end_dialog_results, c.end_results);
        // Cases without a refresh need no such check, since their expected logs already rule out a
        // GetDlgItem call.
        if (!c.refreshes.empty()) {
            EXPECT_EQ(fake::dialog_manager().dlg_item_ids, std::vector<int>{IDC_PORT_LIST});
        }
    }
}

TEST_F(MainDialogTest, InitDialogSetsTheStockIconOnTheClassAndListsNothing)
{
    const INT_PTR result = MainDialogProc(fake::DialogWindow(), WM_INITDIALOG, 0x55, 0x400000);
    // TRUE from WM_INITDIALOG lets the system give the focus to the default control.
    EXPECT_EQ(result, TRUE);
    // The icon must be loaded first because its handle is the value then set on the class.
    EXPECT_EQ(fake::call_log(), (Calls{"LoadIconA", "SetClassLongA"}));
    const fake::ClassIcon &icon = fake::class_icon();
    EXPECT_EQ(icon.load_icon_instance, nullptr);
    EXPECT_EQ(icon.load_icon_name, IDI_APPLICATION);
    EXPECT_EQ(icon.set_class_window, fake::DialogWindow());
    EXPECT_EQ(icon.set_class_index, GCL_HICON);
    // SetClassLongA takes a LONG, so the expected handle is narrowed in the same way before
    // comparing.
    EXPECT_EQ(icon.set_class_value, static_cast<LONG>(reinterpret_cast<LONG_PTR>(fake::ApplicationIcon())));
    EXPECT_TRUE(fake::refreshes().empty());
}

TEST_F(MainDialogTest, EveryOtherMessageIsLeftToTheDialogManager)
{
    // WM_CLOSE among them: the default processing turns it into IDCANCEL.
    const UINT messages[] = {WM_CLOSE, 0x0002 /* WM_DESTROY */, 0x000F /* WM_PAINT */,
                             0x0100 /* WM_KEYDOWN */, 0x0112 /* WM_SYSCOMMAND */, 0x0201 /* WM_LBUTTONDOWN */};
    for (UINT message : messages) {
        SCOPED_TRACE(testing::Message() << "message " << std::showbase << std::hex << message);
        Reset();
        // IDCANCEL is passed as wparam on purpose: a procedure that acted on it without checking
        // the message would call EndDialog and show up in the log.
        EXPECT_EQ(MainDialogProc(fake::DialogWindow(), message, IDCANCEL, 0), FALSE);
        EXPECT_TRUE(fake::call_log().empty());
    }
}

// Inherits the reset of the fakes and the refresh list, because AppEntry drives the same dialog
// procedure.
class AppEntryTest : public MainDialogTest {
protected:
    // Runs AppEntry until its ExitProcess, which the fake turns into a jump back.
    void RunAppEntry()
    {
        std::jmp_buf exit_jump;
        fake::process().exit_jump = &exit_jump;
        // setjmp gives 0 on the first pass, which starts AppEntry, and a nonzero value when the
        // faked ExitProcess jumps back, which skips it. A plain return from AppEntry ends up at
        // the same place, so the tests look for "ExitProcess" in the log.
        if (setjmp(exit_jump) == 0) {
            AppEntry();
        }
        // The jump buffer dies with this function, so no later exit may find a pointer to it.
        fake::process().exit_jump = nullptr;
    }
};

TEST_F(AppEntryTest, OpensTheDialogModallyAndEndsWithExitCodeZero)
{
    fake::DialogManager &dialog = fake::dialog_manager();
    // The command after IDCANCEL must not arrive, since the dialog has ended by then. Four results
    // (initialisation, IDC_LIST_ALL, WM_CLOSE, IDCANCEL) and a single RefreshPortList in the log
    // show that.
    dialog.dialog_script = {{WM_COMMAND, IDC_LIST_ALL}, {WM_CLOSE, 0}, {WM_COMMAND, IDCANCEL},
                            {WM_COMMAND, IDC_LIST_PRESENT}};
    RunAppEntry();
    EXPECT_EQ(fake::call_log(),
              (Calls{"GetModuleHandleA(NULL)", "DialogBoxParamA", "LoadIconA", "SetClassLongA", "GetDlgItem",
                     "RefreshPortList", "EndDialog", "ExitProcess"}));
    EXPECT_EQ(dialog.dialog_instance, fake::ModuleHandle());
    EXPECT_EQ(dialog.dialog_template, MAKEINTRESOURCEA(IDD_MAIN));
    EXPECT_EQ(dialog.dialog_owner, nullptr);
    EXPECT_EQ(dialog.dialog_proc, &MainDialogProc);
    // The module handle is passed a second time, as the dialog's initialisation parameter.
    EXPECT_EQ(dialog.dialog_param, reinterpret_cast<LPARAM>(fake::ModuleHandle()));
    EXPECT_EQ(dialog.proc_results, (std::vector<INT_PTR>{TRUE, 0, 0, 0}));
    EXPECT_EQ(fake::process().exit_code, 0u);
}

TEST_F(AppEntryTest, ADialogThatCannotBeCreatedStillEndsWithExitCodeZero)
{
    fake::dialog_manager().dialog_fails = true;
    RunAppEntry();
    // No LoadIconA appears because the procedure never ran, and the failed dialog's result must
    // not become the exit code.
    EXPECT_EQ(fake::call_log(), (Calls{"GetModuleHandleA(NULL)", "DialogBoxParamA", "ExitProcess"}));
    EXPECT_EQ(fake::process().exit_code, 0u);
}

}  // namespace
