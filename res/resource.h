// Identifiers shared by resource.rc and the code.

// Dialogs: 100-199
#define IDD_MAIN 101

// Controls of IDD_MAIN: 1000-1099 (the "Quitter" button is the system's IDCANCEL)
#define IDC_PORT_LIST 1001
#define IDC_LIST_PRESENT 1002
#define IDC_LIST_ALL 1003
