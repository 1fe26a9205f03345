/* kavrel/kavrel_c.h - the C interface of the Kavrel library, callable from any compiler.
 *
 * One opaque handle per Kavrel object and one function per method of class Kavrel
 * (kavrel/Kavrel.h), with the same arguments, results, callbacks and calling order:
 * kavrel_init_model, optionally kavrel_set_frame_buffer and kavrel_set_nss_protocol_version,
 * kavrel_init_network, kavrel_remote_media_requery, kavrel_start, and at the end kavrel_stop.
 * kavrel_create makes a handle without a session (like the class's constructor) and
 * kavrel_release destroys it; kavrel_duplicate and kavrel_assign share a session between
 * handles as the class's copies do, and the session is torn down when its last handle is
 * released. Never release the last handle of a session from inside one of that session's
 * callbacks: the teardown joins the very thread the callback runs on.
 *
 * Compiles as C99 and as C++. In C++ the frame description, the audio parameter record and the
 * callback types are the ones of kavrel/Kavrel.h; in C they are declared here with the same
 * names and layouts. The statistics record, KavrelStreamStats, has a single declaration for
 * both languages, in kavrel/kavrel_stream_stats.h, which this header includes.
 *
 * Results:
 *   - int32_t results are the class's results (KAVREL_DONE, KAVREL_NO_SESSION, ... below).
 *     A null handle gives KAVREL_NO_SESSION (-100), as a handle without a session does. A null
 *     out-pointer (kavrel_get_audio_volume, kavrel_get_frame_count, kavrel_get_cur_time) gives
 *     KAVREL_NULL_ARGUMENT (-106), the result the class gives for a missing required text;
 *     a null handle is reported first.
 *   - The class's bool results are int32_t here: 1 for true, 0 for false (kavrel_init_model,
 *     kavrel_init_network, kavrel_remote_media_requery, kavrel_start, kavrel_stop,
 *     kavrel_set_audio_param, kavrel_is_local_record, kavrel_set_frame_buffer). A null handle
 *     gives 0, as the class answers false when there is no session. Arguments the class takes
 *     as bool (usePlayer) count any value other than 0 as true.
 *   - Functions without a result do nothing for a null handle.
 *
 * Threads: a handle is used like a Kavrel object: its functions may be called from the
 * application's threads and from the session's own callbacks; callbacks arrive on the session's
 * receive and assembly threads (see README.md).
 */
#ifndef KAVREL_KAVREL_C_H
#define KAVREL_KAVREL_C_H

#ifdef __cplusplus
#include <cstdint>

#include "kavrel/Kavrel.h"
#else
#include <stdint.h>
#endif

#include "kavrel/kavrel_stream_stats.h"

/* KAVREL_C_API marks the exported functions (KAVREL_STATIC: linked from the static layers, as
 * the library's own tests are); KAVREL_CALL is their calling convention (and the
 * callbacks'), the C default one made explicit on Windows. */
#if defined(_WIN32)
#if defined(KAVREL_BUILDING)
#define KAVREL_C_API __declspec(dllexport)
#elif defined(KAVREL_STATIC)
#define KAVREL_C_API
#else
#define KAVREL_C_API __declspec(dllimport)
#endif
#define KAVREL_CALL __cdecl
#else
#if defined(KAVREL_BUILDING)
#define KAVREL_C_API __attribute__((visibility("default")))
#else
#define KAVREL_C_API
#endif
#define KAVREL_CALL
#endif

/* Results. */
#define KAVREL_DONE 0
#define KAVREL_FAILED (-1)
#define KAVREL_NO_SESSION (-100)
#define KAVREL_OUT_OF_RANGE (-101)
#define KAVREL_NULL_ARGUMENT (-106)
#define KAVREL_RECORD_NOT_CREATED (-107)
#define KAVREL_NO_PICTURE_PROPERTIES (-129)
#define KAVREL_RECORD_ALREADY_OPEN (-300)
#define KAVREL_DISK_FULL (-301)

#ifndef __cplusplus
/* The frame description given to the decode callback; valid only during the call. */
typedef struct _DECODEINFO {
  int32_t videoInfo1;
  int32_t videoInfo2;
  int32_t videoInfo3;
  int32_t videoLength;
  int32_t audioLength;
  int32_t seconds; /* frame time, seconds since 1970-01-01 UTC */
  int32_t subSecond;
  int32_t reserved; /* always 0 */
} _DECODEINFO;

