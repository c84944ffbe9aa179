// Many threads on the simulator through pelmora.dll at once: reads, writes
// and size queries of every type, by number and by name, while other threads
// call Pelmora_Init again and again and others make calls with bad input.
// No call may return a wrong status, no read may see a torn value, and the
// bad calls may change nothing.
#include <stdio.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "stress_support.h"

namespace {

// The numbers, names and sizes here must agree with kDevices, because the size queries and the
// end-of-device offsets are worked out from that table.
const char kConfig[] = "1 daq1 65536\n2 daq2 4096\ndata-folder mem\n";
struct Device {
    short number;
    const char *name;
    unsigned size;
};
const Device kDevices[] = {{1, "daq1", 65536}, {2, "daq2", 4096}};

// The layout of both devices. The guards are written once before the
// threads start and never again; a bad write that landed anywhere near an
// end would change them.
const unsigned kGuard = 256;         // [0, 256) and the last 256 bytes
// Five types of 8 slots of 8 bytes take 320 bytes, 0x400 up to 0x540, so the area ends well below
// the private one.
const unsigned kShared = 0x400;      // 8 slots of 8 bytes per type, for every thread
const unsigned kSharedSlots = 8;
// Sixteen workers at 64 bytes end at 0xC00. The upper guard of the 4096-byte device starts at
// 0xF00, so more workers or wider blocks must still fit below that.
const unsigned kPrivate = 0x800;     // 64 bytes per worker: 8 per type, its own
const int kWorkers = 16;
const int kInitThreads = 2;
const int kBadInputThreads = 2;
const uint32_t kGuardBits = 0xA5C3A5C3u;

// Slots are 8 bytes apart for the narrow types too, so no two slots overlap. Type 3, slot 5 lies
// at 0x400 + 29 * 8 = 0x4E8.
unsigned SharedOffset(int type, unsigned slot) { return kShared + (type * kSharedSlots + slot) * 8; }
unsigned PrivateOffset(int worker, int type) { return kPrivate + worker * 64 + type * 8; }

// What the threads found wrong: counts, and the first few descriptions.
class Faults {
public:
    // Every fault is counted but only the first 20 are kept as text, so a run that fails
    // constantly neither grows the string without end nor hides how often it failed.
    void Add(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (++count_ <= 20)
            text_ += what + "\n";
    }
    // count() and text() take no lock, so they may be called only once the threads that call Add
    // have been joined.
    long count() const { return count_; }
    const std::string &text() const { return text_; }

private:
    std::mutex mutex_;
    long count_ = 0;
    std::string text_;
};

// The type is an index into kTypes, 0 to 4, in the order that Run and SetUp use for the slots. The
// meaning of detail depends on the caller: a status, a wrong size or the raw bits of a torn value.
std::string Describe(const char *what, int type, const Device &device, bool byName,
                     unsigned offset, long detail)
{
    static const char *const kTypes[] = {"byte", "short", "int", "float", "double"};
    char text[200];
    snprintf(text, sizeof text, "%s: %s %s %s at %u: %ld", what, kTypes[type],
             byName ? "by name" : "by number", device.name, offset, detail);
    return text;
}

// Shared by all threads. The loops count in locals and add their sums once at the end, so that
// counting does not make them wait for each other; only torn reads are added as they happen.
struct Totals {
    std::atomic<long long> operations{0};
    std::atomic<long> tornReads{0};
    std::atomic<long long> inits{0};
    std::atomic<long long> badCalls{0};
};

// One worker thread's loop: a random mix of every access, until stop.
class Worker {
public:
    // The seed is index + 1, so each worker follows its own sequence and none starts from 0, a
    // state that a plain xorshift generator never leaves.
    Worker(const PelmoraApi &api, int index, Faults &faults, Totals &totals)
        : api_(api), index_(index), random_(static_cast<uint32_t>(index) + 1), faults_(faults),
          totals_(totals)
    {
    }

    void Run(const std::atomic<bool> &stop)
    {
        long long operations = 0;
        // Relaxed order is enough, because the flag hands over no data; the join after it is what
        // makes the results visible to the test.
        while (!stop.load(std::memory_order_relaxed)) {
            // One random number decides the whole step through different bits. For example 0x51250
            // gives bit 8 = 0 (daq1), bit 9 = 1 (by name), 0x5125 % 5 = 3 (float), and in Step
            // 0x51 % 4 = 1 (shared read) and slot 5.
            uint32_t r = random_();
            const Device &device = kDevices[(r >> 8) & 1];
            bool byName = (r >> 9) & 1;
            switch ((r >> 4) % 5) {
            case 0: operations += Step<char>(0, device, byName, r); break;
            case 1: operations += Step<short>(1, device, byName, r); break;
            case 2: operations += Step<int>(2, device, byName, r); break;
            case 3: operations += Step<float>(3, device, byName, r); break;
            default: operations += Step<double>(4, device, byName, r); break;
            }
        }
        totals_.operations += operations;
    }

