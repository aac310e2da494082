// The shared lock of the support layer. It is the same on every platform:
// the slots and the writer's flag are std::atomic (interlocked operations
// on Windows), and threads that wait long sleep in std::atomic's wait.
#include <atomic>
#include <bit>
#include <cstdint>
#include <thread>

#include "basalt.h"

namespace {

// Enough for the threads that read one store at once; a thread beyond them
// shares a slot, which stays correct (slots count) but not free of traffic.
constexpr unsigned kSlots = 32;  // the bits of `used`
constexpr size_t kLine = 64;

// The identity of the calling thread: the address of its own byte.
thread_local char t_self;
// 1 + the calling thread's slot number; 0 until it first reads.
thread_local unsigned t_slot;
std::atomic<unsigned> g_nextSlot{0};

unsigned SlotOfThread() {
    unsigned n = t_slot;
    if (n == 0) t_slot = n = g_nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots + 1;
    return n - 1;
}

}  // namespace

struct alignas(kLine) SysReaderSlot {
    std::atomic<unsigned> readers{0};
};

struct SysSharedLock {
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
// long one (a save, a parse) asleep.
void WaitForWriter(SysSharedLock* lock) {
    for (int spin = 0; spin < 2000; ++spin)
        if (lock->writing.load(std::memory_order_acquire) == 0) return;
    lock->writing.wait(1, std::memory_order_acquire);
}

}  // namespace

// The slot is taken and marked before the flag is read, and the writer
// raises the flag before it reads which slots are taken and then those (all
// in one total order): either the reader sees the flag and steps back, or
// the writer sees the mark and waits.
SysReaderSlot* sys_EnterShared(SysSharedLock* lock) {
    if (lock->owner.load(std::memory_order_relaxed) == &t_self) return nullptr;
    unsigned n = SlotOfThread();
    uint32_t bit = uint32_t{1} << n;
    if ((lock->used.load(std::memory_order_relaxed) & bit) == 0)
        lock->used.fetch_or(bit, std::memory_order_seq_cst);
    SysReaderSlot* slot = &lock->slots[n];
    for (;;) {
        slot->readers.fetch_add(1, std::memory_order_seq_cst);
        if (lock->writing.load(std::memory_order_seq_cst) == 0) return slot;
        slot->readers.fetch_sub(1, std::memory_order_release);
        WaitForWriter(lock);
    }
}

void sys_LeaveShared(SysReaderSlot* slot) {
    if (slot != nullptr) slot->readers.fetch_sub(1, std::memory_order_release);
}

void sys_EnterExclusive(SysSharedLock* lock) {
    if (lock->owner.load(std::memory_order_relaxed) == &t_self) {
        ++lock->depth;
        return;
    }
    while (lock->writing.exchange(1, std::memory_order_seq_cst) != 0) WaitForWriter(lock);
    lock->owner.store(&t_self, std::memory_order_relaxed);
    lock->depth = 1;
    // Readers that came in before the flag finish a lookup: short waits.
    for (uint32_t used = lock->used.load(std::memory_order_seq_cst); used != 0; used &= used - 1) {
        const SysReaderSlot& slot = lock->slots[std::countr_zero(used)];
        for (int spin = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++spin)
            if (spin >= 64) std::this_thread::yield();
    }
}

void sys_LeaveExclusive(SysSharedLock* lock) {
    if (--lock->depth > 0) return;
    lock->owner.store(nullptr, std::memory_order_relaxed);
    lock->writing.store(0, std::memory_order_release);
    lock->writing.notify_all();
}
