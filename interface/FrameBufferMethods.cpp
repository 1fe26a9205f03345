// interface/FrameBufferMethods.cpp - the frame slots of the packet transports: SetFrameBuffer.
#include "interface/Session.h"

bool Kavrel::SetFrameBuffer(std::int32_t slotCount, std::int32_t slotSize) {
  try {
    kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
    if (pipeline == nullptr) return false;
    // The slots take effect at the next InitNetwork, which a stopped session refuses.
    if (kavrel::SessionIsStopped(core)) return false;
    return pipeline->SetFrameBuffer(slotCount, slotSize);
  } catch (...) {
    return false;
  }
}
