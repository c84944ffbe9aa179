// Entry of the unit tests that link the library's code: the loader never
// calls the library's DllMain in a program, so this does, around the run.
#include <windows.h>

#include <gtest/gtest.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    DllMain(GetModuleHandleA(nullptr), DLL_PROCESS_ATTACH, nullptr);
    int result = RUN_ALL_TESTS();
    DllMain(GetModuleHandleA(nullptr), DLL_PROCESS_DETACH, nullptr);
    return result;
}
