/* tests/c/c_interface_test.c - the C interface, driven from a program written in C.
 *
 *   c_interface_test errors                     null handles, handles without a session, bad
 *                                               arguments, layouts, the log functions
 *   c_interface_test stream TRANSPORT PORT      a session against nss-server on 127.0.0.1:PORT
 *                                               (TRANSPORT udp, rp or tcp), started with
 *                                               --fps 50 --frames 150 --video-bytes 3000
 *
 * The stream case checks every frame the decode callback is given byte for byte against the
 * server's synthetic stream, and that a second handle keeps the session alive after the first
 * is released. tests/c/with_nss_server.py starts the server and passes its port.
 * Exit code 0 when every check passed.
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 199309L
#endif

#include "kavrel/kavrel_c.h"

#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
#include <windows.h>
static void sleep_ms(int ms) { Sleep((DWORD)ms); }
#else
/* Splits the time because nanosleep needs the nanoseconds below one second: 1500 ms becomes 1 s
   and 500000000 ns. A signal can end the sleep early, which does no harm in a polling loop that
   tests its condition again. */
static void sleep_ms(int ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}
#endif

/* The C declarations have the layouts the library was built with (the library asserts the same
 * offsets on its side). */
#define LAYOUT(name, condition) typedef char layout_##name[(condition) ? 1 : -1]
/* A false condition gives the typedef an array size of -1, so a layout that differs stops the
   build instead of failing at run time. Each name must be new, as it becomes part of the typedef's
   name. */
LAYOUT(decode_info_size, sizeof(_DECODEINFO) == 32);
LAYOUT(video_info_1, offsetof(_DECODEINFO, videoInfo1) == 0);
LAYOUT(video_info_3, offsetof(_DECODEINFO, videoInfo3) == 8);
LAYOUT(video_length, offsetof(_DECODEINFO, videoLength) == 12);
LAYOUT(audio_length, offsetof(_DECODEINFO, audioLength) == 16);
LAYOUT(seconds, offsetof(_DECODEINFO, seconds) == 20);
LAYOUT(sub_second, offsetof(_DECODEINFO, subSecond) == 24);
LAYOUT(reserved, offsetof(_DECODEINFO, reserved) == 28);
LAYOUT(audio_param_size, sizeof(AduioParam) == 32);

/* Failed checks so far, turned into the exit code at the end of each run. Only the main thread
   touches it; the decode callback runs on another thread and has its own atomic counters. */
static int failures = 0;

/* One call's name, its result and the result it must give. The calls are made while the array that
   holds them is being initialised, so check_cases only compares values that are already there. */
struct result_case {
  const char* call;
  int32_t got;
  int32_t want;
};

/* Goes through the whole table even after a mismatch, so one run reports every wrong result in it. */
static void check_cases(const char* group, const struct result_case* cases, size_t count) {
  size_t i;
  for (i = 0; i < count; ++i) {
    if (cases[i].got != cases[i].want) {
      printf("FAIL %s: %s gave %d, expected %d\n", group, cases[i].call, (int)cases[i].got,
             (int)cases[i].want);
      ++failures;
    }
  }
  printf("%s: %u cases checked\n", group, (unsigned)count);
}

/* Records a failure and carries on. It doesn't stop the caller, which is why a handle that later
   calls depend on is tested for NULL again after its check. */
static void check(int condition, const char* what) {
  if (!condition) {
    printf("FAIL %s\n", what);
    ++failures;
  }
}

/* Works on true arrays only. With a pointer, sizeof would give the pointer's size and the count
   would be wrong. */
#define COUNT(array) (sizeof(array) / sizeof((array)[0]))

/* This and the three callbacks after it do nothing. They let the error cases pass a valid function
   pointer, so the answer depends on the handle and not on a missing callback. */
static void KAVREL_CALL ignore_frame(_DECODEINFO* info, int32_t play_handle, unsigned char* data,
                                     int32_t length, void* user) {
  (void)info;
  (void)play_handle;
  (void)data;
  (void)length;
  (void)user;
}

static void KAVREL_CALL ignore_data(unsigned char* data, int32_t length, void* user) {
  (void)data;
  (void)length;
  (void)user;
}

static int32_t KAVREL_CALL ignore_flow(int32_t user, int32_t event, void* context) {
  (void)user;
  (void)event;
  (void)context;
  return 0;
}

static void KAVREL_CALL ignore_progress(int32_t record_id, int32_t kind, uint64_t value,
                                        void* user) {
  (void)record_id;
  (void)kind;
  (void)value;
  (void)user;
}

