#pragma once
// The question-answer corpus methods: corpus.stats, corpus.download (the built-in import in
// the background), corpus.load (a background load into a namespace), corpus.load_batch (one
// slice within the request), corpus.benchmark, corpus.job_status and corpus.download_status.
// The handlers are declared in api/handlers.h; this header holds what the module offers
// besides them.
#include <cstdint>
#include <string>

namespace kavo::api::corpus {

// The most texts one embedding request of a background load carries.
inline constexpr std::size_t kLoadEmbedBatch = 1000;

// The rate of a finished load, records per second of embedding, without decimals: "inf" for a
// zero embedding time, "NaN" for zero records in zero time.
std::string load_rate_text(std::uint64_t records, double embed_seconds);

// The document of corpus record `id`: "qa_{id}" and "Q: {question} A: {answer}".
std::string doc_id(std::uint64_t id);
std::string doc_text(const std::string& question, const std::string& answer);

}  // namespace kavo::api::corpus
