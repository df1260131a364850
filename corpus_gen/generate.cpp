// Builds the program's question-answer corpus from the WordNet 3.0 database: one gzip member
// of "question NUL answer" lines, and a C++ header of its figures.
//
//   kavo_corpus_gen WORDNET_DIR MEMBER_OUT HEADER_OUT
//
// Lines, each group in file order: the instance nouns ("@i" pointer) as "Who or what is
// this: {def}?", the other nouns as "What is the term for {def}?", the first kVerbs verbs as
// "Which verb means to {def}?"; the answer is the synset's words. The member is the same
// byte for byte on every run: fixed header (name only, fixed mtime and OS), level 9.
// Any figure or field outside the expected form exits non-zero, so the build fails.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// build_text fails the build unless exactly this many pairs come out. kVerbs bounds how many
// verbs, in file order, are used.
constexpr std::size_t kExpectedPairs = 92'252;
constexpr std::size_t kVerbs = 10'137;
// 2006-12-06, the WordNet 3.0 files' date: any fixed value keeps the member reproducible.
constexpr unsigned long kMtime = 1'165'363'200;
// Written into the gzip header's OS field so the member does not depend on the machine that builds
// it, as with kMtime.
constexpr int kOsUnix = 3;

// One parsed data line. instance is set when any pointer symbol is "@i"; answer joins the synset's
// distinct words with ", ".
struct Synset {
  bool instance = false;
  std::string definition;
  std::string answer;
};

// Splits on spaces only: runs of spaces yield no empty fields, and tabs stay inside a field.
// Example: " 00001740 03  n " gives "00001740", "03", "n".
std::vector<std::string_view> split_fields(std::string_view head) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < head.size()) {
    while (i < head.size() && head[i] == ' ') ++i;
    std::size_t j = i;
    while (j < head.size() && head[j] != ' ') ++j;
    if (j > i) fields.push_back(head.substr(i, j - i));
    i = j;
  }
  return fields;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts decimal digits, plus lowercase a–f when base is 16; anything else, uppercase hex
// included, throws. Example: "0a" in base 16 gives 10, and "" throws "empty word count".
std::size_t parse_number(std::string_view field, int base, std::string_view what) {
  std::size_t value = 0;
  if (field.empty()) throw std::runtime_error("empty " + std::string(what));
  for (char c : field) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      throw std::runtime_error("bad " + std::string(what) + ": " + std::string(field));
    }
    value = value * base + digit;
  }
  return value;
}

// One data line: "offset lex_filenum ss_type w_cnt (word lex_id)... p_cnt (ptr offset pos st)... [frames] | gloss".
Synset parse_line(std::string_view line) {
  // The first "| " separates the fields from the gloss.
  std::size_t bar = line.find("| ");
  if (bar == std::string_view::npos) throw std::runtime_error("no gloss");
  auto fields = split_fields(line.substr(0, bar));
  if (fields.size() < 5) throw std::runtime_error("short synset line");
  std::size_t words = parse_number(fields[3], 16, "word count");
  // Each word takes two fields, the word and its lex_id, so the pointer count follows them.
  // Example: with w_cnt "02", words sit at fields 4 and 6, lex_ids at 5 and 7, and the pointer
  // count at 8.
  std::size_t at = 4 + 2 * words;
  if (fields.size() <= at) throw std::runtime_error("short word list");
  Synset s;
  std::vector<std::string> seen;
  for (std::size_t w = 0; w < words; ++w) {
    std::string word(fields[4 + 2 * w]);
    for (char& c : word) {
      // Underscores become spaces before the duplicate check, so the comparison below sees the
      // converted words.
      if (c == '_') c = ' ';
    }
    bool duplicate = false;
    // An exact, case-sensitive match against words already kept. A repeat is skipped, so the
    // answer names each word once.
    for (const auto& earlier : seen) duplicate = duplicate || earlier == word;
    if (duplicate) continue;
    if (!s.answer.empty()) s.answer += ", ";
    s.answer += word;
    seen.push_back(std::move(word));
  }
  std::size_t pointers = parse_number(fields[at], 10, "pointer count");
  if (fields.size() < at + 1 + 4 * pointers) throw std::runtime_error("short pointer list");
  for (std::size_t p = 0; p < pointers; ++p) {
    // Each pointer takes four fields, symbol first, so pointer p's symbol is at at + 1 + 4p.
    if (fields[at + 1 + 4 * p] == "@i") s.instance = true;
  }
  std::string_view gloss = line.substr(bar + 2);
  // Everything from the first `; "` on is dropped, then surrounding blanks and one trailing
  // semicolon. Example: `a thing; "an example"` becomes "a thing".
  if (std::size_t cut = gloss.find("; \""); cut != std::string_view::npos) gloss = gloss.substr(0, cut);
  gloss = trim(gloss);
  if (!gloss.empty() && gloss.back() == ';') gloss.remove_suffix(1);
  s.definition = std::string(gloss);
  return s;
}

std::vector<Synset> read_data_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<Synset> out;
  std::string line;
  // Counts every line, skipped ones included, so error positions match the file's own line
  // numbers.
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("  ")) continue;  // the licence header
    try {
      out.push_back(parse_line(line));
    } catch (const std::exception& e) {
      // Prefixes a parse error with path and line, e.g. "dir/data.noun:42: short word list".
      throw std::runtime_error(path + ":" + std::to_string(number) + ": " + e.what());
    }
  }
  return out;
}

