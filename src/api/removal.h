#pragma once
// Document removal: index.delete, index.clear and index.delete_db (declared in
// api/handlers.h), and the one-id removal that vectors.delete shares.
//
// The store is written first and the index only after its commit, under the namespace's
// writer lock: a failed store call leaves both as they were, so memory and disk agree.
#include <expected>
#include <string>
#include <string_view>

namespace kavo {
class NamespaceState;
}

namespace kavo::api {

// Removes `id` from the store, then from the index. True when either held it; the
// store's error text when its transaction failed (nothing changed then).
std::expected<bool, std::string> remove_document(NamespaceState& ns, std::string_view id);

}  // namespace kavo::api
