/* tests/c/stream_stats_layout.c - KavrelStreamStats has the one layout callers were built with,
 * in C and in C++ and on 32-bit targets as on 64-bit ones.
 *
 * Compile-time checks only: the build compiles this file as strict C99 and, through
 * stream_stats_layout.cpp, as C++; a CTest compiles it again for 32-bit targets when a clang is
 * at hand, and the Windows build compiles it with the 32-bit mingw compilers. The offsets are
 * those of the record as released: a field moved, retyped or padded breaks every caller's
 * record, so a changed offset means a broken caller, not a test to update. A field added at the
 * end changes the size alone.
 */
#include <stddef.h>

/* The declaration's own header first, alone: it must need nothing before it. */
#include "kavrel/kavrel_stream_stats.h"

/* Then the headers that carry it to callers: the checks below see the record through them. */
#ifdef __cplusplus
#include "kavrel/Kavrel.h"
#endif
#include "kavrel/kavrel_c.h"

#ifdef __cplusplus
#define LAYOUT(name, condition) static_assert(condition, #name)
#else
/* C99 has no static assertion: a negative array size fails. */
#define LAYOUT(name, condition) typedef char kavrel_layout_##name[(condition) ? 1 : -1]
#endif

#define FIELD_SIZE(field) sizeof(((KavrelStreamStats*)0)->field)
#define FIELD(field, offset, bytes)                                       \
  LAYOUT(field##_offset, offsetof(KavrelStreamStats, field) == (offset)); \
  LAYOUT(field##_size, FIELD_SIZE(field) == (bytes))

LAYOUT(record_size, sizeof(KavrelStreamStats) == 288);

/* clang-format off */
/*    field             offset  bytes */
FIELD(size,                  0, 4);
FIELD(receiveState,          4, 4);
FIELD(packetsReceived,       8, 8);
FIELD(packetsAssembled,     32, 8);
FIELD(droppedTooShort,      40, 8);
FIELD(droppedDuplicate,    104, 8);
FIELD(framesStarted,       112, 8);
FIELD(framesPending,       184, 8);
FIELD(streamPackets,       192, 8);
FIELD(flowEvents1,         224, 8);
FIELD(recordedFrames,      248, 8);
FIELD(lastFrameUnixMs,     264, 8);
FIELD(msSinceLastFrame,    272, 8);
FIELD(framesBeforeKeyFrame, 280, 8);
/* clang-format on */

#ifdef __cplusplus
/* C++ callers name the field types: they are the fixed-width unsigned ones, not merely of the
 * same size (a signed count, or unsigned long, would compile and read differently). */
#include <cstdint>
#include <type_traits>
static_assert(std::is_same_v<decltype(KavrelStreamStats::size), std::uint32_t> &&
                  std::is_same_v<decltype(KavrelStreamStats::receiveState), std::uint32_t> &&
                  std::is_same_v<decltype(KavrelStreamStats::packetsReceived), std::uint64_t> &&
                  std::is_same_v<decltype(KavrelStreamStats::msSinceLastFrame), std::uint64_t> &&
                  std::is_same_v<decltype(KavrelStreamStats::framesBeforeKeyFrame), std::uint64_t>,
              "field types");
#endif
