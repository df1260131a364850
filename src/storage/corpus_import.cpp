#include "storage/corpus_import.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "kbase/utf8.h"
#include "logger/event.h"

namespace kavo::storage {

namespace {

constexpr std::string_view kTarget = "kavo_embedder_lib::storage::corpus_import";
constexpr std::size_t kBufferBytes = 8 * 1024;
// zlib counts input in 32-bit units; feed larger members in pieces.
constexpr std::size_t kMaxFeed = std::size_t{1} << 30;

// Lines of a gzip member, decompressed through an 8 KiB buffer as they are asked for.
class MemberLines {
 public:
  explicit MemberLines(std::span<const std::uint8_t> member) : rest_(member) {
    ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~MemberLines() {
    if (ready_) inflateEnd(&z_);
  }
  MemberLines(const MemberLines&) = delete;
  MemberLines& operator=(const MemberLines&) = delete;

  // The next line without its LF (and a CR just before that LF): true with the line, false at
  // the end of the text, or the reader's error text.
  std::expected<bool, std::string> next(std::string& line) {
    if (!ready_) return std::unexpected(std::string("failed to set up the gzip decoder"));
    line.clear();
    for (;;) {
      const char* begin = buffer_ + pos_;
      const char* lf = static_cast<const char*>(std::memchr(begin, '\n', filled_ - pos_));
      if (lf) {
        line.append(begin, lf);
        pos_ += static_cast<std::size_t>(lf - begin) + 1;
        return finish(line, true);
      }
      line.append(begin, static_cast<std::size_t>(buffer_ + filled_ - begin));
      pos_ = filled_ = 0;
      if (ended_) {
        if (line.empty()) return false;
        return finish(line, false);  // a last line without LF is still a line, and keeps a final CR
      }
      if (auto filled = fill(); !filled) return std::unexpected(std::move(filled.error()));
    }
  }

 private:
  std::expected<bool, std::string> finish(std::string& line, bool ended_by_lf) {
    if (!kbase::utf8::is_valid(line)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (ended_by_lf && !line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

  // Inflates into the empty buffer until it holds something or the member ends.
  std::expected<void, std::string> fill() {
    while (filled_ == 0 && !ended_) {
      if (z_.avail_in == 0 && !rest_.empty()) {
        std::size_t n = std::min(rest_.size(), kMaxFeed);
        z_.next_in = const_cast<Bytef*>(rest_.data());
        z_.avail_in = static_cast<uInt>(n);
        rest_ = rest_.subspan(n);
      }
      z_.next_out = reinterpret_cast<Bytef*>(buffer_);
      z_.avail_out = kBufferBytes;
      int rc = inflate(&z_, Z_NO_FLUSH);
      filled_ = kBufferBytes - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;  // header, CRC-32 and length all checked
      } else if (rc == Z_BUF_ERROR) {
        // No progress was possible: the member ended before its trailer.
        if (z_.avail_in == 0 && rest_.empty()) return std::unexpected(std::string("unexpected end of file"));
      } else if (rc != Z_OK) {
        return std::unexpected(std::string(z_.msg ? z_.msg : "corrupt gzip stream"));
      }
    }
    return {};
  }

  z_stream z_{};
  bool ready_ = false;
  bool ended_ = false;
  std::span<const std::uint8_t> rest_;
  char buffer_[kBufferBytes];
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0.0;
  return std::chrono::duration<double>(elapsed).count();
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reads every line; a line without NUL is skipped. The first read fault ends it.
std::expected<Pairs, std::string> read_pairs(MemberLines& lines) {
  Pairs pairs;
  std::string line;
  for (;;) {
    auto more = lines.next(line);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return pairs;
    std::size_t nul = line.find('\0');
    if (nul == std::string::npos) continue;
    pairs.emplace_back(line.substr(0, nul), line.substr(nul + 1));
  }
}

}  // namespace

std::expected<Pairs, std::string> parse_member(std::span<const std::uint8_t> member) {
  MemberLines lines(member);
  return read_pairs(lines);
}

std::expected<std::uint64_t, std::string> import_corpus(std::span<const std::uint8_t> member,
                                                        const std::string& corpus_path, CorpusSlot& slot,
                                                        const ImportReporter& report) {
  const auto start = std::chrono::steady_clock::now();
  KLOG_INFO(kTarget, "Extracting bundled TriviaQA data ({:.2f} MB)...", static_cast<double>(member.size()) / 1048576.0);
  MemberLines lines(member);
  report({std::nullopt, 20.0f, "Decompressing TriviaQA data..."});
  auto pairs = read_pairs(lines);
  if (!pairs) {
    std::string failure = "Failed to read line: " + pairs.error();
    report({"failed", std::nullopt, failure});
    return std::unexpected(std::move(failure));
  }
  const std::uint64_t n = pairs->size();
  KLOG_INFO(kTarget, "Extracted {} Q&A pairs from TriviaQA", n);
  report({std::nullopt, 60.0f, fmt::format("Inserting {} Q&A pairs into corpus...", n)});

  std::expected<std::uint64_t, std::string> result;
  ImportUpdate final_state;
  {
    auto guard = slot.lock();
    if (!guard) {
      auto opened = CorpusStorage::open(corpus_path);
      if (!opened)
        result = std::unexpected("Failed to open corpus storage: " + opened.error().message());
      else
        guard.fill(std::move(*opened));
    }
    if (result) {
      // A count that fails is not an empty store: inserting then could add the whole
      // corpus a second time after the records already there.
      auto count = guard->count();
      if (!count) {
        result = std::unexpected("Failed to count corpus: " + count.error().message());
      } else if (*count > 0) {
        result = *count;
        final_state = {"completed", 100.0f, fmt::format("Already loaded {} entries", *count)};
      } else if (auto inserted = guard->insert_batch(*pairs); !inserted) {
        result = std::unexpected("Failed to insert: " + inserted.error().message());
      } else {
        double secs = seconds_since(start);
        KLOG_INFO(kTarget, "Loaded {} Q&A pairs into corpus in {:.1f}s", n, secs);
        result = n;
        final_state = {"completed", 100.0f, fmt::format("Loaded {} Q&A pairs in {:.1f}s", n, secs)};
      }
    }
  }
  // The slot is released: the job-table lock may be taken now without meeting a reader that
  // holds the job table and waits for the slot.
  if (!result) final_state = {"failed", std::nullopt, result.error()};
  report(final_state);
  return result;
}

}  // namespace kavo::storage