/* Takes the interface through three states in turn: no handle, a handle without a session, and a
   handle with one. The last two handles are then used for the sharing checks, so bare must stay
   alive until the end. */
static int run_errors(void) {
  /* Larger than the longest length passed below, so the calls with 2048 and 2049 bytes both point
     at real memory. */
  static const unsigned char samples[4096];
  static const char info20[20];
  /* Starts at a value that no call here sets, so a write to it through a null handle would show. */
  int32_t volume = -7;
  uint64_t count = 0;
  uint32_t seconds = 0;
  kavrel_session* bare;
  kavrel_session* session;

  /* A null handle: -100 for the results, 0 for the yes/no answers, nothing for the rest. */
  {
    const struct result_case cases[] = {
        {"kavrel_init_model", kavrel_init_model(NULL, 0, 0, 0), 0},
        {"kavrel_init_network", kavrel_init_network(NULL, "127.0.0.1", 1, 0, 0, 0, 0), 0},
        {"kavrel_remote_media_requery", kavrel_remote_media_requery(NULL, "ch1", 3, 0), 0},
        {"kavrel_start", kavrel_start(NULL), 0},
        {"kavrel_stop", kavrel_stop(NULL), 0},
        {"kavrel_set_tcp_record_cb", kavrel_set_tcp_record_cb(NULL, 1, ignore_flow, NULL), -100},
        {"kavrel_capture_bitmap", kavrel_capture_bitmap(NULL, "a.bmp"), -100},
        {"kavrel_set_digital_zoom", kavrel_set_digital_zoom(NULL, 0, 0, 1, 1), -100},
        {"kavrel_set_audio_param", kavrel_set_audio_param(NULL, 1, 2, 3, 4, 5), 0},
        {"kavrel_start_audio", kavrel_start_audio(NULL), -100},
        {"kavrel_stop_audio", kavrel_stop_audio(NULL), -100},
        {"kavrel_get_audio_volume", kavrel_get_audio_volume(NULL, &volume), -100},
        {"kavrel_get_audio_volume(null out)", kavrel_get_audio_volume(NULL, NULL), -100},
        {"kavrel_set_audio_volume", kavrel_set_audio_volume(NULL, 50), -100},
        {"kavrel_set_speed", kavrel_set_speed(NULL, 1), -100},
        {"kavrel_start_local_record", kavrel_start_local_record(NULL, "a.avo", info20, 0, 0, NULL),
         -100},
        {"kavrel_stop_local_record", kavrel_stop_local_record(NULL), -100},
        {"kavrel_is_local_record", kavrel_is_local_record(NULL), 0},
        {"kavrel_set_local_record_process_callback",
         kavrel_set_local_record_process_callback(NULL, 1, ignore_progress, NULL), -100},
        {"kavrel_set_cur_section", kavrel_set_cur_section(NULL, 1, 0, 0), -100},
        {"kavrel_set_rep_operation", kavrel_set_rep_operation(NULL, 1), -100},
        {"kavrel_get_frame_count", kavrel_get_frame_count(NULL, &count), -100},
        {"kavrel_get_frame_count(null out)", kavrel_get_frame_count(NULL, NULL), -100},
        {"kavrel_get_cur_time", kavrel_get_cur_time(NULL, &seconds), -100},
        {"kavrel_get_cur_time(null out)", kavrel_get_cur_time(NULL, NULL), -100},
        {"kavrel_set_frame_buffer", kavrel_set_frame_buffer(NULL, 16, 65536), 0},
        {"kavrel_send_audio_data", kavrel_send_audio_data(NULL, samples, 2048, 0, 8000, 0, 0),
         -100},
        {"kavrel_assign(null target)", kavrel_assign(NULL, NULL), -100},
    };
    check_cases("null handle", cases, COUNT(cases));
    check(volume == -7 && count == 0 && seconds == 0, "null handle: an out-value was written");
    check(kavrel_duplicate(NULL) == NULL, "kavrel_duplicate(NULL) is not NULL");
    /* These functions give no result to compare; the check is that they return at all when the
       handle is null. */
    kavrel_set_nss_protocol_version(NULL, 259);
    kavrel_set_callback(NULL, ignore_frame, NULL);
    kavrel_set_play_handle(NULL, 1);
    kavrel_set_window_hwnd(NULL, NULL);
    kavrel_set_local_record_procee_cb(NULL, ignore_data, NULL);
    kavrel_set_process_callback(NULL, ignore_data, NULL, NULL);
    kavrel_release(NULL);
  }

  /* A handle without a session answers as the class does before kavrel_init_model. */
  bare = kavrel_create();
  check(bare != NULL, "kavrel_create gave NULL");
  if (bare == NULL) return 1;
  {
    /* With a handle present, a null out-pointer gives -106 even though there is no session, while
       a valid one gives -100. The pointer is therefore checked before the session. With a null
       handle both forms gave -100. */
    const struct result_case cases[] = {
        {"kavrel_init_network", kavrel_init_network(bare, "127.0.0.1", 1, 0, 0, 0, 0), 0},
        {"kavrel_remote_media_requery", kavrel_remote_media_requery(bare, "ch1", 3, 0), 0},
        {"kavrel_start", kavrel_start(bare), 0},
        {"kavrel_stop", kavrel_stop(bare), 0},
        {"kavrel_set_tcp_record_cb", kavrel_set_tcp_record_cb(bare, 1, ignore_flow, NULL), -100},
        {"kavrel_start_audio", kavrel_start_audio(bare), -100},
        {"kavrel_get_audio_volume", kavrel_get_audio_volume(bare, &volume), -100},
        {"kavrel_get_audio_volume(null out)", kavrel_get_audio_volume(bare, NULL), -106},
        {"kavrel_set_speed", kavrel_set_speed(bare, 1), -100},
        {"kavrel_start_local_record", kavrel_start_local_record(bare, "a.avo", info20, 0, 0, NULL),
         -100},
        {"kavrel_is_local_record", kavrel_is_local_record(bare), 0},
        {"kavrel_get_frame_count", kavrel_get_frame_count(bare, &count), -100},
        {"kavrel_get_frame_count(null out)", kavrel_get_frame_count(bare, NULL), -106},
        {"kavrel_get_cur_time", kavrel_get_cur_time(bare, &seconds), -100},
        {"kavrel_get_cur_time(null out)", kavrel_get_cur_time(bare, NULL), -106},
        {"kavrel_set_frame_buffer", kavrel_set_frame_buffer(bare, 16, 65536), 0},
        {"kavrel_send_audio_data", kavrel_send_audio_data(bare, samples, 2048, 0, 8000, 0, 0),
         -100},
    };
    check_cases("no session", cases, COUNT(cases));
  }

  /* Bad arguments on a session built with the player library. */
  session = kavrel_create();
  check(session != NULL, "kavrel_create gave NULL");
  if (session == NULL) return 1;
  /* The second argument is 1 here for the player library; the stream case passes 0. */
  check(kavrel_init_model(session, 1, 0, 0) == 1, "kavrel_init_model(player) failed");
  {
    /* Two conventions meet in this table. The volume, capture, record and counter calls give 0 for
       success and a negative code for an error, while kavrel_init_network and
       kavrel_set_frame_buffer give 1 for success and 0 for failure. The volumes 101 and -1 lie
       just outside 0 to 100, and kavrel_send_audio_data refuses bad input with -1, not -106. */
    const struct result_case cases[] = {
        {"kavrel_init_network(null address)", kavrel_init_network(session, NULL, 1, 0, 0, 0, 0), 0},
        {"kavrel_set_audio_volume(101)", kavrel_set_audio_volume(session, 101), -101},
        {"kavrel_set_audio_volume(-1)", kavrel_set_audio_volume(session, -1), -101},
        {"kavrel_set_audio_volume(40)", kavrel_set_audio_volume(session, 40), 0},
        {"kavrel_get_audio_volume", kavrel_get_audio_volume(session, &volume), 0},
        {"kavrel_get_audio_volume(null out)", kavrel_get_audio_volume(session, NULL), -106},
        {"kavrel_capture_bitmap(null path)", kavrel_capture_bitmap(session, NULL), -106},
        {"kavrel_start_local_record(null path)",
         kavrel_start_local_record(session, NULL, info20, 0, 0, NULL), -106},
        {"kavrel_send_audio_data(2049 bytes)",
         kavrel_send_audio_data(session, samples, 2049, 0, 8000, 0, 0), -1},
        {"kavrel_send_audio_data(null data)",
         kavrel_send_audio_data(session, NULL, 16, 0, 8000, 0, 0), -1},
        {"kavrel_set_frame_buffer(0 slots)", kavrel_set_frame_buffer(session, 0, 65536), 0},
        {"kavrel_set_frame_buffer(negative size)", kavrel_set_frame_buffer(session, 16, -1), 0},
        {"kavrel_set_frame_buffer", kavrel_set_frame_buffer(session, 16, 65536), 1},
        {"kavrel_get_frame_count(null out)", kavrel_get_frame_count(session, NULL), -106},
        {"kavrel_get_cur_time(null out)", kavrel_get_cur_time(session, NULL), -106},
    };
    check_cases("bad arguments", cases, COUNT(cases));
    check(volume == 40, "kavrel_get_audio_volume did not read back the volume set");
  }

  /* Sharing: an assigned handle keeps the session after the original is released. */
  check(kavrel_assign(bare, session) == 0, "kavrel_assign failed");
  kavrel_release(session);
  /* An out-of-range volume serves as a probe: -101 is the answer of a live session, and the failed
     call leaves its volume alone. The handle had no session of its own, so it can only have come
     from the assignment. */
  check(kavrel_set_audio_volume(bare, 101) == -101,
        "the assigned handle lost the session when the original was released");
  /* bare is now the last handle on the session. An assignment that let go of the old session
     before taking the new one would destroy it here, and the volume call after it would no longer
     give 0. */
  check(kavrel_assign(bare, bare) == 0 && kavrel_set_audio_volume(bare, 30) == 0,
        "self-assignment lost the session");
  kavrel_release(bare);

  /* The log functions are only called, in the order of a normal run; no output of theirs is
     checked. */
  kavrel_init_log();
  kavrel_enable_log(1);
  kavrel_release_log();

  return failures == 0 ? 0 : 1;
}

