/* tests/c/c99_header.c - kavrel_c.h compiles as strict C99 (built with -pedantic-errors). */
#include "kavrel/kavrel_c.h"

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
