#pragma once
// The built-in question-answer corpus: one gzip member of "question NUL answer" lines,
// generated from WordNet 3.0 at build time and held in the program's read-only data.
#include <cstdint>
#include <span>

#include "kavo/builtin_corpus_figures.h"

namespace kavo::builtin_corpus {

// The whole member: header, DEFLATE data and trailer; kMemberBytes long.
std::span<const std::uint8_t> member();

}  // namespace kavo::builtin_corpus
