/*
 * Builds an OpenRpcError's display text: a prefix per kind before the carried text, with Rpc
 * adding the peer's code and, when present, its data written as JSON.
 */
#include "openrpc/error.h"

#include <kjson/writer.h>

namespace openrpc {

std::string OpenRpcError::display() const {
  switch (kind_) {
    case Kind::Connection: return "Connection error: " + text_;
    case Kind::Serialization: return "Serialization error: " + text_;
    case Kind::Deserialization: return "Deserialization error: " + text_;
    case Kind::Transport: return "Transport error: " + text_;
    case Kind::Timeout: return "Timeout: " + text_;
    case Kind::InvalidResponse: return "Invalid response: " + text_;
    case Kind::Rpc: {
      std::string out = fmt::format("RPC error {}: {}", code_, text_);
      if (data_) out += " (data: " + kjson::to_string(*data_) + ")";
      return out;
    }
  }
  // Only a kind value outside the enumerators reaches here.
  return text_;
}

}  // namespace openrpc