    // The value of its own slot it wrote last, per device and type.
    template <typename T>
    bool LastOwn(int device, int type, T *value) const
    {
        // False when this worker never wrote the slot, so the caller does not compare against
        // zeros that were never stored. The record has no lock: call this after the worker's
        // thread has been joined.
        if (!ownWritten_[device][type])
            return false;
        memcpy(value, &ownBits_[device][type], sizeof(T));
        return true;
    }

private:
    template <typename T>
    int Read(const TypedAccess<T> &access, const Device &device, bool byName, unsigned offset,
             T *value)
    {
        return byName ? access.readByName(device.name, offset, value)
                      : access.read(device.number, offset, value);
    }
    template <typename T>
    int Write(const TypedAccess<T> &access, const Device &device, bool byName, unsigned offset,
              T value)
    {
        return byName ? access.writeByName(device.name, offset, value)
                      : access.write(device.number, offset, value);
    }
    void Check(int status, const char *what, int type, const Device &device, bool byName,
               unsigned offset)
    {
        // Faults takes its lock only for a failure, so calls that succeed do not line the workers
        // up behind one mutex.
        if (status != 0)
            faults_.Add(Describe(what, type, device, byName, offset, status));
    }

    // One step on type T; how many calls it made.
    template <typename T>
    int Step(int type, const Device &device, bool byName, uint32_t r)
    {
        TypedAccess<T> access = AccessOf<T>(api_);
        // The index comes from pointer subtraction, so device must be an element of kDevices
        // itself and not a copy.
        int deviceIndex = &device - kDevices;
        switch ((r >> 12) % 4) {
        case 0: {  // a shared slot written with a self-checking value
            unsigned offset = SharedOffset(type, (r >> 16) % kSharedSlots);
            // The key puts the worker's index above its write counter: worker 3's first write uses
            // 0x3001. After 4095 writes the counter reaches the index bits and keys of two workers
            // may coincide, which does no harm, since the reader checks a value only against
            // itself.
            uint32_t key = (static_cast<uint32_t>(index_) << 12) ^ ++writes_;
            Check(Write(access, device, byName, offset, Pattern<T>::Make(key)), "shared write",
                  type, device, byName, offset);
            return 1;
        }
        case 1: {  // a shared slot read: whole, whichever thread wrote it
            unsigned offset = SharedOffset(type, (r >> 16) % kSharedSlots);
            T value{};
            int status = Read(access, device, byName, offset, &value);
            Check(status, "shared read", type, device, byName, offset);
            // The reader cannot know which thread wrote last, so it does not expect one value; it
            // asks whether the bytes form a pattern at all. A failed read is left out, as Check
            // has already reported it.
            if (status == 0 && !Pattern<T>::Check(value)) {
                totals_.tornReads++;
                long bits = 0;
                // A long has 4 bytes on Windows, so of a double only the first 4 bytes are
                // reported; for narrower types the rest stays 0.
                memcpy(&bits, &value, sizeof(T) < sizeof bits ? sizeof(T) : sizeof bits);
                faults_.Add(Describe("torn read", type, device, byName, offset, bits));
            }
            return 1;
        }
        case 2: {  // its own slot: written one way, read back the other
            unsigned offset = PrivateOffset(index_, type);
            // No other worker uses this offset, so the value read back must be exactly the one
            // just written. Writing by number and reading by name, or the reverse, also shows that
            // both routes reach the same memory.
            T value = Pattern<T>::Make(r >> 3), back{};
            Check(Write(access, device, byName, offset, value), "own write", type, device,
                  byName, offset);
            int status = Read(access, device, !byName, offset, &back);
            Check(status, "own read", type, device, !byName, offset);
            if (status == 0 && !SameBits(value, back))
                faults_.Add(Describe("own slot changed", type, device, !byName, offset, 0));
            // Kept for the check after the run, when LastOwn copies the same sizeof(T) bytes back
            // out.
            memcpy(&ownBits_[deviceIndex][type], &value, sizeof(T));
            ownWritten_[deviceIndex][type] = true;
            return 2;
        }
        default: {  // the size, by number or by name
            unsigned size = 0;
            int status = byName ? api_.Pelmora_SharedMemorySizeByName(device.name, &size)
                                : api_.Pelmora_SharedMemorySize(device.number, &size);
            Check(status, "size", type, device, byName, 0);
            if (status == 0 && size != device.size)
                faults_.Add(Describe("wrong size", type, device, byName, 0, size));
            return 1;
        }
        }
    }