/* The caller's audio parameter record for kavrel_start_local_record; integers 3, 4, 5 and 7
 * are used. */
typedef struct AduioParam {
  int32_t value[8];
} AduioParam;

/* Called on the assembly thread for every frame when the caller decodes
 * (kavrel_init_model(handle, 0, ...)). */
typedef void(KAVREL_CALL* KavrelDecodeCallback)(_DECODEINFO* info, int32_t playHandle,
                                                unsigned char* data, int32_t length, void* user);
/* Process callback (92-byte progress block) and record notice callback. */
typedef void(KAVREL_CALL* KavrelDataCallback)(unsigned char* data, int32_t length, void* user);
/* Record progress callback, carried inside every record notice; never called by the library. */
typedef void(KAVREL_CALL* KavrelRecordProgressCallback)(int32_t recordId, int32_t kind,
                                                        uint64_t value, void* user);
/* Flow-control callback: event 1 the pool is nearly full (receive thread), 2 it has drained
 * again, 3 the stream could not be parsed (assembly thread). */
typedef int32_t(KAVREL_CALL* KavrelFlowCallback)(int32_t user, int32_t event, void* context);
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A handle: one Kavrel object. */
typedef struct kavrel_session kavrel_session;

/* Construction, copies and destruction. */
/* A new handle without a session; NULL when out of memory. */
KAVREL_C_API kavrel_session* KAVREL_CALL kavrel_create(void);
/* A new handle that shares the session of other (a copy); NULL for a null other or when out of
 * memory. */
KAVREL_C_API kavrel_session* KAVREL_CALL kavrel_duplicate(const kavrel_session* other);
/* Makes target share the session of source (an assignment); KAVREL_NO_SESSION when either is
 * null. */
KAVREL_C_API int32_t KAVREL_CALL kavrel_assign(kavrel_session* target,
                                               const kavrel_session* source);
/* Destroys the handle; the session goes with its last handle. A null handle is ignored. */
KAVREL_C_API void KAVREL_CALL kavrel_release(kavrel_session* handle);

/* Session and stream control. */
KAVREL_C_API int32_t KAVREL_CALL kavrel_init_model(kavrel_session* handle, int32_t usePlayer,
                                                   uint32_t playerArg1, uint32_t playerArg2);
KAVREL_C_API int32_t KAVREL_CALL kavrel_init_network(kavrel_session* handle,
                                                     const char* serverAddress, uint32_t remotePort,
                                                     uint32_t localPort, uint8_t tcpStream,
                                                     uint32_t transportMode, int32_t reassemblyTag);
KAVREL_C_API int32_t KAVREL_CALL kavrel_remote_media_requery(kavrel_session* handle,
                                                             const char* requestText,
                                                             uint32_t requestTextLength,
                                                             uint32_t requestValue);
KAVREL_C_API int32_t KAVREL_CALL kavrel_start(kavrel_session* handle);
KAVREL_C_API int32_t KAVREL_CALL kavrel_stop(kavrel_session* handle);
KAVREL_C_API void KAVREL_CALL kavrel_set_nss_protocol_version(kavrel_session* handle,
                                                              int32_t version);
KAVREL_C_API int32_t KAVREL_CALL kavrel_set_tcp_record_cb(kavrel_session* handle, int32_t flowUser,
                                                          KavrelFlowCallback flowCallback,
                                                          void* flowContext);
/* Between kavrel_init_model and kavrel_start: nonzero delivers the frames on the receive thread
   (see Kavrel::SetDeliveryOnReceiveThread). 1 done; 0 without a session, on a stopped session or
   after kavrel_start. */
KAVREL_C_API int32_t KAVREL_CALL kavrel_set_delivery_on_receive_thread(kavrel_session* handle,
                                                                       int32_t onReceiveThread);

/* Frame delivery. */
KAVREL_C_API void KAVREL_CALL kavrel_set_callback(kavrel_session* handle,
                                                  KavrelDecodeCallback callback, void* user);
KAVREL_C_API void KAVREL_CALL kavrel_set_play_handle(kavrel_session* handle, int32_t playHandle);

/* Player pass-through (sessions built with the player library). */
KAVREL_C_API void KAVREL_CALL kavrel_set_window_hwnd(kavrel_session* handle, void* window);
KAVREL_C_API int32_t KAVREL_CALL kavrel_capture_bitmap(kavrel_session* handle, const char* path);
KAVREL_C_API int32_t KAVREL_CALL kavrel_set_digital_zoom(kavrel_session* handle, int32_t a,
                                                         int32_t b, int32_t c, int32_t d);
