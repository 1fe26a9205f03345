// interface/host/ModuleHost.cpp - the shared library's own translation unit.
//
// Everything else comes from kavrel_core, linked whole; this file only anchors the library.
// The module needs no start-up work of its own on POSIX.
#include "kavrel/Kavrel.h"