    const PelmoraApi &api_;
    int index_;
    XorShift random_;
    uint32_t writes_ = 0;
    Faults &faults_;
    Totals &totals_;
    // Indexed by device, then type; 8 bytes hold the widest type. Only the worker's own thread
    // writes these while it runs.
    uint64_t ownBits_[2][5] = {};
    bool ownWritten_[2][5] = {};
};

// A call with bad input and the status it must return.
struct BadCall {
    std::string what;
    // Several threads run the same entry at once, so a call may hold no state that changes: the
    // lambdas capture by value and receive their results in locals.
    std::function<int()> call;
    int status;
};

template <typename T>
void AddBadCalls(const PelmoraApi &api, const char *type, std::vector<BadCall> &calls)
{
    // Each lambda takes its own copy of this, because the calls run long after this function has
    // returned.
    TypedAccess<T> a = AccessOf<T>(api);
    const T value = Pattern<T>::Make(0x5A);  // never a guard's bytes
    const std::string t = type;
    calls.push_back({t + " read, null value", [a] { return a.read(1, 0, nullptr); },
                     StatusInvalidParameter});
    calls.push_back({t + " read by name, null value",
                     [a] { return a.readByName("daq1", 0, nullptr); }, StatusInvalidParameter});
    calls.push_back({t + " read by name, null name",
                     [a] { T v; return a.readByName(nullptr, 0, &v); }, StatusInvalidParameter});
    calls.push_back({t + " write by name, null name",
                     [a, value] { return a.writeByName(nullptr, 0, value); },
                     StatusInvalidParameter});
    // Two things are wrong with this call, which fixes the order of the checks: the null pointer
    // must be reported before the unknown device.
    calls.push_back({t + " read of an unknown device, null value",
                     [a] { return a.read(9, 0, nullptr); }, StatusInvalidParameter});
    // The direct neighbours of the configured numbers 1 and 2, then -1 and both limits of a short.
    for (short number : {0, 3, -1, 32767, -32768}) {
        std::string n = std::to_string(number);
        calls.push_back({t + " read of device " + n,
                         [a, number] { T v; return a.read(number, 0, &v); },
                         StatusDeviceNotFound});
        // Offset 0 lies in the lower guard, so a write that reached one of the devices after all
        // would show up in the final guard check.
        calls.push_back({t + " write to device " + n,
                         [a, number, value] { return a.write(number, 0, value); },
                         StatusDeviceNotFound});
    }
    // Names must match whole and in the same case: the list has an unknown name, a different case,
    // a trailing space and a mere beginning of a real name.
    for (const char *name : {"daq3", "DAQ1", "", "daq1 ", "daq"}) {
        std::string n = std::string("\"") + name + "\"";
        calls.push_back({t + " read of " + n,
                         [a, name] { T v; return a.readByName(name, 0, &v); },
                         StatusDeviceNotFound});
        calls.push_back({t + " write to " + n,
                         [a, name, value] { return a.writeByName(name, 0, value); },
                         StatusDeviceNotFound});
    }
    // Offsets near 2^32 (the last ones wrap to 0 with the width added),
    // and just past each device's end.
    for (const Device &device : kDevices) {
        // For an int on daq2 the second offset is 0xFFFFFFFC, where adding 4 gives 0 and would
        // pass a careless end check. The fifth is 4093, where only the last of the 4 bytes is
        // outside. 0x80000000 turns negative if it is ever taken as signed.
        const unsigned offsets[] = {0xFFFFFFFFu, 0xFFFFFFFFu - sizeof(T) + 1, 0xFFFFFFF0u,
                                    0x80000000u, device.size - sizeof(T) + 1, device.size};
        for (unsigned offset : offsets) {
            if (offset == device.size - sizeof(T) + 1 && sizeof(T) == 1)
                continue;  // that is the last byte, a good offset
            std::string at = std::string(" ") + device.name + " at " + std::to_string(offset);
            short number = device.number;
            const char *name = device.name;
            calls.push_back({t + " read" + at,
                             [a, number, offset] { T v; return a.read(number, offset, &v); },
                             StatusOffsetInvalid});
            // A write let through would hit a guard: one that runs over the end changes the last
            // bytes of the device, and one that wraps can reach the first.
            calls.push_back({t + " write" + at,
                             [a, number, offset, value] { return a.write(number, offset, value); },
                             StatusOffsetInvalid});
            calls.push_back({t + " read by name" + at,
                             [a, name, offset] { T v; return a.readByName(name, offset, &v); },
                             StatusOffsetInvalid});
            calls.push_back({t + " write by name" + at,
                             [a, name, offset, value] { return a.writeByName(name, offset, value); },
                             StatusOffsetInvalid});
        }
    }
}

std::vector<BadCall> BadCalls(const PelmoraApi &api)
{
    std::vector<BadCall> calls;
    AddBadCalls<char>(api, "byte", calls);
    AddBadCalls<short>(api, "short", calls);
    AddBadCalls<int>(api, "int", calls);
    AddBadCalls<float>(api, "float", calls);
    AddBadCalls<double>(api, "double", calls);
    // The function pointers are copied out so that the lambdas below hold just them and no
    // reference to api.
    auto size = api.Pelmora_SharedMemorySize;
    auto sizeByName = api.Pelmora_SharedMemorySizeByName;
    calls.push_back({"size, null pointer", [size] { return size(1, nullptr); },
                     StatusInvalidParameter});
    calls.push_back({"size by name, null pointer", [sizeByName] { return sizeByName("daq1", nullptr); },
                     StatusInvalidParameter});
    calls.push_back({"size by name, null name",
                     [sizeByName] { unsigned s; return sizeByName(nullptr, &s); },
                     StatusInvalidParameter});
    calls.push_back({"size of device 3", [size] { unsigned s; return size(3, &s); },
                     StatusDeviceNotFound});
    calls.push_back({"size of \"Daq1\"", [sizeByName] { unsigned s; return sizeByName("Daq1", &s); },
                     StatusDeviceNotFound});
    return calls;
}

class StressThreads : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(library_.Load());
        ASSERT_EQ(api().Pelmora_Init(), 0);
        // The test ends by checking that this module goes away, which would prove nothing if it
        // had never been loaded.
        ASSERT_NE(GetModuleHandleA("gaverth.dll"), nullptr);
        // Guards at both ends, and every shared slot holding a whole value.
        for (const Device &device : kDevices) {
            // Steps of 4 fill both guards without a gap, 64 integers each; on daq2 the upper one
            // covers 3840 to 4095.
            for (unsigned offset = 0; offset < kGuard; offset += 4) {
                ASSERT_EQ(api().Pelmora_WriteInteger(device.number, offset, kGuardBits), 0);
                ASSERT_EQ(api().Pelmora_WriteInteger(device.number, device.size - kGuard + offset,
                                                     kGuardBits),
                          0);
            }
            // A reader may come to a slot before any worker has written it; without these values
            // it could find bytes that no Pattern made and count a torn read.
            for (unsigned slot = 0; slot < kSharedSlots; ++slot) {
                ASSERT_EQ(api().Pelmora_WriteByte(device.number, SharedOffset(0, slot),
                                                  Pattern<char>::Make(slot)), 0);
                ASSERT_EQ(api().Pelmora_WriteShort(device.number, SharedOffset(1, slot),
                                                   Pattern<short>::Make(slot)), 0);
                ASSERT_EQ(api().Pelmora_WriteInteger(device.number, SharedOffset(2, slot),
                                                     Pattern<int>::Make(slot)), 0);
                ASSERT_EQ(api().Pelmora_WriteFloat(device.number, SharedOffset(3, slot),
                                                   Pattern<float>::Make(slot)), 0);
                ASSERT_EQ(api().Pelmora_WriteDouble(device.number, SharedOffset(4, slot),
                                                    Pattern<double>::Make(slot)), 0);
            }
        }
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp failed, and without a loaded module there is no function
        // to call. After a full run this is a second Uninit, so its status is not checked.
        if (library_.module() != nullptr)
            api().Pelmora_Uninit();
    }
    const PelmoraApi &api() const { return library_.api(); }

    // The order matters: the rig and the search path are in place before SetUp loads the library,
    // and members are destroyed in reverse, so the library goes first.
    StressRig rig_{kConfig};
    SimOnSearchPath search_;
    StressLibrary library_;
};

