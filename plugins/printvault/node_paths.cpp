// Finding and making nodes by their path relative to the root.
#include <algorithm>
#include <mutex>

#include "hash_db_impl.h"

// Cuts the path at every '/' and keeps empty pieces: "a//b" gives "a", "" and "b". An empty path
// gives no names at all, which the other methods take as the root.
CHashDBImpl::PathSteps CHashDBImpl::path_steps(const std::wstring& relative) {
  PathSteps steps;
  if (relative.empty()) return steps;
  // One conversion for the whole path: '/' is one byte in UTF-8 and never part of another character.
  const std::string utf8 = utility_->util_wide_to_utf8(relative);
  // Slashes plus one is the number of names, so "a/b/c" reserves three and the vector never grows
  // during the split.
  const std::size_t count = static_cast<std::size_t>(std::count(utf8.begin(), utf8.end(), '/')) + 1;
  steps.names.reserve(count);
  std::size_t start = 0;
  for (;;) {
    std::size_t cut = utf8.find('/', start);
    steps.names.emplace_back(utf8, start, cut == std::string::npos ? std::string::npos : cut - start);
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return steps;
}

CHashNodePtr CHashDBImpl::get_or_create_node(const std::wstring& relative, const NodeFill& fill) {
  return get_or_create_node(path_steps(relative), relative, fill);
}

// Walks down from the root and makes each missing name a directory. fill runs once, on the last
// node, while the lock over its parent's children is still held, so a new node is completed before
// another holder of that lock sees it.
CHashNodePtr CHashDBImpl::get_or_create_node(const PathSteps& steps, const std::wstring& relative,
                                             const NodeFill& fill) {
  CHashNodePtr node = root_;
  // The root has no parent whose lock could cover fill, so its own child lock is taken instead.
  if (steps.names.empty() && fill) {
    std::lock_guard<std::mutex> lock(child_lock(*node));
    fill(*node);
  }
  for (std::size_t i = 0; i < steps.names.size(); ++i) {
    const std::string& name = steps.names[i];
    // Names are checked as the walk reaches them. In "a/../b" the node for "a" is already in the
    // tree when ".." throws, and it stays there.
    if (name == "." || name == ".." || utility_->util_is_illegal_obj_name(name))
      throw CBadObjNameError(translate("Can NOT create illegal name obj node! [name]=") + name +
                             translate(" [path]=") + utility_->util_wide_to_utf8(relative));
    std::lock_guard<std::mutex> lock(child_lock(*node));
    if (!node->children) node->children = std::make_unique<CHashNode::ChildMap>();
    const CHashNodePtr* slot = node->children->find(name);
    // A copy of the pointer, not the slot, is kept: erase below takes the slot away while the old
    // node is still needed.
    CHashNodePtr next = slot ? *slot : nullptr;
    // This holds for the last name too: an existing file there is replaced by a new node, and fill
    // starts from one with is_dir set.
    if (!next || !next->is_dir) {
      // A file in the way gives its place to a directory.
      if (next) {
        index_->remove(next);
        node->children->erase(name);
      }
      next = new_node(node);
      // The name must be set before the insert, since the map is handed only the node and is later
      // searched by name.
      next->name = name;
      next->is_dir = true;
      node->children->insert(next);
    }
    if (fill && i + 1 == steps.names.size()) fill(*next);
    node = std::move(next);
  }
  return node;
}

// Returns null as soon as a name is missing and the root for an empty path. It takes no lock of
// its own and creates nothing.
CHashNodePtr CHashDBImpl::find_node(const std::wstring& relative) {
  // Element by element with two reused buffers: a lookup builds no list of names.
  CHashNodePtr node = root_;
  if (relative.empty()) return node;
  const std::string utf8 = utility_->util_wide_to_utf8(relative);
  std::string name;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = utf8.find('/', start);
    name.assign(utf8, start, cut == std::string::npos ? std::string::npos : cut - start);
    const CHashNodePtr* child = node->children ? node->children->find(name) : nullptr;
    if (!child) return nullptr;
    // Assigning the shared pointer takes hold of the child before letting go of its parent, whose
    // map the slot lies in.
    node = *child;
    if (cut == std::string::npos) return node;
    start = cut + 1;
  }
}

CHashNodePtr CHashDBImpl::find_node(const PathSteps& steps) {
  CHashNodePtr node = root_;
  for (const auto& name : steps.names) {
    const CHashNodePtr* child = node->children ? node->children->find(name) : nullptr;
    if (!child) return nullptr;
    node = *child;
  }
  return node;
}

// Stops at the first link on the way, the root included. If "b" in "a/b/c" is a link, the result
// is true and out is "b", with "c" never looked up. On false, out is the node of the whole path,
// or null if a name was missing.
bool CHashDBImpl::find_node_check_link(const std::wstring& relative, CHashNodePtr& out) {
  out = root_;
  if (!out->rare.symlink_target().empty()) return true;
  for (const auto& name : path_steps(relative).names) {
    if (!out) return false;
    const CHashNodePtr* child = out->children ? out->children->find(name) : nullptr;
    out = child ? *child : nullptr;
    if (out && !out->rare.symlink_target().empty()) return true;
  }
  return false;
}

// Null and the root are ignored. With also_index false the index keeps its entry for the node.
void CHashDBImpl::remove_from_parent(const CHashNodePtr& node, bool also_index) {
  if (!node || node == root_) return;
  // The parent is held weakly, so a node that outlived its directory has nothing to be erased from
  // but can still leave the index.
  if (auto parent = node->parent.lock()) {
    std::lock_guard<std::mutex> lock(child_lock(*parent));
    if (parent->children) parent->children->erase(*node);
  }
  if (also_index) index_->remove(node);
}
