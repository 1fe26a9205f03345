// tools/kavrel-cli/ResultText.cpp - the result table of the library, in words.
#include "ResultText.h"

namespace kavrel::cli {

namespace {

struct ResultRow {
  std::int32_t code;
  const char* meaning;
};

constexpr ResultRow kResults[] = {
    {0, "done"},
    {-1, "attempted and failed: the player library refused, or a network send failed"},
    {-100, "no session, or a component the call needs is missing"},
    {-101, "a value out of range (for a record: the path is too long)"},
    {-106, "a required text argument is empty"},
    {-107, "the record file cannot be created"},
    {-129, "gave up waiting for the stream's picture properties (no video frame within 2 s)"},
    {-300, "a record is already open"},
    {-301, "too little free disk space"},
};

}  // namespace

const char* ResultMeaning(std::int32_t code) {
  for (const ResultRow& row : kResults) {
    if (row.code == code) return row.meaning;
  }
  return "an unknown result";
}

std::string CallFailed(const char* call, std::int32_t code) {
  return std::string(call) + " failed with " + std::to_string(code) + " (" + ResultMeaning(code) +
         ")";
}

}  // namespace kavrel::cli
