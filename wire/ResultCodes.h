// wire/ResultCodes.h - the results the library answers its caller, by name.
//
// The values are the public ones of kavrel/kavrel_c.h (KAVREL_DONE, KAVREL_NO_SESSION, ...),
// which C callers compare against and README.md's "Result codes" table explains. This enum
// gives each of them its C++ name, for the Kavrel methods in interface/ and for the components
// whose results those methods pass on (the record writer, talk-back audio): no file of the
// library spells one of these numbers. Internal codes of a component that never reach the
// caller (the connections' receive results, for instance) are that component's own.
#pragma once

#include <cstdint>

#include "kavrel/kavrel_c.h"

namespace kavrel {

// Unscoped, over the methods' own result type: a Result is returned as the std::int32_t the
// public methods answer, without a cast.
enum Result : std::int32_t {
  kDone = KAVREL_DONE,
  kFailed = KAVREL_FAILED,  // attempted and failed
  // no session (InitModel not called, or it failed), or a component the call needs is missing
  kNoSession = KAVREL_NO_SESSION,
  kOutOfRange = KAVREL_OUT_OF_RANGE,
  kNullArgument = KAVREL_NULL_ARGUMENT,  // a required text or output pointer is null
  kRecordNotCreated = KAVREL_RECORD_NOT_CREATED,
  kNoPictureProperties = KAVREL_NO_PICTURE_PROPERTIES,  // none arrived within the wait
  kRecordAlreadyOpen = KAVREL_RECORD_ALREADY_OPEN,
  kDiskFull = KAVREL_DISK_FULL,  // too little free space on the record's volume
};

}  // namespace kavrel
