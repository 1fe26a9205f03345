// interface/win32/ObjectHeap.cpp - the class's own operator new and delete (Windows only).
//
// A host built with another compiler links another C runtime, whose heap is not the library's.
// The deleting destructor, compiled here, frees through Kavrel::operator delete; a host built
// against Kavrel.h allocates through Kavrel::operator new: both ends are the library's runtime.
#include <new>

#include "kavrel/Kavrel.h"

void* KAVREL_CDECL Kavrel::operator new(std::size_t size) { return ::operator new(size); }

void* KAVREL_CDECL Kavrel::operator new[](std::size_t size) { return ::operator new[](size); }

void KAVREL_CDECL Kavrel::operator delete(void* object) noexcept { ::operator delete(object); }

void KAVREL_CDECL Kavrel::operator delete[](void* objects) noexcept {
  ::operator delete[](objects);
}
