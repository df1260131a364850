/*
 * Resolves table names through a catalog tree whose keys are name bytes and whose values are
 * encoded InternalTableDefinition records; each lookup decodes the record and then checks it
 * against the caller's types, or only untyped when none are given. TableTreeMut also keeps a
 * name-ordered map of roots and lengths staged by open tables; its lookups lay these over the
 * stored record. At commit, flush_table_root_updates empties that map, finalizes the checksums of
 * each changed root and rewrites the records; finalize_dirty_checksums then seals the catalog's
 * own pages. create_filled_table and extend_table_in_place write the record twice: once before the
 * fill so that its entry lies in this transaction's pages, and once in place after it.
 */
#include "tree_store/table_tree.h"

#include <exception>
#include <utility>

#include "multimap_table.h"
#include "tree_store/checksums.h"
#include "util/assert.h"

namespace pelm {

namespace {

// The catalog key is the name's encoded string bytes, the same encoding catalog_layout's key
// compare orders.
ByteView name_bytes(std::string_view name) { return Value<std::string_view>::as_bytes(name); }

// The layout of a table's own tree, taken from runtime types rather than template parameters, so
// UntypedBtreeMut can open a table whose key and value types this file does not know.
TreeLayout table_layout(const detail::TableTypes& types) {
  return TreeLayout{types.key_width, types.value_width, types.key_compare};
}

// The decoded record behind a catalog lookup's guard.
StorageResult<std::optional<InternalTableDefinition>> decode_found(StorageResult<std::optional<RawAccessGuard>> found,
                                                                   std::string_view name) {
  // Three outcomes: a storage error passes through unchanged, an absent name gives none, and bytes
  // that fail to decode become a malformed_definition error carrying the name and the raw bytes.
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  auto definition = InternalTableDefinition::from_bytes((*found)->bytes());
  if (!definition) return std::unexpected(malformed_definition(name, (*found)->bytes()));
  return std::move(*definition);
}

// A null `types` selects the untyped check (kind and alignment only); storage errors are wrapped
// into TableError so both lookup paths return one error type.
TableLookup checked(StorageResult<std::optional<InternalTableDefinition>> stored, std::string_view name,
                    const detail::TableTypes* types) {
  if (!stored) return std::unexpected(TableError(std::move(stored.error())));
  if (!*stored) return std::nullopt;
  auto ok = types ? (*stored)->check_match(name, *types) : (*stored)->check_match_untyped(name);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return std::move(*stored);
}

}  // namespace

// Both widths are none, so names and records are variable-width; the key order is
// Key<std::string_view>::compare, which is_byte_order recognizes, so page searches compare names
// inline.
TreeLayout catalog_layout() { return TreeLayout{std::nullopt, std::nullopt, &Key<std::string_view>::compare}; }

// ---- TableTree ----

StorageResult<TableTree> TableTree::create(std::optional<BtreeHeader> root, PageHint hint,
                                           std::shared_ptr<TransactionGuard> guard, std::shared_ptr<PageStore> mem) {
  auto tree = UntypedBtree::create(root, catalog_layout(), hint, std::move(guard), std::move(mem));
  if (!tree) return std::unexpected(std::move(tree.error()));
  return TableTree(std::move(*tree));
}

// Reads only what the catalog stores; a read view has no staged roots to lay over the record.
TableLookup TableTree::get_table_untyped(std::string_view name) const {
  return checked(decode_found(tree_.get(name_bytes(name)), name), name, nullptr);
}

TableLookup TableTree::get_table(std::string_view name, const detail::TableTypes& types) const {
  return checked(decode_found(tree_.get(name_bytes(name)), name), name, &types);
}

// ---- TableTreeMut ----

TableTreeMut::TableTreeMut(std::optional<BtreeHeader> root, std::shared_ptr<TransactionGuard> guard,
                           std::shared_ptr<PageStore> mem, std::shared_ptr<FreedPagesList> freed_pages,
                           std::shared_ptr<AllocatedPagesTracker> allocated_pages,
                           std::shared_ptr<TreeTransactionState> state)
    : tree_(root, catalog_layout(), guard, mem, freed_pages, allocated_pages, std::move(state)),
      guard_(std::move(guard)),
      mem_(std::move(mem)),
      freed_pages_(std::move(freed_pages)),
      allocated_pages_(std::move(allocated_pages)) {}

// Skips the check on a moved-from object, whose shared_ptr is null after the move constructor, and
// during stack unwinding, so an exception in flight does not turn into a second, fatal failure.
TableTreeMut::~TableTreeMut() {
  if (!allocated_pages_ || std::uncaught_exceptions() > 0) return;
  PELM_ASSERT(allocated_pages_->lock()->is_empty(),
              "assertion failed: self.allocated_pages.lock().unwrap().is_empty()");
}

StorageResult<std::optional<InternalTableDefinition>> TableTreeMut::stored_definition(std::string_view name) const {
  return decode_found(tree_.get(name_bytes(name)), name);
}

// insert replaces any record already stored under the name; the replaced value is dropped and only
// an error is passed on.
StorageResult<void> TableTreeMut::write_definition(std::string_view name, const InternalTableDefinition& definition) {
  const auto bytes = definition.as_bytes();
  auto replaced = tree_.insert(name_bytes(name), ByteView(bytes));
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  return {};
}

// The type check runs on the stored record; the staged root and length are then laid over it only
// when the name is in the catalog, so an update staged for a name the catalog lacks is never
// returned.
TableLookup TableTreeMut::lookup_table(std::string_view name, const detail::TableTypes& types) const {
  auto found = checked(stored_definition(name), name, &types);
  if (found && *found) {
    if (const auto* update = pending_update(name)) {
      (*found)->table_root = update->staged_root;
      (*found)->table_length = update->staged_length;
    }
  }
  return found;
}

TableLookup TableTreeMut::lookup_table_untyped(std::string_view name) const {
  auto found = checked(stored_definition(name), name, nullptr);
  if (found && *found) {
    if (const auto* update = pending_update(name)) {
      (*found)->table_root = update->staged_root;
      (*found)->table_length = update->staged_length;
    }
  }
  return found;
}

std::expected<InternalTableDefinition, TableError> TableTreeMut::open_or_create_table(std::string_view name,
                                                                                      const detail::TableTypes& types) {
  // A new table is a Plain record with no root and length 0, written straight into the catalog
  // rather than staged.
  auto found = lookup_table(name, types);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  auto created = InternalTableDefinition::make(TableKind::Plain, std::nullopt, 0, types);
  if (auto written = write_definition(name, created); !written) return std::unexpected(TableError(written.error()));
  return created;
}

void TableTreeMut::stage_update_table_root(std::string_view name, std::optional<BtreeHeader> root,
                                           std::uint64_t length) {
  // Staging the same name again overwrites the earlier update; the map's std::less<> lets find
  // take a string_view without building a std::string.
  auto it = pending_table_updates_.find(name);
  if (it == pending_table_updates_.end()) {
    pending_table_updates_.emplace(std::string(name), PendingTableUpdate{root, length});
  } else {
    it->second = PendingTableUpdate{root, length};
  }
}

const PendingTableUpdate* TableTreeMut::pending_update(std::string_view name) const {
  auto it = pending_table_updates_.find(name);
  return it == pending_table_updates_.end() ? nullptr : &it->second;
}

StorageResult<void> TableTreeMut::flush_table_root_updates() {
  // std::exchange empties the map before the loop, so an early error return still leaves no staged
  // updates behind.
  const auto updates = std::exchange(pending_table_updates_, {});
  for (const auto& [name, update] : updates) {
    auto stored = stored_definition(name);
    if (!stored) return std::unexpected(std::move(stored.error()));
    PELM_ASSERT(stored->has_value(), "staged table '{}' is missing from its catalog", name);
    InternalTableDefinition definition = std::move(**stored);
    std::optional<BtreeHeader> root = update.staged_root;
    // An update whose root equals the stored one is skipped, whatever its staged length.
    if (root == definition.table_root) continue;
    if (definition.table_kind == TableKind::Plain) {
      // Only a root page written in this transaction needs its checksum computed; a committed root
      // keeps the checksum its staged header already carries.
      if (root && mem_->uncommitted(root->root)) {
        auto checksum = checksums::finalize_dirty_checksums_helper(*mem_, root->root, definition.fixed_key_width,
                                                                   definition.fixed_value_width);
        if (!checksum) return std::unexpected(std::move(checksum.error()));
        root->checksum = *checksum;
      }
    } else {
      // Multimap tables finalize the outer tree and their nested subtrees together, and the helper
      // returns the whole sealed header.
      auto finalized = multimap_table::finalize_tree_and_subtree_checksums(root, definition.fixed_key_width,
                                                                           definition.fixed_value_width, mem_);
      if (!finalized) return std::unexpected(std::move(finalized.error()));
      root = *finalized;
    }
    definition.table_root = root;
    definition.table_length = update.staged_length;
    if (auto written = write_definition(name, definition); !written) return written;
  }
  return {};
}

// Must follow the flush: rewriting the definitions dirties catalog pages whose checksums are
// computed here.
StorageResult<std::optional<BtreeHeader>> TableTreeMut::finalize_dirty_checksums() {
  return tree_.finalize_dirty_checksums();
}

// Both steps must run on abort, or the destructor's assertion fails because the tracker still
// holds pages.
void TableTreeMut::clear_root_updates_and_close() {
  pending_table_updates_.clear();
  allocated_pages_->lock()->close();
}

StorageResult<bool> TableTreeMut::verify_checksums() const {
  // Staged roots would be invisible here, since the walk below reads only stored records.
  PELM_ASSERT(pending_table_updates_.empty(), "assertion failed: self.pending_table_updates.is_empty()");
  const auto& root = tree_.get_root();
  if (root) {
    // The catalog's own pages are checked first, with no fixed widths to match catalog_layout; a
    // false result or an error returns at once.
    auto ok = RawBtree(root, std::nullopt, std::nullopt, mem_).verify_checksum();
    if (!ok || !*ok) return ok;
  }
  auto view = UntypedBtree::create(root, catalog_layout(), PageHint::None, guard_, mem_);
  if (!view) return std::unexpected(std::move(view.error()));
  auto range = view->range();
  if (!range) return std::unexpected(std::move(range.error()));
  while (auto entry = range->next()) {
    if (!*entry) return std::unexpected(std::move(entry->error()));
    const ByteView key = (*entry)->key();
    // The key is viewed as a name only to label a malformed-record error.
    const std::string_view name(reinterpret_cast<const char*>(key.data()), key.size());
    auto definition = InternalTableDefinition::from_bytes((*entry)->value());
    if (!definition) return std::unexpected(malformed_definition(name, (*entry)->value()));
    // A table that has never held an entry has no root and no pages to check.
    if (!definition->table_root) continue;
    const BtreeHeader& table_root = *definition->table_root;
    auto ok = definition->table_kind == TableKind::Plain
                  ? checksums::verify_checksum_helper(*mem_, table_root.root, table_root.checksum,
                                                      definition->fixed_key_width, definition->fixed_value_width)
                  : multimap_table::verify_checksums(mem_, table_root, definition->fixed_key_width,
                                                     definition->fixed_value_width);
    if (!ok || !*ok) return ok;
  }
  return true;
}

std::expected<bool, TableError> TableTreeMut::remove_table(std::string_view name) {
  // The untyped lookup includes staged roots, so the pages freed are those of the table's latest
  // root, not the stored one.
  auto found = lookup_table_untyped(name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  const InternalTableDefinition& definition = **found;
  if (definition.table_root) {
    // The freed list stays locked for the whole walk; each visited page number is appended, and
    // none is released here.
    auto freed = freed_pages_->lock();
    const PageVisitor collect = [&](const PagePath& path) -> StorageResult<void> {
      freed->push_back(path.page_number());
      return {};
    };
    const PageNumber root = definition.table_root->root;
    auto visited = definition.table_kind == TableKind::Plain
                       ? checksums::visit_pages_helper(*mem_, PagePath(root), definition.fixed_key_width, collect)
                       : multimap_table::visit_pages(*mem_, root, definition.fixed_key_width,
                                                     definition.fixed_value_width, collect);
    if (!visited) return std::unexpected(TableError(std::move(visited.error())));
  }
  // The staged update is dropped before the entry goes, so a later flush cannot recreate the
  // record.
  if (auto it = pending_table_updates_.find(name); it != pending_table_updates_.end()) {
    pending_table_updates_.erase(it);
  }
  auto removed = tree_.remove(name_bytes(name));
  if (!removed) return std::unexpected(TableError(std::move(removed.error())));
  return true;
}

// The placeholder record puts the catalog entry in pages of this transaction; after the fill only
// insert_inplace touches the catalog, so it allocates and frees nothing.
StorageResult<void> TableTreeMut::create_filled_table(std::string_view name, const detail::TableTypes& types,
                                                      const Fill& fill) {
  PELM_ASSERT(pending_table_updates_.empty(), "assertion failed: self.pending_table_updates.is_empty()");
  auto existing = stored_definition(name);
  if (!existing) return std::unexpected(std::move(existing.error()));
  PELM_ASSERT(!existing->has_value(), "assertion failed: self.tree.get(&name)?.is_none()");
  const auto placeholder = InternalTableDefinition::make(TableKind::Plain, std::nullopt, 0, types);
  if (auto written = write_definition(name, placeholder); !written) return written;

  // The table starts empty and shares the catalog's transaction state, so pages allocated by the
  // fill are tracked alongside the catalog's.
  UntypedBtreeMut table(std::nullopt, table_layout(types), guard_, mem_, freed_pages_, allocated_pages_, tree_.state());
  if (auto filled = fill(table); !filled) return filled;
  auto root = table.finalize_dirty_checksums();
  if (!root) return std::unexpected(std::move(root.error()));
  const auto final_definition =
      InternalTableDefinition::make(TableKind::Plain, *root, *root ? (*root)->length : 0, types);
  const auto bytes = final_definition.as_bytes();
  return tree_.insert_inplace(name_bytes(name), ByteView(bytes));
}

StorageResult<void> TableTreeMut::extend_table_in_place(std::string_view name, const detail::TableTypes& types,
                                                        const Fill& fill) {
  PELM_ASSERT(pending_table_updates_.empty(), "assertion failed: self.pending_table_updates.is_empty()");
  auto stored = stored_definition(name);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A stored definition is written again (keeping its root and length) so that the entry lies in
  // pages of this transaction: the final in-place overwrite may only touch those.
  InternalTableDefinition definition =
      *stored ? std::move(**stored) : InternalTableDefinition::make(TableKind::Plain, std::nullopt, 0, types);
  // Only Plain tables can be filled through UntypedBtreeMut, so any other kind is reported as
  // malformed.
  if (definition.table_kind != TableKind::Plain) return std::unexpected(malformed_definition(name));
  if (auto written = write_definition(name, definition); !written) return written;

  UntypedBtreeMut table(definition.table_root, table_layout(types), guard_, mem_, freed_pages_, allocated_pages_,
                        tree_.state());
  // When the fill fails, the record rewritten above stays in the catalog with its old root and
  // length.
  if (auto filled = fill(table); !filled) return filled;
  auto root = table.finalize_dirty_checksums();
  if (!root) return std::unexpected(std::move(root.error()));
  definition.table_root = *root;
  definition.table_length = *root ? (*root)->length : 0;
  const auto bytes = definition.as_bytes();
  return tree_.insert_inplace(name_bytes(name), ByteView(bytes));
}

}  // namespace pelm
