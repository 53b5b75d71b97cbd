// The DLL's entry function: it does no work of its own and accepts every
// notification; the C and C++ runtimes start and stop around it.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
