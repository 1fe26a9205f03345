// interface/Kavrel.cpp - construction, copies and destruction of the exported class.
//
// Copies share one Session through an atomic count of the objects that refer to it; the
// object that drops the count to zero tears the session down, from whichever thread it is.
#include "kavrel/Kavrel.h"

#include "interface/Session.h"

using kavrel::Session;

namespace {

Session* Acquire(Session* core) {
  if (core != nullptr) core->references.fetch_add(1, std::memory_order_relaxed);
  return core;
}

void Release(Session* core) {
  if (core == nullptr) return;
  if (core->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    kavrel::TearDownSession(core);
  }
}

}  // namespace

Kavrel::Kavrel() : core(nullptr) {}

Kavrel::Kavrel(const Kavrel& other) : core(Acquire(other.core)) {}

Kavrel& Kavrel::operator=(const Kavrel& other) {
  // Take the new reference before dropping the old one: self-assignment and an assignment
  // between two copies of one session must not tear that session down.
  Session* incoming = Acquire(other.core);
  Session* outgoing = core;
  core = incoming;
  Release(outgoing);
  return *this;
}

Kavrel::~Kavrel() { Release(core); }
