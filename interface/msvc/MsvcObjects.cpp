// interface/msvc/MsvcObjects.cpp - what a host built with Microsoft's compiler needs of class
// Kavrel beyond the members kavrel.dll exports under their Microsoft names.
//
// Both compilers lay the object out alike (the vtable pointer, then the session pointer) and call
// ordinary members alike (32-bit: `this` in ECX, the callee pops; 64-bit: `this` in RCX), so most
// Microsoft names are plain aliases of the mingw symbols, in the .def file that
// cmake/win32/kavrel_exports.py writes. Two things differ, and this file bridges them:
// - A Microsoft constructor answers `this` (EAX, RAX), which the host goes on using; a mingw
//   constructor answers nothing. The constructors here construct and answer the object.
// - Microsoft's `delete p` calls slot 0 of the virtual table as a deleting destructor with a
//   flags argument (the callee pops it on 32-bit); mingw's slot 0 is the destructor that frees
//   nothing. So an object built by these constructors points at a virtual table of Microsoft's
//   shape: the object locator, then a deleting destructor honouring flags 1 (free the memory)
//   and 2 (an array, its element count in the size_t before the first element).
// Objects the library creates itself (kavrel_create) keep mingw's virtual table, and a class a
// host derives from Kavrel points its objects at its own table once the base is built.
#include <cstddef>
#include <cstring>
#include <new>

#include "kavrel/Kavrel.h"

// Members as Microsoft's compiler calls them; x86-64 has one convention.
#if defined(__i386__)
#define KAVREL_MSVC_MEMBER __attribute__((thiscall))
#else
#define KAVREL_MSVC_MEMBER
#endif

namespace {

// The flags of a Microsoft deleting destructor.
constexpr unsigned kFreeMemory = 1;
constexpr unsigned kArrayOfObjects = 2;

}  // namespace

extern "C" {
// Slot 0 of the virtual table below, after the object locator; exported as ??_7Kavrel@@6B@.
extern const void* const kavrel_msvc_vftable[];

Kavrel* KAVREL_MSVC_MEMBER kavrel_msvc_construct(Kavrel* object);
Kavrel* KAVREL_MSVC_MEMBER kavrel_msvc_copy_construct(Kavrel* object, const Kavrel* other);
void* KAVREL_MSVC_MEMBER kavrel_msvc_deleting_destructor(Kavrel* object, unsigned flags);
}

namespace {

Kavrel* UseMsvcVftable(Kavrel* object) {
  // The first word of the object is its vtable pointer, for both compilers.
  const void* const* vftable = kavrel_msvc_vftable;
  std::memcpy(static_cast<void*>(object), &vftable, sizeof vftable);
  return object;
}

}  // namespace

Kavrel* KAVREL_MSVC_MEMBER kavrel_msvc_construct(Kavrel* object) {
  return UseMsvcVftable(::new (object) Kavrel());
}

Kavrel* KAVREL_MSVC_MEMBER kavrel_msvc_copy_construct(Kavrel* object, const Kavrel* other) {
  return UseMsvcVftable(::new (object) Kavrel(*other));
}

void* KAVREL_MSVC_MEMBER kavrel_msvc_deleting_destructor(Kavrel* object, unsigned flags) {
  if ((flags & kArrayOfObjects) != 0) {
    // new[] stored the element count just before the first element; the last is destroyed first.
    std::size_t* count = reinterpret_cast<std::size_t*>(object) - 1;
    for (std::size_t i = *count; i > 0; --i) object[i - 1].Kavrel::~Kavrel();
    if ((flags & kFreeMemory) != 0) Kavrel::operator delete[](count);
    return count;
  }
  object->Kavrel::~Kavrel();
  if ((flags & kFreeMemory) != 0) Kavrel::operator delete(object);
  return object;
}

// The virtual table and the run-time type information it starts with (Microsoft's layout: the
// complete object locator, then the slots). The type descriptor names the class as Microsoft's
// compiler does; it carries no type_info vtable, which only a Microsoft C runtime has, and it is
// writable, as type_info caches its readable name there. On x86-64 the locator's references are
// offsets from the image base and the locator names its own.
#define KAVREL_TEXT(x) #x
#define KAVREL_STRING(x) KAVREL_TEXT(x)
#define KAVREL_SYMBOL(name) KAVREL_STRING(__USER_LABEL_PREFIX__) #name
#if defined(__i386__)
#define KAVREL_POINTER ".long "
#define KAVREL_REFERENCE ".long "
#define KAVREL_LOCATOR_SIGNATURE "0"
#define KAVREL_LOCATOR_SELF ""
#else
#define KAVREL_POINTER ".quad "
#define KAVREL_REFERENCE ".rva "
#define KAVREL_LOCATOR_SIGNATURE "1"
#define KAVREL_LOCATOR_SELF KAVREL_REFERENCE "kavrel_msvc_locator\n"
#endif

asm(".data\n"
    ".p2align 3\n"
    "kavrel_msvc_type_descriptor:\n"  // ??_R0?AVKavrel@@@8
    KAVREL_POINTER "0\n"              // the type_info vtable
    KAVREL_POINTER "0\n"              // the readable name, cached by type_info
    ".asciz \".?AVKavrel@@\"\n"
    ".section .rdata,\"dr\"\n"
    ".p2align 2\n"
    "kavrel_msvc_base_class:\n"  // ??_R1A@?0A@EA@Kavrel@@8
    KAVREL_REFERENCE "kavrel_msvc_type_descriptor\n"
    ".long 0\n"             // contained bases
    ".long 0, -1, 0\n"      // where the base lies: at offset 0, no virtual base
    ".long 0x40\n"          // it has a hierarchy descriptor
    KAVREL_REFERENCE "kavrel_msvc_hierarchy\n"
    "kavrel_msvc_base_classes:\n"  // ??_R2Kavrel@@8
    KAVREL_REFERENCE "kavrel_msvc_base_class\n"
    "kavrel_msvc_hierarchy:\n"  // ??_R3Kavrel@@8
    ".long 0, 0, 1\n"           // signature, attributes, one class in the hierarchy
    KAVREL_REFERENCE "kavrel_msvc_base_classes\n"
    "kavrel_msvc_locator:\n"  // ??_R4Kavrel@@6B@
    ".long " KAVREL_LOCATOR_SIGNATURE ", 0, 0\n"
    KAVREL_REFERENCE "kavrel_msvc_type_descriptor\n"
    KAVREL_REFERENCE "kavrel_msvc_hierarchy\n"
    KAVREL_LOCATOR_SELF
    ".p2align 3\n"
    KAVREL_POINTER "kavrel_msvc_locator\n"
    ".globl " KAVREL_SYMBOL(kavrel_msvc_vftable) "\n"
    KAVREL_SYMBOL(kavrel_msvc_vftable) ":\n"
    KAVREL_POINTER KAVREL_SYMBOL(kavrel_msvc_deleting_destructor) "\n"
    ".text\n");