KAVREL_C_API int32_t KAVREL_CALL kavrel_set_audio_param(kavrel_session* handle, int32_t a,
                                                        int32_t b, int32_t c, int32_t d, int32_t e);
KAVREL_C_API int32_t KAVREL_CALL kavrel_start_audio(kavrel_session* handle);
KAVREL_C_API int32_t KAVREL_CALL kavrel_stop_audio(kavrel_session* handle);
KAVREL_C_API int32_t KAVREL_CALL kavrel_get_audio_volume(kavrel_session* handle, int32_t* volume);
KAVREL_C_API int32_t KAVREL_CALL kavrel_set_audio_volume(kavrel_session* handle, int32_t volume);
KAVREL_C_API int32_t KAVREL_CALL kavrel_set_speed(kavrel_session* handle, int32_t speed);

/* Local recording. fileInfo points to at least 20 bytes, all of which go to the record (a
   shorter text is read past its end). */
KAVREL_C_API int32_t KAVREL_CALL kavrel_start_local_record(kavrel_session* handle,
                                                           const char* recordPath,
                                                           const char* fileInfo, int32_t videoWord3,
                                                           int32_t videoWord4,
                                                           AduioParam* audioParam);
KAVREL_C_API int32_t KAVREL_CALL kavrel_stop_local_record(kavrel_session* handle);
KAVREL_C_API int32_t KAVREL_CALL kavrel_is_local_record(kavrel_session* handle);
KAVREL_C_API int32_t KAVREL_CALL kavrel_set_local_record_process_callback(
    kavrel_session* handle, int32_t recordId, KavrelRecordProgressCallback callback, void* user);
KAVREL_C_API void KAVREL_CALL kavrel_set_local_record_procee_cb(kavrel_session* handle,
                                                                KavrelDataCallback callback,
                                                                void* user);

/* Playback control. */
KAVREL_C_API int32_t KAVREL_CALL kavrel_set_cur_section(kavrel_session* handle, int32_t section,
                                                        int32_t base, int32_t offset);
KAVREL_C_API int32_t KAVREL_CALL kavrel_set_rep_operation(kavrel_session* handle,
                                                          int32_t operation);
/* *count is read as well as written: the class adds 1 when bytes arrived without a new frame. */
KAVREL_C_API int32_t KAVREL_CALL kavrel_get_frame_count(kavrel_session* handle, uint64_t* count);
KAVREL_C_API int32_t KAVREL_CALL kavrel_get_cur_time(kavrel_session* handle, uint32_t* seconds);
/* callerRecord: at least 96 bytes, all read during the call; its layout is given at
 * Kavrel::SetProcessCallBack in Kavrel.h and in the README. */
KAVREL_C_API void KAVREL_CALL kavrel_set_process_callback(kavrel_session* handle,
                                                          KavrelDataCallback callback, void* user,
                                                          void* callerRecord);

/* Fills *stats with the stream's counters: the caller sets stats->size to
 * sizeof(KavrelStreamStats); the library fills the whole fields that fit in the smaller of that
 * size and its own, and answers its own size (> 0). KAVREL_NULL_ARGUMENT for a null stats,
 * KAVREL_OUT_OF_RANGE for a size below 8. Any thread, while the stream runs too. */
KAVREL_C_API int32_t KAVREL_CALL kavrel_get_stream_stats(kavrel_session* handle,
                                                         KavrelStreamStats* stats);

/* Frame slots for the packet transports; takes effect at the next kavrel_init_network. */
KAVREL_C_API int32_t KAVREL_CALL kavrel_set_frame_buffer(kavrel_session* handle, int32_t slotCount,
                                                         int32_t slotSize);

/* Talk-back audio: length bytes of 16-bit samples, at most 2048. */
KAVREL_C_API int32_t KAVREL_CALL kavrel_send_audio_data(kavrel_session* handle,
                                                        const unsigned char* data, uint32_t length,
                                                        uint8_t audioTag, uint16_t audioRate,
                                                        uint16_t audioInfoA, uint16_t audioInfoB);

/* The process-wide log in the folder log/ beside the host executable. */
KAVREL_C_API void KAVREL_CALL kavrel_init_log(void);
KAVREL_C_API void KAVREL_CALL kavrel_enable_log(int32_t enable);
KAVREL_C_API void KAVREL_CALL kavrel_release_log(void);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_KAVREL_C_H */