// Rejects empty fields and any CR, LF or NUL byte, since these would break the "question NUL
// answer LF" layout of the text.
void check_field(std::string_view field, std::size_t line, std::string_view what) {
  if (field.empty()) throw std::runtime_error("line " + std::to_string(line) + ": empty " + std::string(what));
  for (char c : field) {
    if (c == '\r' || c == '\n' || c == '\0') {
      throw std::runtime_error("line " + std::to_string(line) + ": CR, LF or NUL in the " + std::string(what));
    }
  }
}

struct Text {
  std::string bytes;
  std::size_t pairs = 0;
  std::size_t longest_line = 0;  // without its LF
};

void add_pair(Text& text, std::string_view prefix, const Synset& s) {
  std::string question = std::string(prefix) + s.definition + "?";
  // Counted before the checks, so a failure names the pair by its 1-based number.
  ++text.pairs;
  check_field(s.definition, text.pairs, "definition");
  check_field(question, text.pairs, "question");
  check_field(s.answer, text.pairs, "answer");
  // Example: question "What is the term for x?" (23 bytes) and answer "y" give 25, counting
  // question, NUL and answer.
  std::size_t length = question.size() + 1 + s.answer.size();
  if (length > text.longest_line) text.longest_line = length;
  text.bytes += question;
  text.bytes += '\0';
  text.bytes += s.answer;
  text.bytes += '\n';
}

Text build_text(const std::vector<Synset>& nouns, const std::vector<Synset>& verbs) {
  Text text;
  // Two passes over the nouns put every instance noun first and the rest after, each in file
  // order.
  for (const auto& s : nouns) {
    if (s.instance) add_pair(text, "Who or what is this: ", s);
  }
  for (const auto& s : nouns) {
    if (!s.instance) add_pair(text, "What is the term for ", s);
  }
  if (verbs.size() < kVerbs) throw std::runtime_error("too few verbs: " + std::to_string(verbs.size()));
  for (std::size_t i = 0; i < kVerbs; ++i) add_pair(text, "Which verb means to ", verbs[i]);
  // Any change in the input files or the parsing rules that alters the count fails here, instead
  // of producing a different corpus.
  if (text.pairs != kExpectedPairs) {
    throw std::runtime_error("expected " + std::to_string(kExpectedPairs) + " pairs, built " +
                             std::to_string(text.pairs));
  }
  return text;
}

std::string gzip_member(const std::string& text) {
  z_stream z{};
  // windowBits 16 + MAX_WBITS makes zlib write a gzip wrapper instead of a zlib one; the other
  // settings are level 9, memLevel 9 and the default strategy.
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // header.name takes a non-const pointer. zlib reads the header when it writes the gzip header
  // during deflate, so the name and the header must outlive the call below.
  static char name[] = "triviaqa.txt";
  gz_header header{};
  header.time = kMtime;
  header.os = kOsUnix;
  header.name = reinterpret_cast<Bytef*>(name);
  if (deflateSetHeader(&z, &header) != Z_OK) {
    deflateEnd(&z);
    throw std::runtime_error("deflateSetHeader failed");
  }
  // The buffer is sized so that a single Z_FINISH call produces the whole member. If it did not,
  // deflate would not return Z_STREAM_END and the run would fail.
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  // Read before deflateEnd frees the stream state; the buffer is then cut to the bytes produced.
  std::size_t produced = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  out.resize(produced);
  return out;
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check makes a failed final flush count as a write failure.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string figures_header(const Text& text, const std::string& member) {
  // The CRC-32 of the member's bytes. builtin_member.cpp asserts on this value, so a change to the
  // member also changes a compiled source.
  unsigned long crc = crc32(0L, reinterpret_cast<const Bytef*>(member.data()), static_cast<uInt>(member.size()));
  std::ostringstream h;
  h << "#pragma once\n"
       "// Generated by kavo_corpus_gen from WordNet 3.0: the figures of the built-in corpus member.\n"
       "#include <cstdint>\n\n"
       "namespace kavo::builtin_corpus {\n\n"
       "inline constexpr std::uint64_t kPairs = "
    << text.pairs << ";\n"
    << "inline constexpr std::uint64_t kTextBytes = " << text.bytes.size() << ";\n"
    << "inline constexpr std::uint64_t kMemberBytes = " << member.size() << ";\n"
    << "// The longest line without its LF.\n"
    << "inline constexpr std::uint64_t kLongestLine = " << text.longest_line << ";\n"
    << "// CRC-32 of the member's bytes, so that a changed member changes this header too.\n"
    << "inline constexpr std::uint32_t kMemberCrc32 = " << crc << "u;\n\n"
    << "}  // namespace kavo::builtin_corpus\n";
  return h.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: kavo_corpus_gen WORDNET_DIR MEMBER_OUT HEADER_OUT\n";
    // Exit codes: 2 for wrong usage, 1 for any failure below, 0 on success.
    return 2;
  }
  std::string dir = argv[1];
  std::string member_path = argv[2];
  std::string header_path = argv[3];
  try {
    auto nouns = read_data_file(dir + "/data.noun");
    auto verbs = read_data_file(dir + "/data.verb");
    Text text = build_text(nouns, verbs);
    std::string member = gzip_member(text.bytes);
    write_file(member_path, member);
    write_file(header_path, figures_header(text, member));
  } catch (const std::exception& e) {
    // Both outputs are removed on any failure, even one after the member was written, so no file
    // from a failed run stays for the build.
    std::remove(member_path.c_str());
    std::remove(header_path.c_str());
    std::cerr << "kavo_corpus_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
