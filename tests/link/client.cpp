// An application in C++: the public header's prototypes under extern "C",
// linked through the import library without LoadLibrary, against the
// stand-in provider on the Phar Lap setting. Exits with 0 when every call
// returned what it should.
#include <windows.h>

#include <cstdio>
#include <string>

#include "pelmora.h"

namespace {

// Uses the library as a C++ application would, with an object that initialises it on construction
// and releases it on destruction. Everything between runs on one device, reached first by name and
// then by number, with each group of values at offsets of its own. Failures add up in this counter
// and decide the exit code. The session must end before the last check, which expects the provider
// to be gone.
int g_failures = 0;

void Check(bool ok, const char *what, int line)
{
    if (!ok) {
        std::fprintf(stderr, "client.cpp:%d: failed: %s\n", line, what);
        ++g_failures;
    }
}
// A macro is needed around the function because the text of the condition and the line number have
// to be taken where the check is written.
#define CHECK(condition) Check((condition), #condition, __LINE__)

// Keeps the library initialised for the lifetime of the object.
class Session {
public:
    // A constructor returns nothing, so the result of Pelmora_Init is kept for the caller to ask
    // for; a failure does not throw.
    Session() : status_(Pelmora_Init()) {}
    // Runs whether or not Pelmora_Init succeeded, and drops the result of Pelmora_Uninit.
    ~Session() { Pelmora_Uninit(); }
    // A copy would call Pelmora_Uninit a second time for a single Pelmora_Init.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    int status() const { return status_; }

private:
    int status_;
};

// Returns a std::string so that == in the checks compares the text and not the address.
std::string Message(int status)
{
    return Pelmora_GetErrorString(status);
}

}  // namespace

int main()
{
    SetEnvironmentVariableA("OS", "PharLap");
    {
        // The inner block exists to end the session before main does, so that the unloading can be
        // checked after it.
        Session session;
        CHECK(session.status() == StatusOk);

        const std::string device = "daq3";
        for (unsigned int offset = 0; offset < 64; offset += 8) {
            // Offsets 0, 8 and 56 give -3.0, 1.0 and 25.0. Each value is exact in binary and none
            // is zero, so neither rounding nor an untouched result can blur the comparison.
            const double value = 0.5 * offset - 3.0;
            double back = 0;
            CHECK(Pelmora_WriteDoubleByName(device.c_str(), offset, value) == StatusOk);
            CHECK(Pelmora_ReadDoubleByName(device.c_str(), offset, &back) == StatusOk);
            CHECK(back == value);
        }
        int i = 0;
        short s = 0;
        char b = 0;
        float f = 0;
        unsigned int size = 0;
        // The loop's doubles fill bytes 0 to 63, so values from 100 on leave them alone.
        CHECK(Pelmora_WriteIntegerByName(device.c_str(), 100, -42) == StatusOk);
        CHECK(Pelmora_WriteShortByName(device.c_str(), 104, -2) == StatusOk);
        CHECK(Pelmora_WriteByteByName(device.c_str(), 106, 'c') == StatusOk);
        CHECK(Pelmora_WriteFloatByName(device.c_str(), 108, 0.75f) == StatusOk);
        CHECK(Pelmora_ReadIntegerByName(device.c_str(), 100, &i) == StatusOk && i == -42);
        CHECK(Pelmora_ReadShortByName(device.c_str(), 104, &s) == StatusOk && s == -2);
        CHECK(Pelmora_ReadByteByName(device.c_str(), 106, &b) == StatusOk && b == 'c');
        CHECK(Pelmora_ReadFloatByName(device.c_str(), 108, &f) == StatusOk && f == 0.75f);
        CHECK(Pelmora_SharedMemorySizeByName(device.c_str(), &size) == StatusOk && size == 4096u);

        // The values differ from those written by name, so results left over from the reads above
        // cannot pass. The double goes to 216 because 212, the next free offset, is not a multiple
        // of 8.
        CHECK(Pelmora_WriteInteger(3, 200, 9) == StatusOk);
        CHECK(Pelmora_WriteShort(3, 204, 8) == StatusOk);
        CHECK(Pelmora_WriteByte(3, 206, 7) == StatusOk);
        CHECK(Pelmora_WriteFloat(3, 208, 6.0f) == StatusOk);
        CHECK(Pelmora_WriteDouble(3, 216, 5.0) == StatusOk);
        double d = 0;
        CHECK(Pelmora_ReadInteger(3, 200, &i) == StatusOk && i == 9);
        CHECK(Pelmora_ReadShort(3, 204, &s) == StatusOk && s == 8);
        CHECK(Pelmora_ReadByte(3, 206, &b) == StatusOk && b == 7);
        CHECK(Pelmora_ReadFloat(3, 208, &f) == StatusOk && f == 6.0f);
        CHECK(Pelmora_ReadDouble(3, 216, &d) == StatusOk && d == 5.0);
        CHECK(Pelmora_SharedMemorySize(3, &size) == StatusOk && size == 4096u);

        // The status is kept so that the code and its message are checked from the same call.
        const int unknown = Pelmora_ReadIntegerByName("no such device", 0, &i);
        CHECK(unknown == StatusDeviceNotFound);
        CHECK(Message(unknown) == "Device not found.");
        CHECK(Message(Pelmora_SharedMemorySizeByName(device.c_str(), nullptr)) ==
              "Invalid parameter passed to function.");
    }
    // The session's end unloaded the provider.
    CHECK(GetModuleHandleA("gaverth.dll") == nullptr);

    std::printf("%s: %d failure(s)\n", g_failures == 0 ? "passed" : "FAILED", g_failures);
    return g_failures == 0 ? 0 : 1;
}
