// tools/kavrel-cli/ResultText.cpp - the result table of the library, in words.
#include "ResultText.h"

#include "kavrel/kavrel_c.h"

namespace kavrel::cli {

namespace {

// Maps the library's result codes to words through one table, which ResultMeaning searches and
// CallFailed builds into a full error message.
struct ResultRow {
  std::int32_t code;
  const char* meaning;
};

// A new code needs only a new row here; the order of rows does not matter as long as no code
// appears twice.
constexpr ResultRow kResults[] = {
    {KAVREL_DONE, "done"},
    {KAVREL_FAILED, "attempted and failed: the player library refused, or a network send failed"},
    {KAVREL_NO_SESSION, "no session, or a component the call needs is missing"},
    {KAVREL_OUT_OF_RANGE, "a value out of range (for a record: the path is too long)"},
    {KAVREL_NULL_ARGUMENT, "a required text argument is empty"},
    {KAVREL_RECORD_NOT_CREATED, "the record file cannot be created"},
    {KAVREL_NO_PICTURE_PROPERTIES,
     "gave up waiting for the stream's picture properties (no video frame within 2 s)"},
    {KAVREL_RECORD_ALREADY_OPEN, "a record is already open"},
    {KAVREL_DISK_FULL, "too little free disk space"},
};

}  // namespace

// The returned text is a literal or table entry that lives as long as the program, so callers may
// keep the pointer.
const char* ResultMeaning(std::int32_t code) {
  for (const ResultRow& row : kResults) {
    if (row.code == code) return row.meaning;
  }
  return "an unknown result";
}

std::string CallFailed(const char* call, std::int32_t code) {
  // Starting with a std::string makes each + a string concatenation.
  return std::string(call) + " failed with " + std::to_string(code) + " (" + ResultMeaning(code) +
         ")";
}

}  // namespace kavrel::cli