/* The server's synthetic stream, as started by the test's CTest command. */
enum { kFps = 50, kVideoBytes = 3000 };
/* Must equal the time at which the server's stream starts, because on_frame subtracts it to find
   out which frame it was given. */
static const uint32_t kStartTime = 1767225600u;

/* Atomic because on_frame counts on the assembly thread while the main thread polls. The address
   of good_frames is also the user pointer, which the callback checks to see that it is passed
   through unchanged. */
static atomic_int good_frames;
static atomic_int bad_frames;
static atomic_int first_bad_index;

/* Assembly thread: checks the frame against the synthetic stream and counts it. */
static void KAVREL_CALL on_frame(_DECODEINFO* info, int32_t play_handle, unsigned char* data,
                                 int32_t length, void* user) {
  /* The pointers are tested first, as everything below reads through them. The value 7 is the play
     handle that run_stream sets. */
  int ok = info != NULL && data != NULL && user == (void*)&good_frames && play_handle == 7;
  uint32_t index = 0;
  if (ok) {
    const uint32_t second = (uint32_t)info->seconds - kStartTime;
    uint32_t k;
    /* The index is worked out from the frame's own time, not from a count of calls, so a lost
       frame doesn't make the later ones look wrong. At 50 frames a second, second 2 with subSecond
       40 gives 2 * 50 + 40 * 50 / 1000 = 102. */
    index = second * kFps + (uint32_t)info->subSecond * kFps / 1000u;
    ok = info->videoInfo1 == 0x0102 && info->videoInfo2 == 0x0304 && info->videoInfo3 == 0x0506 &&
         info->videoLength == kVideoBytes && info->audioLength == 0 && info->reserved == 0 &&
         length == kVideoBytes;
    /* The length was compared with kVideoBytes just above, so the loop covers the whole payload.
       It ends at the first byte that differs. */
    for (k = 0; ok && k < (uint32_t)length; ++k) {
      /* Byte 3 of frame 2 must be (262 + 21) & 0xFF = 27. The pattern depends on both index and
         position, so a shifted payload or one from a neighbouring frame doesn't match. */
      ok = data[k] == (unsigned char)((index * 131u + k * 7u) & 0xFFu);
    }
  }
  if (ok) {
    atomic_fetch_add(&good_frames, 1);
  } else {
    int none = -1;
    /* The exchange succeeds only while the value is still -1, so the first wrong frame stays
       recorded. On later ones it writes the stored index into none, which isn't used again. A call
       that fails the pointer or handle test is recorded as index 0. */
    atomic_compare_exchange_strong(&first_bad_index, &none, (int)index);
    atomic_fetch_add(&bad_frames, 1);
  }
}

