// tests/c/stream_stats_layout.cpp - the layout checks of stream_stats_layout.c, compiled as C++.
#include "stream_stats_layout.c"
