#pragma once
// The stand-in daemon's toy model: deterministic embeddings that carry meaning
// (texts sharing words and word fragments point the same way) and a word-overlap reranker.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// 384 dimensions for quality levels 1 and 2, 768 for every other value.
std::size_t dimension_for_quality(std::uint64_t quality);

// The lower-cased words of a text: maximal runs of ASCII letters and digits, with every
// non-ASCII byte counted as a letter so that UTF-8 words stay whole.
std::vector<std::string> words(std::string_view text);

// Hashes every lower-cased word and every character trigram of each space-padded word
// into `dimension` buckets with a hash-chosen sign, sums the signed counts and
// L2-normalises. A text without words gives the zero vector.
std::vector<float> embed_text(std::string_view text, std::size_t dimension);

// The share of the query's distinct words that occur in the document, in [0, 1];
// 0 for a query without words.
float overlap_score(std::string_view query, std::string_view document);

// The nearest IEEE half-precision value, widened back to float.
float round_to_half(float value);

struct Int8Vector {
  float scale = 0;          // the largest absolute component, at least 1e-10
  std::vector<int> values;  // round(v / scale * 127), each in [-127, 127]
};
Int8Vector quantize_int8(const std::vector<float>& vector);

}  // namespace standin
