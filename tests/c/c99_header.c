/* tests/c/c99_header.c - kavrel_c.h compiles as strict C99 (built with -pedantic-errors). */
#include <stddef.h>

#include "kavrel/kavrel_c.h"

/* The stream statistics record has one layout in C and C++ (checked there too): 8 bytes of size
 * and state, then 8-byte counters; C99 has no static assertion, a negative array size fails. */
typedef char kavrel_stats_size_check[sizeof(KavrelStreamStats) == 288 ? 1 : -1];
typedef char kavrel_stats_last_check[offsetof(KavrelStreamStats, framesBeforeKeyFrame) == 280 ? 1 : -1];

/* Uses every type the header declares, so that a declaration C99 rejects is compiled. */
int32_t kavrel_c99_header_check(kavrel_session* handle, KavrelDecodeCallback decode,
                                KavrelDataCallback data, KavrelRecordProgressCallback progress,
                                KavrelFlowCallback flow, AduioParam* audio, _DECODEINFO* info) {
  (void)data;
  (void)progress;
  (void)flow;
  (void)audio;
  (void)info;
  kavrel_set_callback(handle, decode, 0);
  return KAVREL_NO_SESSION;
}
