// assembly/KavrelAssemblyMethods.cpp - the Kavrel methods of the assembly job.
#include "assembly/AssemblePack.h"
#include "interface/SessionCore.h"

bool Kavrel::SetFrameBuffer(std::int32_t slotCount, std::int32_t slotSize) {
  try {
    if (core == nullptr || core->assembler == nullptr) return false;
    return core->assembler->SetFrameBuffer(slotCount, slotSize);
  } catch (...) {
    return false;
  }
}
