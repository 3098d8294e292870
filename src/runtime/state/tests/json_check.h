#pragma once

// Checks JSON text with an independent parser: Python's json module in strict mode (no NaN
// or Infinity constants, no raw control characters inside strings).

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace nalvo::test {

struct PythonJsonResult {
  bool parsed = false;
  std::string output;  // what the expression printed, or the parser's complaint
};

// Parses `json` and prints `expression` evaluated with the document bound to `doc`
// (for example "doc['entities'][0]['path']"); the printed text comes back as UTF-8.
inline PythonJsonResult parse_json_with_python(const std::string& json, const std::string& expression = "''") {
  static std::atomic<int> counter{0};
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("runtime-state-json-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(counter.fetch_add(1)));
  std::filesystem::create_directories(dir);
  const std::filesystem::path doc_path = dir / "doc.json";
  const std::filesystem::path script_path = dir / "check.py";
  std::ofstream(doc_path, std::ios::binary) << json;
  std::ofstream(script_path) << "import json, sys\n"
                                "def refuse(name):\n"
                                "    raise ValueError('not JSON: ' + name)\n"
                                "try:\n"
                                "    with open(sys.argv[1], encoding='utf-8') as f:\n"
                                "        doc = json.load(f, parse_constant=refuse)\n"
                                "except Exception as e:\n"
                                "    sys.stdout.write('ERROR ' + str(e))\n"
                                "    sys.exit(1)\n"
                                "sys.stdout.buffer.write(str(("
                             << expression << ")).encode('utf-8'))\n";
  const std::string command = "python3 '" + script_path.string() + "' '" + doc_path.string() + "' 2>&1";
  PythonJsonResult result;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    result.parsed = ::pclose(pipe) == 0;
  }
  std::filesystem::remove_all(dir);
  return result;
}

}  // namespace nalvo::test