/* Waits up to limit seconds for at least wanted good frames. */
static int wait_for_frames(int wanted, int limit) {
  /* time counts whole seconds, so the wait can end up to a second before the full limit. */
  const time_t deadline = time(NULL) + limit;
  while (atomic_load(&good_frames) < wanted && time(NULL) < deadline) sleep_ms(5);
  /* Reads the counter again, so a frame that arrives just as the deadline passes still counts. */
  return atomic_load(&good_frames) >= wanted;
}

/* Runs one session from creation to release. The settings come first, then the network, the
   request and the start; frames then reach on_frame on another thread while this one waits on the
   counters. Returns 0 when all checks passed, 1 when one failed and 2 for an unknown transport. */
static int run_stream(const char* transport, uint32_t port) {
  uint8_t tcp_stream = 0;
  uint32_t mode = 0;
  uint64_t count = 0;
  uint32_t seconds = 0;
  kavrel_session* first;
  kavrel_session* second;
  static const char request[] = "ch1";

  /* tcp is chosen by its own flag and rp by mode 3; udp leaves both at 0. */
  if (strcmp(transport, "tcp") == 0) {
    tcp_stream = 1;
  } else if (strcmp(transport, "rp") == 0) {
    mode = 3;
  } else if (strcmp(transport, "udp") != 0) {
    printf("unknown transport %s\n", transport);
    return 2;
  }
  /* atomic_init isn't itself an atomic operation, so it has to be done before a callback can run. */
  atomic_init(&good_frames, 0);
  atomic_init(&bad_frames, 0);
  atomic_init(&first_bad_index, -1);

  first = kavrel_create();
  check(first != NULL, "kavrel_create gave NULL");
  if (first == NULL) return 1;
  check(kavrel_init_model(first, 0, 0, 0) == 1, "kavrel_init_model failed");
  /* The callback and the play handle are set before the start, so the first frame already arrives
     with the values on_frame compares. */
  kavrel_set_callback(first, on_frame, &good_frames);
  kavrel_set_play_handle(first, 7);
  kavrel_set_nss_protocol_version(first, 259);
  check(kavrel_init_network(first, "127.0.0.1", port, 0, tcp_stream, mode, 0) == 1,
        "kavrel_init_network failed");
  /* The length leaves out the terminating zero, so 3 is passed for "ch1". */
  check(kavrel_remote_media_requery(first, request, (uint32_t)strlen(request), 0) == 1,
        "kavrel_remote_media_requery failed");
  check(kavrel_start(first) == 1, "kavrel_start failed");
  check(wait_for_frames(20, 60), "fewer than 20 frames arrived within 60 s");

  /* A second handle shares the session; releasing the first must not end the stream. */
  second = kavrel_duplicate(first);
  check(second != NULL, "kavrel_duplicate gave NULL");
  if (second == NULL) return 1;
  kavrel_release(first);
  {
    /* The count is taken after the release, so the 20 further frames must arrive while only the
       second handle holds the session. Both waits together need far fewer than the server's 150
       frames. */
    const int before = atomic_load(&good_frames);
    check(wait_for_frames(before + 20, 60), "frames stopped when the first handle was released");
  }
  /* Read while the session still exists: the count and time belong to it, and a handle without one
     gives -100. */
  check(kavrel_get_frame_count(second, &count) == 0 && count > 0,
        "kavrel_get_frame_count counted no frame");
  check(kavrel_get_cur_time(second, &seconds) == 0, "kavrel_get_cur_time failed");
  check(kavrel_stop(second) == 1, "kavrel_stop failed");
  kavrel_release(second); /* joins the session's threads: no callback after this */

  printf("%s: %d frames checked byte for byte, %d wrong (first wrong index %d), count %llu\n",
         transport, atomic_load(&good_frames), atomic_load(&bad_frames),
         atomic_load(&first_bad_index), (unsigned long long)count);
  /* Checked after the release, when the counters can no longer change, so frames that arrived
     during the stop are covered too. */
  check(atomic_load(&bad_frames) == 0, "a frame differed from the server's stream");
  return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  int result;
  if (argc == 2 && strcmp(argv[1], "errors") == 0) {
    result = run_errors();
  } else if (argc == 4 && strcmp(argv[1], "stream") == 0) {
    /* strtoul gives 0 for text that doesn't begin with a number, so a bad port shows up later as a
       failed connection check and not as a usage error. */
    result = run_stream(argv[2], (uint32_t)strtoul(argv[3], NULL, 10));
  } else {
    fprintf(stderr, "usage: c_interface_test errors | stream udp|rp|tcp PORT\n");
    /* Wrong usage gives 2, which keeps it apart from the 1 of a failed check. */
    return 2;
  }
  printf(result == 0 ? "c_interface_test: passed\n" : "c_interface_test: FAILED\n");
  return result;
}
