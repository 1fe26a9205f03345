/* kavrel/kavrel_stream_stats.h - KavrelStreamStats, the record GetStreamStats fills.
 *
 * Included by kavrel/Kavrel.h (Kavrel::GetStreamStats) and by kavrel/kavrel_c.h
 * (kavrel_get_stream_stats), so that C and C++ see the one declaration. Compiles as C99 and as
 * C++. The layout is the same on every target the library is built for: two 32-bit fields, then
 * 64-bit ones only, each at a multiple of its own size, so no target inserts padding (288 bytes
 * in all, on 32-bit builds as on 64-bit ones).
 *
 * What one stream has seen since Start. Every field after the first two is an unsigned 64-bit
 * count. The record may grow at its end in later versions: the caller sets size to
 * sizeof(KavrelStreamStats) as its header declares it; the library fills the whole fields that
 * fit in the smaller of that size and its own, leaves the rest of the caller's record (and size)
 * untouched, and answers its own size. A caller whose record is longer than the answer knows
 * that the fields past it were not filled. New fields go at the end and keep the record a
 * multiple of 8 bytes.
 *
 * Packets (datagrams, length-prefixed packets); once the stream is quiet
 *   packetsReceived = packetsAssembled + every dropped* field.
 * Frames: framesStarted = framesHandedOff + framesEvicted + framesWithHole + framesPending and
 *   framesHandedOff = framesDelivered + framesGateDropped + framesBadLengths +
 *   framesDroppedStopped.
 * On the TCP byte stream the packet fields stay 0 and the stream* fields count instead.
 */
#ifndef KAVREL_KAVREL_STREAM_STATS_H
#define KAVREL_KAVREL_STREAM_STATS_H

/* <stdint.h> rather than <cstdint> in C++ as well: it is the one that declares uint64_t in the
 * global namespace, where both languages name it. */
#include <stdint.h>

typedef struct KavrelStreamStats {
  uint32_t size; /* set by the caller, see above */
  /* 0 idle, 1 running, 2 ended by the server's close, 3 ended by a failed read, 4 ended by a
   * parse error, 5 stopped */
  uint32_t receiveState;
  uint64_t packetsReceived;      /* datagrams (from any host) or length-prefixed packets */
  uint64_t bytesReceived;        /* their bytes, or the TCP byte stream's */
  uint64_t tcpReads;             /* receives on a TCP connection */
  uint64_t packetsAssembled;     /* taken into a frame */
  uint64_t droppedTooShort;      /* shorter than a packet header (14 bytes) */
  uint64_t droppedShorter;       /* shorter than its header says */
  uint64_t droppedLonger;        /* longer than its header says */
  uint64_t droppedOtherHost;     /* a datagram from another host than the server */
  uint64_t droppedNoBuffer;      /* no free receive buffer or frame slot */
  uint64_t droppedTooLarge;      /* larger than a receive buffer, or payload over 1486 bytes */
  uint64_t droppedFrameTooLarge; /* its frame is larger than a frame slot */
  uint64_t droppedIndexOutside;  /* index not below the packet count, or past the slot */
  uint64_t droppedDuplicate;     /* the same packet of a frame still under reassembly */
  uint64_t framesStarted;        /* frames begun (packets) or cut (TCP byte stream) */
  uint64_t framesHandedOff;
  uint64_t framesDelivered;      /* to the player library or the decode callback */
  uint64_t framesGateHeld;       /* held by a playback pause (then passed or dropped) */
  uint64_t framesGateDropped;    /* dropped by the playback gate (seek, order, step) */
  uint64_t framesEvicted;        /* unfinished when their slot was needed */
  uint64_t framesWithHole;       /* every packet came, but they left bytes uncovered */
  uint64_t framesBadLengths;     /* header lengths that do not fit the frame's bytes */
  uint64_t framesDroppedStopped; /* after SetRepOperation(4) or Stop */
  uint64_t framesPending;        /* under reassembly now */
  uint64_t streamPackets;        /* TCP byte stream packets parsed, markers included */
  uint64_t streamSequenceErrors;
  uint64_t streamParseErrors; /* sequence errors included */
  uint64_t streamMarkers;
  uint64_t flowEvents1; /* flow-control events reported to the callback */
  uint64_t flowEvents2;
  uint64_t flowEvents3;
  uint64_t recordedFrames; /* written to the local record */
  uint64_t recordedBytes;
  /* when the latest frame was handed off, milliseconds since 1970-01-01 UTC; 0 before the
   * first */
  uint64_t lastFrameUnixMs;
  uint64_t msSinceLastFrame; /* 0 before the first frame */
  /* left out of a local record because they came before its first key frame (a record of
   * H.264, H.265 or MJPEG begins with one) */
  uint64_t framesBeforeKeyFrame;
} KavrelStreamStats;

#endif /* KAVREL_KAVREL_STREAM_STATS_H */
