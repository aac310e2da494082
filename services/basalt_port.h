// Compiler and processor branches of the library, beside the platform files
// of the support layer: the one place besides them that may test what it is
// built for. Every function has the same result on every target; only the
// speed differs.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// clang's thread-safety analysis (-Wthread-safety): what a lock guards and
// which functions need it held. Other compilers ignore them.
#if defined(__clang__)
#define CFG_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CFG_THREAD_ANNOTATION(x)
#endif
#define CFG_CAPABILITY(name) CFG_THREAD_ANNOTATION(capability(name))
#define CFG_SCOPED_CAPABILITY CFG_THREAD_ANNOTATION(scoped_lockable)
#define CFG_GUARDED_BY(lock) CFG_THREAD_ANNOTATION(guarded_by(lock))
#define CFG_REQUIRES(...) CFG_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CFG_ACQUIRE(...) CFG_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CFG_RELEASE(...) CFG_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CFG_ACQUIRE_SHARED(...) CFG_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define CFG_RELEASE_SHARED(...) CFG_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define CFG_EXCLUDES(...) CFG_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CFG_RETURN_CAPABILITY(lock) CFG_THREAD_ANNOTATION(lock_returned(lock))
// For the lock primitives themselves, which the analysis cannot see into.
#define CFG_NO_THREAD_SAFETY_ANALYSIS CFG_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace port {

// The 128-bit product of a and b, its two halves folded into one.
inline uint64_t MultiplyFold(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
    unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
#else
    // 32-bit targets: the same product from four 32-bit halves.
    constexpr uint64_t low = 0xffffffffull;
    uint64_t ll = (a & low) * (b & low), lh = (a & low) * (b >> 32);
    uint64_t hl = (a >> 32) * (b & low), hh = (a >> 32) * (b >> 32);
    uint64_t mid = (ll >> 32) + (lh & low) + (hl & low);
    uint64_t lo = (mid << 32) | (ll & low);
    uint64_t hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    return lo ^ hi;
#endif
}

// A hint that address will be read soon.
inline void Prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// The first CR or LF in [p, end), or end. Sixteen bytes a step where the
// processor has SSE2; the last step reads the sixteen bytes before end,
// some of them before p, when the text holds them (it starts at begin).
inline const char* FindLineBreak(const char* p, const char* end, const char* begin) {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    auto breaks = [&](const char* at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
    };
    for (; end - p >= 16; p += 16)
        if (unsigned found = breaks(p)) return p + std::countr_zero(found);
    if (p == end) return end;
    if (end - begin >= 16) {
        const char* at = end - 16;
        unsigned found = breaks(at) >> (p - at);
        return found ? p + std::countr_zero(found) : end;
    }
#else
    (void)begin;
#endif
    while (p < end && *p != '\r' && *p != '\n') ++p;
    return p;
}

// Whether [p, p + n) holds any of the bytes Set (none of them 0). Sixteen
// bytes a step where the processor has SSE2; shorter texts are read as two
// overlapping halves, so no byte outside the text is read.
template <char... Set>
inline bool HoldsAnyOf(const char* p, size_t n) {
    static_assert(sizeof...(Set) > 0 && ((Set != 0) && ...), "0 fills the short reads");
#if defined(__SSE2__)
    auto any = [](__m128i v) {
        __m128i hits = _mm_setzero_si128();
        ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(Set)))), ...);
        return _mm_movemask_epi8(hits) != 0;
    };
    auto load = [](const char* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    if (n >= 16) {
        for (; n > 16; p += 16, n -= 16)
            if (any(load(p))) return true;
        return any(load(p + n - 16));
    }
    uint64_t low = 0, high = 0;
    if (n >= 8) {
        memcpy(&low, p, 8);
        memcpy(&high, p + n - 8, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        memcpy(&a, p, 4);
        memcpy(&b, p + n - 4, 4);
        low = a;
        high = b;
    } else if (n > 0) {
        low = static_cast<uint8_t>(p[0]) | uint64_t{static_cast<uint8_t>(p[n / 2])} << 8 |
              uint64_t{static_cast<uint8_t>(p[n - 1])} << 16;
    }
    return any(_mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
#else
    for (const char* end = p + n; p < end; ++p)
        if (((*p == Set) || ...)) return true;
    return false;
#endif
}

// The C runtime's stream calls without the stream's own lock, where it has
// them: the support layer's callers serialise the use of a stream.
inline int GetcUnlocked(FILE* stream) {
#if defined(_WIN32)
    return _fgetc_nolock(stream);
#else
    return getc_unlocked(stream);
#endif
}

inline size_t WriteUnlocked(const char* text, size_t length, FILE* stream) {
#if defined(_WIN32)
    return fwrite(text, 1, length, stream);
#else
    return fwrite_unlocked(text, 1, length, stream);
#endif
}

}  // namespace port