TEST_F(StressThreads, AccessesInitsAndBadInputAtOnce)
{
    const double seconds = StressSeconds(2.0);
    Faults faults;
    Totals totals;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back(new Worker(api(), i, faults, totals));
    // Built before the threads start and constant from then on, so they can share it without a
    // lock.
    const std::vector<BadCall> badCalls = BadCalls(api());

    std::vector<std::thread> threads;
    double start = Now();
    // The lambda refers to the vector's element, so workers must not grow once a thread runs. The
    // workers also outlive their threads, as their last values are read at the end.
    for (auto &worker : workers)
        threads.emplace_back([&worker, &stop] { worker->Run(stop); });
    for (int i = 0; i < kInitThreads; ++i)
        threads.emplace_back([&] {
            // Bound already: each returns 0 and loads nothing.
            long long inits = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                int status = api().Pelmora_Init();
                ++inits;
                if (status != 0)
                    faults.Add("Pelmora_Init returned " + std::to_string(status));
            }
            totals.inits += inits;
        });
    for (int i = 0; i < kBadInputThreads; ++i)
        threads.emplace_back([&, i] {
            long long calls = 0;
            // Each thread starts at its own index and goes round the list, so the two begin on
            // different entries.
            for (size_t k = i; !stop.load(std::memory_order_relaxed); k = (k + 1) % badCalls.size()) {
                const BadCall &bad = badCalls[k];
                int status = bad.call();
                ++calls;
                if (status != bad.status)
                    faults.Add(bad.what + ": " + std::to_string(status) + ", not " +
                               std::to_string(bad.status));
                // The message of a status needs no lock either.
                const char *message = api().Pelmora_GetErrorString(status);
                if (message == nullptr || message[0] == '\0')
                    faults.Add(bad.what + ": no message for " + std::to_string(status));
            }
            totals.badCalls += calls;
        });
    Sleep(static_cast<DWORD>(seconds * 1000));
    stop = true;
    // Everything below reads faults and the workers' records without a lock, which is allowed only
    // after these joins.
    for (std::thread &thread : threads)
        thread.join();
    double elapsed = Now() - start;

    // Calls to Pelmora_GetErrorString are not part of the figure; badCalls counts only the bad
    // calls themselves.
    long long operations = totals.operations + totals.inits + totals.badCalls;
    printf("[ figure   ] threads: %d workers, %d calling Pelmora_Init, %d with bad input: "
           "%lld calls in %.2f s = %.0f per second (%lld accesses, %lld Init, %lld bad); "
           "%ld torn reads, %ld faults\n",
           kWorkers, kInitThreads, kBadInputThreads, operations, elapsed, operations / elapsed,
           static_cast<long long>(totals.operations), static_cast<long long>(totals.inits),
           static_cast<long long>(totals.badCalls), totals.tornReads.load(), faults.count());
    EXPECT_EQ(faults.count(), 0) << faults.text();
    EXPECT_EQ(totals.tornReads, 0);
    // Threads that never got to run would report no faults either, so the run must also show that
    // calls were made.
    EXPECT_GT(totals.inits, 0);
    EXPECT_GT(totals.badCalls, static_cast<long long>(badCalls.size()));

    // The guards are as they were written: no bad write landed.
    for (const Device &device : kDevices)
        for (unsigned offset = 0; offset < kGuard; offset += 4) {
            int low = 0, high = 0;
            ASSERT_EQ(api().Pelmora_ReadInteger(device.number, offset, &low), 0);
            ASSERT_EQ(api().Pelmora_ReadIntegerByName(device.name, device.size - kGuard + offset,
                                                      &high), 0);
            // Compared as unsigned, because the guard pattern has its top bit set and reads back
            // as a negative int.
            EXPECT_EQ(static_cast<uint32_t>(low), kGuardBits) << device.name << " at " << offset;
            EXPECT_EQ(static_cast<uint32_t>(high), kGuardBits)
                << device.name << " at " << device.size - kGuard + offset;
        }
    // Each worker's own slots hold what it wrote last.
    for (int w = 0; w < kWorkers; ++w)
        for (int d = 0; d < 2; ++d) {
            // Only the double slots, type 4, are looked at again; worker 3's lies at 0x800 + 3 *
            // 64 + 32 = 0x8E0. A slot that was never written is passed over.
            double expected = 0, value = 0;
            if (workers[w]->LastOwn(d, 4, &expected)) {
                ASSERT_EQ(api().Pelmora_ReadDouble(kDevices[d].number, PrivateOffset(w, 4), &value), 0);
                EXPECT_TRUE(SameBits(value, expected)) << "worker " << w << " on " << kDevices[d].name;
            }
        }

    // No Pelmora_Init of the threads took a reference of its own: one
    // Uninit unloads the simulator.
    HMODULE sim = GetModuleHandleA("gaverth.dll");
    EXPECT_EQ(api().Pelmora_Uninit(), 0);
    HMODULE found = nullptr;
    // Asks whether a loaded module still covers the old address. The flag for an unchanged count
    // keeps the question from adding a reference of its own.
    EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                        GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    reinterpret_cast<LPCSTR>(sim), &found))
        << "the simulator stayed loaded after one Pelmora_Uninit";
}

}  // namespace
