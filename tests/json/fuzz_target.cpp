// Fuzz entry for the JSON reader, the record reader and the writer. Any input must come back as a
// value or a fault, never a crash; a value must survive a write and a read unchanged. A broken
// invariant aborts, which the fuzzer and the seed-corpus test both report.
//
// Uses only the headers that build without std::expected, so clang's libFuzzer can build it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kjson/codec.h"
#include "kjson/quote.h"
#include "kjson/reader.h"
#include "kjson/writer.h"

namespace fuzz_records {

struct Request {
  std::string jsonrpc;
  nlohmann::json id;
  std::string method;
  nlohmann::json params;
};

const kjson::Record<Request>& kjson_record(std::type_identity<Request>) {
  static const kjson::Record<Request> r{"Request",
                                        {
                                            kjson::field<&Request::jsonrpc>("jsonrpc"),
                                            kjson::field<&Request::id>("id"),
                                            kjson::field<&Request::method>("method"),
                                            kjson::field<&Request::params>("params", kjson::defaulted),
                                        }};
  return r;
}

struct Entry {
  std::optional<std::int64_t> pid;
  std::optional<double> cpu;
  std::optional<std::vector<std::string>> tags;
  std::uint64_t id = 0;
  std::optional<std::vector<std::int8_t>> values;
  float score = 0;
};

const kjson::Record<Entry>& kjson_record(std::type_identity<Entry>) {
  static const kjson::Record<Entry> r{"Entry",
                                      {
                                          kjson::field<&Entry::pid>("pid"),
                                          kjson::field<&Entry::cpu>("cpu"),
                                          kjson::field<&Entry::tags>("tags"),
                                          kjson::field<&Entry::id>("id", kjson::defaulted),
                                          kjson::field<&Entry::values>("values", kjson::defaulted),
                                          kjson::field<&Entry::score>("score", kjson::defaulted),
                                      }};
  return r;
}

}  // namespace fuzz_records

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_fault(const kjson::TextReader& r, std::string_view text) {
  const kjson::Error& e = r.error();
  check(r.failed());
  check(!e.message().empty());
  check(e.line() >= 1 && e.column() <= text.size());
  check(!e.to_string().empty());
}

template <class T>
void read_typed(std::string_view text, const nlohmann::json* value, kjson::ParseOptions options) {
  kjson::TextReader r(text, options);
  T out{};
  if (!kjson::Codec<T>::read(r, out) || !r.finish()) check_fault(r, text);
  if (value) {
    kjson::ValueReader v;
    T from_value{};
    if (!kjson::Codec<T>::read(v, *value, from_value)) check(!v.error().message().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  nlohmann::json value;
  kjson::TextReader strict(text);
  const bool parsed = strict.read_value(value) && strict.finish();
  if (parsed) {
    std::string once = kjson::to_string(value);
    nlohmann::json again;
    kjson::TextReader back(once);
    check(back.read_value(again) && back.finish());
    check(again == value);
    check(kjson::to_string(again) == once);
  } else {
    check_fault(strict, text);
  }

  // The lenient, path-tracking reading agrees with the strict one whenever that one succeeds.
  nlohmann::json lenient_value;
  kjson::TextReader lenient(text, {.trailing = kjson::Trailing::ignore, .track_path = true});
  if (lenient.read_value(lenient_value)) {
    if (parsed) check(lenient_value == value);
  } else {
    check(!parsed);
    check_fault(lenient, text);
  }

  kjson::TextReader skipper(text);
  check((skipper.skip_value() && skipper.finish()) == parsed);

  const nlohmann::json* in_memory = parsed ? &value : nullptr;
  read_typed<fuzz_records::Request>(text, in_memory, {.trailing = kjson::Trailing::ignore, .track_path = true});
  read_typed<std::vector<fuzz_records::Entry>>(text, in_memory, {});
  read_typed<fuzz_records::Entry>(text, in_memory, {.track_path = true});

  // Any bytes quote and escape without fault; escaped text reads back as a string.
  check(kjson::debug_quote(text).size() >= 2);
  std::string escaped;
  kjson::write_string(escaped, text);
  kjson::TextReader string_back(escaped);
  std::string round;
  check(string_back.read_string(round, "a string") && string_back.finish());
  return 0;
}
