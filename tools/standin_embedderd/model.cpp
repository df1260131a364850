/*
 * Builds deterministic text features with no model data. words splits on non-word bytes and
 * lower-cases ASCII; embed_text hashes each word and each code-point trigram of the space-padded
 * word into signed buckets and normalises. overlap_score compares word sets, and the last two
 * functions encode vectors for fp16 and int8 replies.
 */
#include "model.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace standin {
namespace {

// FNV-1a runs over the prefix, then the text, so "w:" and "t:" features with equal bytes are
// hashed as different inputs.
std::uint64_t fnv1a(std::string_view prefix, std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  mix(prefix);
  mix(text);
  return h;
}

bool is_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

// Splits UTF-8 text into code points (a stray byte counts as one).
std::vector<std::string_view> code_points(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; a lone continuation byte (0x80–0xbf) stays at n = 1.
    if (c >= 0xf0)
      n = 4;
    else if (c >= 0xe0)
      n = 3;
    else if (c >= 0xc0)
      n = 2;
    n = std::min(n, s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

void add_feature(std::vector<float>& v, std::string_view prefix, std::string_view feature) {
  std::uint64_t h = fnv1a(prefix, feature);
  // The top hash bit picks the sign, so colliding features can cancel instead of always adding.
  v[h % v.size()] += (h >> 63) ? -1.0f : 1.0f;
}

}  // namespace

std::size_t dimension_for_quality(std::uint64_t quality) { return quality == 1 || quality == 2 ? 384 : 768; }

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (unsigned char c : text) {
    if (is_word_byte(c)) {
      current.push_back(c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c));
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::vector<float> embed_text(std::string_view text, std::size_t dimension) {
  std::vector<float> v(dimension, 0.0f);
  if (dimension == 0) return v;
  for (const auto& word : words(text)) {
    add_feature(v, "w:", word);
    // Padding marks the word's edges: "cat" gives " cat ", with trigrams " ca", "cat" and "at "; a
    // one-letter word gives one trigram.
    std::string padded = " " + word + " ";
    auto cps = code_points(padded);
    for (std::size_t i = 0; i + 3 <= cps.size(); ++i) {
      std::string trigram;
      for (std::size_t j = i; j < i + 3; ++j) trigram += cps[j];
      add_feature(v, "t:", trigram);
    }
  }
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  if (norm > 0) {
    float inv = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& x : v) x *= inv;
  }
  return v;
}

float overlap_score(std::string_view query, std::string_view document) {
  auto q = words(query);
  std::set<std::string> query_words(q.begin(), q.end());
  if (query_words.empty()) return 0.0f;
  auto d = words(document);
  std::set<std::string> doc_words(d.begin(), d.end());
  std::size_t shared = 0;
  // Each distinct word counts once: query "a a b" against document "a c" gives 1 / 2 = 0.5.
  for (const auto& w : query_words) shared += doc_words.count(w);
  return static_cast<float>(shared) / static_cast<float>(query_words.size());
}

float round_to_half(float value) { return static_cast<float>(static_cast<_Float16>(value)); }

Int8Vector quantize_int8(const std::vector<float>& vector) {
  Int8Vector out;
  float max_abs = 0;
  for (float x : vector) max_abs = std::max(max_abs, std::fabs(x));
  // The floor keeps the division finite for a zero vector, whose values all become 0.
  out.scale = std::max(max_abs, 1e-10f);
  out.values.reserve(vector.size());
  for (float x : vector) {
    // For example, scale 0.5 and x = -0.25 give lround(-63.5) = -64, as lround rounds halves away
    // from zero.
    long q = std::lround(x / out.scale * 127.0f);
    out.values.push_back(static_cast<int>(std::clamp(q, -127L, 127L)));
  }
  return out;
}

}  // namespace standin
