#pragma once
// The import of a gzip member of "question NUL answer" lines into the corpus store.
// Blocking: run it on the blocking pool. It reports its stages through a callback so that
// the caller decides where the job entry lives and how it is locked.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/corpus_slot.h"

namespace kavo::storage {

// One change to the import's job entry; a field left empty stays as it was.
struct ImportUpdate {
  std::optional<std::string> status;
  std::optional<float> progress_pct;
  std::string message;
};

using ImportReporter = std::function<void(const ImportUpdate&)>;

// Decompresses member as a stream (header, CRC-32 and length checked), parses its lines,
// then, holding the slot's lock, opens the store when the slot is empty and inserts every
// pair in one transaction unless the store already holds records. The slot is released
// before the final report, so report may take locks that slot readers hold.
// Returns the number of records inserted (or already present), or the failure text.
std::expected<std::uint64_t, std::string> import_corpus(std::span<const std::uint8_t> member,
                                                        const std::string& corpus_path, CorpusSlot& slot,
                                                        const ImportReporter& report);

// The pairs of a member's text, streamed: for tests and benchmarks of the parse alone.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_member(
    std::span<const std::uint8_t> member);

}  // namespace kavo::storage
