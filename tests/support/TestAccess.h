// tests/support/TestAccess.h - the tests' way to the session record behind a Kavrel object.
//
// Kavrel names this struct its friend; nothing outside the library's own tests defines it.
#pragma once

#include "interface/Session.h"
#include "kavrel/Kavrel.h"

namespace kavrel {

struct TestAccess {
  static Session*& SessionOf(Kavrel& object) { return object.core; }
};

}  // namespace kavrel
