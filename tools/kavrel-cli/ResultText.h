// tools/kavrel-cli/ResultText.h - words for the library's result codes, for error messages.
#pragma once

#include <cstdint>
#include <string>

namespace kavrel::cli {

// What a result code of an integer method of Kavrel means ("done", "no session or a missing
// component", ...). Unknown codes get "an unknown result".
const char* ResultMeaning(std::int32_t code);

// "StartLocalRecord failed with -129 (gave up waiting for the stream's picture properties)".
std::string CallFailed(const char* call, std::int32_t code);

}  // namespace kavrel::cli
