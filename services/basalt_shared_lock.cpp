// The shared lock of the support layer. It is the same on every platform:
// the slots and the writer's flag are std::atomic (interlocked operations
// on Windows), and threads that wait long sleep in short naps.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <thread>

#include "basalt.h"

namespace {

// Each thread that reads takes a number of its own while it lives, and so a
// slot of its own in every lock; threads past kOwnSlots share the last slot.
constexpr unsigned kOwnSlots = 31;
constexpr unsigned kSlots = kOwnSlots + 1;  // the bits of `used`
// Two cache lines: the prefetcher of many cores fetches lines in pairs.
constexpr size_t kLine = 128;

// The identity of the calling thread: the address of its own byte.
thread_local char t_self;
// 1 + the calling thread's slot number; 0 until it first reads.
thread_local unsigned t_slot;
// The numbers taken by living threads.
std::atomic<uint32_t> g_taken{0};

// Gives the thread's number back when the thread ends; a read after that
// (from another thread-local object's destructor) takes the shared slot.
struct NumberTaken {
    unsigned number = kOwnSlots;
    ~NumberTaken() {
        if (number < kOwnSlots)
            g_taken.fetch_and(~(uint32_t{1} << number), std::memory_order_release);
        t_slot = kOwnSlots + 1;
    }
};
thread_local NumberTaken t_taken;

unsigned TakeNumber() {
    uint32_t taken = g_taken.load(std::memory_order_relaxed);
    for (;;) {
        unsigned n = static_cast<unsigned>(std::countr_one(taken));
        if (n >= kOwnSlots) return kOwnSlots;  // the shared slot
        if (g_taken.compare_exchange_weak(taken, taken | uint32_t{1} << n,
                                          std::memory_order_acquire)) {
            t_taken.number = n;
            return n;
        }
    }
}

unsigned SlotOfThread() {
    if (t_slot == 0) t_slot = TakeNumber() + 1;
    return t_slot - 1;
}

}  // namespace

// Marked by one thread, or (the last) counted by many.
struct alignas(kLine) SysReaderSlot {
    std::atomic<unsigned> readers{0};
    bool shared = false;
};

struct SysSharedLock {
    SysSharedLock() { slots[kOwnSlots].shared = true; }
    // Read by every reader, written by writers only. 1 while a writer is in
    // or on its way: writers take it in turn, so it is their lock as well.
    alignas(kLine) std::atomic<int> writing{0};
    // The slots that readers have taken: the only ones a writer reads.
    std::atomic<uint32_t> used{0};
    std::atomic<const char*> owner{nullptr};  // the writing thread
    unsigned depth = 0;                       // its nesting; touched by it alone
    SysReaderSlot slots[kSlots];
};

SysSharedLock* sys_CreateSharedLock() {
    return new SysSharedLock;
}

void sys_DeleteSharedLock(SysSharedLock* lock) {
    delete lock;
}

namespace {

// Until no writer is in: a short write (an update) is waited for awake, a
// long one (a save, a parse) asleep, in naps that grow to a millisecond.
// Not std::atomic's wait: where the C++ runtime has no futex (the Windows
// build), its wait can miss the wake-up and sleep for good.
void WaitForWriter(SysSharedLock* lock) {
    for (int spin = 0; spin < 20000; ++spin) {
        if (lock->writing.load(std::memory_order_acquire) == 0) return;
        if (spin % 64 == 63) std::this_thread::yield();
    }
    for (auto nap = std::chrono::microseconds(50);
         lock->writing.load(std::memory_order_acquire) != 0;
         nap = std::min(nap * 2, std::chrono::microseconds(1000)))
        std::this_thread::sleep_for(nap);
}

}  // namespace

// The slot is taken and marked before the flag is read, and the writer
// raises the flag before it reads which slots are taken and then those (all
// in one total order): either the reader sees the flag and steps back, or
// the writer sees the mark and waits.
SysReaderSlot* sys_EnterShared(SysSharedLock* lock) CFG_NO_THREAD_SAFETY_ANALYSIS {
    if (lock->owner.load(std::memory_order_relaxed) == &t_self) return nullptr;
    unsigned n = SlotOfThread();
    uint32_t bit = uint32_t{1} << n;
    if ((lock->used.load(std::memory_order_relaxed) & bit) == 0)
        lock->used.fetch_or(bit, std::memory_order_seq_cst);
    SysReaderSlot* slot = &lock->slots[n];
    for (;;) {
        // A slot of one thread is changed by that thread alone: a plain
        // store is enough, where a shared one needs an interlocked add.
        if (slot->shared)
            slot->readers.fetch_add(1, std::memory_order_seq_cst);
        else
            slot->readers.store(slot->readers.load(std::memory_order_relaxed) + 1,
                                std::memory_order_seq_cst);
        if (lock->writing.load(std::memory_order_seq_cst) == 0) return slot;
        sys_LeaveShared(lock, slot);
        WaitForWriter(lock);
    }
}

void sys_LeaveShared(SysSharedLock*, SysReaderSlot* slot) CFG_NO_THREAD_SAFETY_ANALYSIS {
    if (slot == nullptr) return;
    if (slot->shared)
        slot->readers.fetch_sub(1, std::memory_order_release);
    else
        slot->readers.store(slot->readers.load(std::memory_order_relaxed) - 1,
                            std::memory_order_release);
}

void sys_EnterExclusive(SysSharedLock* lock) CFG_NO_THREAD_SAFETY_ANALYSIS {
    if (lock->owner.load(std::memory_order_relaxed) == &t_self) {
        ++lock->depth;
        return;
    }
    while (lock->writing.exchange(1, std::memory_order_seq_cst) != 0) WaitForWriter(lock);
    lock->owner.store(&t_self, std::memory_order_relaxed);
    lock->depth = 1;
    // Readers that came in before the flag finish a lookup: short waits.
    // The writer's own slot is clear, as it is not reading.
    uint32_t used = lock->used.load(std::memory_order_seq_cst);
    if (t_slot != 0 && t_slot <= kOwnSlots) used &= ~(uint32_t{1} << (t_slot - 1));
    for (; used != 0; used &= used - 1) {
        const SysReaderSlot& slot = lock->slots[std::countr_zero(used)];
        for (int spin = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++spin)
            if (spin >= 64) std::this_thread::yield();
    }
}

void sys_LeaveExclusive(SysSharedLock* lock) CFG_NO_THREAD_SAFETY_ANALYSIS {
    if (--lock->depth > 0) return;
    lock->owner.store(nullptr, std::memory_order_relaxed);
    lock->writing.store(0, std::memory_order_release);
}
