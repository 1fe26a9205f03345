// gst/KavrelSrc.h - kavrelsrc, a GStreamer push source that receives one Kavrel stream.
//
// The element is an application of the library like any other: it includes only the public
// header kavrel/Kavrel.h, links libkavrel and receives frames through the decode callback. The
// callback runs on the library's assembly thread and only copies the frame into a bounded
// queue (FrameQueue.h); the source's streaming thread takes frames from there, finds the codec
// and the key frames in the bitstream (codec/Bitstream.h), sets the caps and time-stamps the
// buffers.
//
// States: NULL -> READY builds the session (InitModel, SetFrameBuffer, SetNssProtocolVersion,
// InitNetwork, which opens the connection); PLAYING sends the media request and starts it (a
// playback stream starts at PAUSED, so that it can preroll); PAUSED -> READY and READY -> NULL
// stop it and tear it down (a later READY -> PAUSED builds a new one). With reconnect a live
// stream that the server closes or resets, or that is silent for the timeout, gets a new
// session on the streaming thread after a backoff (1 s, doubling up to 30 s), each attempt
// posted as a warning and a kavrelsrc-reconnect element message (reason, attempt, delay-ms).
//
// URIs: kavrel://HOST:PORT?transport=udp|tcp|prefixed (rp is the same as prefixed; without
// transport, udp) set server, port and transport, so that playbin and uridecodebin open a
// camera by its URI. HOST may be a dotted IPv4 address or a name, looked up (IPv4) when the
// session is built.
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_KAVREL_SRC (gst_kavrel_src_get_type())
G_DECLARE_FINAL_TYPE(GstKavrelSrc, gst_kavrel_src, GST, KAVREL_SRC, GstPushSrc)

#define GST_TYPE_KAVREL_TRANSPORT (gst_kavrel_transport_get_type())
GType gst_kavrel_transport_get_type(void);

#define GST_TYPE_KAVREL_AUDIO_CODING (gst_kavrel_audio_coding_get_type())
GType gst_kavrel_audio_coding_get_type(void);

gboolean gst_kavrel_src_register(GstPlugin* plugin);

G_END_DECLS
