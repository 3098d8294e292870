#pragma once

// Runs the reference vertex and index codec (the meshoptimizer npm package under Node)
// over a batch of jobs in one process, through files in a private temporary folder.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "nalvo/binary_stream.h"

namespace nalvo::test {

struct CodecPeerJob {
  std::string op;  // "decode-vertex", "encode-vertex", "decode-index", "decode-index-sequence"
  std::size_t count = 0;
  std::size_t size = 0;  // vertex size; unused for indices
  int level = 2;
  int version = 1;
  Bytes input;
};

// The output of each job, or nothing where the reference rejected the input. Throws
// std::runtime_error when Node or the package is missing or the run fails as a whole.
std::vector<std::optional<Bytes>> run_codec_peer(const std::vector<CodecPeerJob>& jobs);

}  // namespace nalvo::test
