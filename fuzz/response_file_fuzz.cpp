// libFuzzer target for the response-file writer and reader.
//
// Every input is used twice:
//  - split at its NUL bytes, it is a list of NUL-free byte strings, which
//    must come back unchanged through response_append_item + response_parse;
//  - as it stands, it is a response file's text: parsing gives a list or the
//    malformed error ("<line>: <reason>"), and a list it gives must itself
//    survive a write and a read unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "launch/response_file.h"

namespace {

[[noreturn]] void finding(const char* what, std::string_view input) {
  fprintf(stderr, "response_file_fuzz: %s (input of %zu bytes)\n", what, input.size());
  abort();
}

std::string written(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) response_append_item(&text, item);
  return text;
}

void check_round_trip(const std::vector<std::string>& items, std::string_view input) {
  std::string text = written(items);
  std::vector<std::string> back;
  std::string error;
  if (!response_parse(text, &back, &error)) finding(("written list rejected: " + error).c_str(), input);
  if (back != items) finding("written list came back changed", input);
}

// "<line>: <reason>", the line a number from 1 to the text's line count.
bool well_formed_error(const std::string& error, std::string_view text) {
  size_t colon = error.find(": ");
  if (colon == 0 || colon == std::string::npos || colon > 19 || colon + 2 >= error.size())
    return false;
  if (error[0] == '0') return false;
  for (size_t i = 0; i < colon; ++i)
    if (error[i] < '0' || error[i] > '9') return false;
  unsigned long long line = std::stoull(error.substr(0, colon));
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  return line <= lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> items;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      items.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  check_round_trip(items, input);
  check_round_trip({}, input);

  std::vector<std::string> parsed;
  std::string error;
  if (response_parse(input, &parsed, &error)) {
    if (!error.empty()) finding("success with an error text", input);
    for (const std::string& item : parsed)
      if (item.find('\0') != std::string::npos) finding("parsed item holds a NUL byte", input);
    check_round_trip(parsed, input);
  } else if (!well_formed_error(error, input)) {
    finding(("malformed error not \"<line>: <reason>\": " + error).c_str(), input);
  }
  return 0;
}
