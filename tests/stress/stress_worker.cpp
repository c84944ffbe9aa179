// A process of the stress test on processes: it loads pelmora.dll, which
// loads the simulator on the Phar Lap setting, and then
//
//   stress_worker worker INDEX COUNT SECONDS TAG
//       hammers the shared device with COUNT - 1 other workers for SECONDS,
//       checking its own invariants, and prints
//       "ops N increases N seq N seconds S torn N faults N" and the first
//       faults;
//   stress_worker init
//       prints "init STATUS provider loaded|none": what Pelmora_Init did.
//
// Exit code 0 when nothing was wrong, 1 on a fault, 2 on bad usage, 3 when
// the library does not load or start.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "stress_layout.h"
#include "stress_support.h"

using namespace stress_layout;

namespace {

class Worker {
public:
    Worker(const PelmoraApi &api, int index, int count)
        : api_(api), index_(index), count_(count), random_(static_cast<uint32_t>(index) * 7919 + 13)
    {
    }

    void Run(double seconds)
    {
        double start = Now();
        while (Now() - start < seconds) {
            for (int i = 0; i < 64; ++i)
                Round();
        }
        elapsed_ = Now() - start;
    }

    bool Report() const
    {
        printf("ops %lld increases %lld seq %u seconds %.3f torn %ld faults %ld\n", ops_,
               increases_, seq_, elapsed_, torn_, faults_);
        printf("%s", text_.c_str());
        return faults_ == 0;
    }

private:
    void Fault(const std::string &what)
    {
        if (++faults_ <= 10)
            text_ += "fault: " + what + "\n";
    }
    void Status(int status, const char *call)
    {
        ++ops_;
        if (status != 0)
            Fault(std::string(call) + " returned " + std::to_string(status));
    }

    // One round: the counter, another's counter, its own slot, a shared slot.
    void Round()
    {
        uint32_t r = random_();
        bool byName = r & 1;

        // Its own counter: written one way, read back the other.
        ++seq_;
        int own = 0;
        Status(byName ? api_.Pelmora_WriteIntegerByName(kName, CounterOffset(index_), seq_)
                      : api_.Pelmora_WriteInteger(kNumber, CounterOffset(index_), seq_),
               "the counter's write");
        Status(byName ? api_.Pelmora_ReadInteger(kNumber, CounterOffset(index_), &own)
                      : api_.Pelmora_ReadIntegerByName(kName, CounterOffset(index_), &own),
               "the counter's read back");
        if (static_cast<uint32_t>(own) != seq_)
            Fault("its counter read back as " + std::to_string(own) + ", not " +
                  std::to_string(seq_));

        // Another worker's counter never goes back.
        if (count_ > 1) {
            int other = (index_ + 1 + static_cast<int>((r >> 1) % (count_ - 1))) % count_;
            int seen = 0;
            Status(byName ? api_.Pelmora_ReadIntegerByName(kName, CounterOffset(other), &seen)
                          : api_.Pelmora_ReadInteger(kNumber, CounterOffset(other), &seen),
                   "another's counter read");
            // Compared as sequence numbers, so that a soak long enough to
            // wrap the 32-bit counter still reads it as going forward.
            uint32_t value = static_cast<uint32_t>(seen);
            if (static_cast<int32_t>(value - lastSeen_[other]) < 0)
                Fault("worker " + std::to_string(other) + "'s counter went back from " +
                      std::to_string(lastSeen_[other]) + " to " + std::to_string(value));
            increases_ += value != lastSeen_[other];
            lastSeen_[other] = value;
        }

        switch ((r >> 8) % 5) {
        case 0: Slots<char>(0, r); break;
        case 1: Slots<short>(1, r); break;
        case 2: Slots<int>(2, r); break;
        case 3: Slots<float>(3, r); break;
        default: Slots<double>(4, r); break;
        }
    }

    template <typename T>
    void Slots(int type, uint32_t r)
    {
        TypedAccess<T> a = AccessOf<T>(api_);
        bool byName = (r >> 12) & 1;
        // Its own slot holds what it wrote, read back the other way.
        T value = Pattern<T>::Make(r >> 13), back{};
        unsigned offset = OwnOffset(index_, type);
        Status(byName ? a.writeByName(kName, offset, value) : a.write(kNumber, offset, value),
               "an own slot's write");
        Status(byName ? a.read(kNumber, offset, &back) : a.readByName(kName, offset, &back),
               "an own slot's read back");
        if (!SameBits(value, back))
            Fault("its slot at " + std::to_string(offset) + " changed");
        // A shared slot: written whole, or read whole.
        offset = SharedOffset(type, (r >> 16) % kSharedSlots);
        if ((r >> 20) & 1) {
            Status(byName ? a.writeByName(kName, offset, Pattern<T>::Make(seq_ ^ (index_ << 8)))
                          : a.write(kNumber, offset, Pattern<T>::Make(seq_ ^ (index_ << 8))),
                   "a shared slot's write");
        } else {
            T seen{};
            Status(byName ? a.readByName(kName, offset, &seen) : a.read(kNumber, offset, &seen),
                   "a shared slot's read");
            if (!Pattern<T>::Check(seen)) {
                ++torn_;
                Fault("a torn read at " + std::to_string(offset));
            }
        }
    }

    const PelmoraApi &api_;
    int index_, count_;
    XorShift random_;
    uint32_t seq_ = 0;
    uint32_t lastSeen_[kWorkersMax] = {};
    long long ops_ = 0, increases_ = 0;
    long faults_ = 0, torn_ = 0;
    double elapsed_ = 0;
    std::string text_;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    SimOnSearchPath search;
    StressLibrary library;
    if (!library.Load()) {
        fprintf(stderr, "stress_worker: pelmora.dll does not load\n");
        return 3;
    }
    const PelmoraApi &api = library.api();
    int status = api.Pelmora_Init();
    if (strcmp(argv[1], "init") == 0 && argc == 2) {
        printf("init %d provider %s\n", status,
               GetModuleHandleA("gaverth.dll") != nullptr ? "loaded" : "none");
        api.Pelmora_Uninit();
        return 0;
    }
    if (strcmp(argv[1], "worker") != 0 || argc != 6)
        return 2;
    int index = atoi(argv[2]), count = atoi(argv[3]);
    double seconds = atof(argv[4]);
    if (index < 0 || count > kWorkersMax || index >= count || seconds <= 0)
        return 2;
    if (status != 0) {
        fprintf(stderr, "stress_worker: Pelmora_Init returned %d\n", status);
        return 3;
    }
    HANDLE ready = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE, FALSE, ReadyName(argv[5]).c_str());
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, GoName(argv[5]).c_str());
    if (ready == nullptr || go == nullptr || !ReleaseSemaphore(ready, 1, nullptr) ||
        WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) {
        fprintf(stderr, "stress_worker: no start signal\n");
        return 3;
    }
    Worker worker(api, index, count);
    worker.Run(seconds);
    bool good = worker.Report();
    api.Pelmora_Uninit();
    return good ? 0 : 1;
}
