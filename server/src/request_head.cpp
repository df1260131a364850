/*
 * Stores one request's start line and header fields in a single text arena: append copies each
 * piece onto text_ and records its offset and length as a Span. Lookups scan entries in order, so
 * a repeated field yields its first occurrence. clear readies the head for the next request.
 */
#include "server/request_head.h"

#include <boost/beast/core/string.hpp>

namespace kavo::server {

namespace {
// An arena larger than this after a request is given back instead of kept for the next.
constexpr std::size_t kKeptArena = 8192;
}  // namespace

RequestHead::Field RequestHead::field(std::size_t index) const {
  const Entry& e = fields_[index];
  return Field{e.name_code, view(e.name), view(e.value)};
}

const RequestHead::Entry* RequestHead::find(http::field name) const {
  for (const Entry& e : fields_) {
    if (e.name_code == name) return &e;
  }
  return nullptr;
}

std::string_view RequestHead::operator[](http::field name) const {
  const Entry* e = find(name);
  return e ? view(e->value) : std::string_view{};
}

// A name Beast knows is looked up by code; only an unknown name is compared as text, case ignored.
std::string_view RequestHead::operator[](std::string_view name) const {
  http::field code = http::string_to_field(name);
  if (code != http::field::unknown) return (*this)[code];
  for (const Entry& e : fields_) {
    if (e.name_code == http::field::unknown && boost::beast::iequals(view(e.name), name)) return view(e.value);
  }
  return {};
}

bool RequestHead::contains(http::field name) const { return find(name) != nullptr; }

RequestHead::Span RequestHead::append(std::string_view text) {
  // Offsets, not pointers, so spans survive text_ reallocating on later appends.
  Span span{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(text.size())};
  text_.append(text);
  return span;
}

void RequestHead::set_start_line(http::verb method, std::string_view method_text, std::string_view target,
                                 unsigned version) {
  method_ = method;
  version_ = version;
  method_text_ = append(method_text);
  target_ = append(target);
}

void RequestHead::add_field(http::field name_code, std::string_view name, std::string_view value) {
  Span n = append(name);
  Span v = append(value);
  fields_.push_back(Entry{name_code, n, v});
}

void RequestHead::clear() {
  method_ = http::verb::unknown;
  version_ = 11;
  method_text_ = {};
  target_ = {};
  // Storage grown past its bound is freed by swapping with an empty container; smaller storage
  // keeps its capacity for reuse.
  if (text_.capacity() > kKeptArena) {
    std::string().swap(text_);
  } else {
    text_.clear();
  }
  if (fields_.capacity() > 128) {
    std::vector<Entry>().swap(fields_);
  } else {
    fields_.clear();
  }
}

}  // namespace kavo::server
