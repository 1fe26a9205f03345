// gst/Plugin.cpp - the GStreamer plugin "kavrel": one element, kavrelsrc.
#include <gst/gst.h>

#include "KavrelSrc.h"

namespace {

gboolean PluginInit(GstPlugin* plugin) { return gst_kavrel_src_register(plugin); }

}  // namespace

#define PACKAGE "kavrel"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, kavrel,
                  "Kavrel: streams from NSS media servers", PluginInit, KAVREL_VERSION,
                  "Proprietary", "Kavrel", "Kavrel")
