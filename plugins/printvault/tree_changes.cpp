// Changes of the tree from the engine's records.
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "hash_db_impl.h"
#include "lock_soon.h"

using vorn::printvault::lock_soon;

// Files a record in the tree. With an empty holder the node takes over the record's data. With a
// holder set, the object is parked on the node, or the holder gets back the one parked there
// already; hash, times and size then stay as they are. A new object whose directories are all
// known goes through file_fresh_node, everything else through find_node and get_or_create_node.
std::weak_ptr<CHashNode>& CHashDBImpl::insert_obj(std::weak_ptr<CHashNode>& out,
                                                  std::shared_ptr<void>& holder,
                                                  const CFileObjInfoPtr& record) {
  if (!record) throw std::runtime_error(translate("[hdbi,io]Can NOT be empty file obj info here! Obj="));
  const std::wstring& rel = record->get_relative_path();
  const bool dir = record->is_dir();
  // What needs no tree is made before the lock, so that many threads hashing
  // and inserting at once hold it only for the tree's own part.
  PathSteps steps = path_steps(rel);
  CNodeHash hash;
  if (!holder) hash.assign(record->get_file_hash());
  const auto now = clock_->steady_now();
  // A new object's node is made whole here as well; under the lock it is
  // only filed. It goes unused when the object is known already.
  CHashNodePtr fresh;
  // No fresh node is made for a parked object, a path without names or a bad name. Those take the
  // general path, where a bad name ends in an error.
  if (!holder && legal_names(steps)) {
    fresh = arena_.make<CHashNode>(no_parent_, now);
    fresh->name = steps.names.back();
    fresh->is_dir = dir;
    // Copied, not moved: the general path still needs the hash if the fresh node goes unused.
    fresh->file_hash = hash;
    fill_from_record(*fresh, *record);
  }
  std::unique_lock<std::shared_mutex> lock(tree_lock_, std::defer_lock);
  lock_soon(lock);
  if (fresh && file_fresh_node(steps, fresh, now)) {
    ++change_counter_;
    index_->add(fresh);
    out = fresh;
    return out;
  }
  CHashNodePtr node = find_node(steps);
  if (!node) node = get_or_create_node(steps, rel);
  node->is_dir = dir;
  if (!dir) node->children.reset();
  if (holder) {
    if (!node->rare.attachment())
      node->rare.set_attachment(holder);
    else
      holder = node->rare.attachment();
    out = node;
    return out;
  }
  node->rare.set_attachment(nullptr);
  // The index is looked up by hash text, so the node leaves it while it still carries the old hash
  // and returns below with the new one.
  index_->remove(node);
  ++change_counter_;
  node->file_hash = std::move(hash);
  fill_from_record(*node, *record);
  if (dir && node->children && node->children->empty()) node->children.reset();
  const auto touched = clock_->steady_now();
  // Touching the whole way up keeps a pass begun earlier from taking a directory whose child was
  // just inserted.
  for (CHashNode* n = node.get(); n;) {
    n->touch_time = touched.time_since_epoch().count();
    // The tree lock keeps every ancestor in place.
    auto parent = n->parent.lock();
    n = parent.get();
  }
  index_->add(node);
  out = node;
  return out;
}

bool CHashDBImpl::legal_names(const PathSteps& steps) {
  if (steps.names.empty()) return false;
  for (const auto& name : steps.names)
    if (name == "." || name == ".." || utility_->util_is_illegal_obj_name(name)) return false;
  return true;
}

// Needs is_dir set beforehand, since a directory gets size 0 whatever its record says. The hash is
// not filled here; the caller sets it.
void CHashDBImpl::fill_from_record(CHashNode& node, CFileObjInfo& record) {
  node.attributes = record.get_attributes();
  node.create_time = record.get_create_time();
  node.modify_time = record.get_modify_time();
  node.security_data = record.get_security_data();
  node.rare.set_symlink_target(record.get_symlink_target_utf8());
  node.size = node.is_dir ? 0 : record.get_size();
}

// Tries to hang a finished node under a parent that exists; the caller holds tree_lock_
// exclusively. False means nothing was filed: a step is missing or is a file, or the name is
// taken. For a/s/u, way ends up with the root and a, and s is the parent; these three get the new
// touch time, other children of s do not.
bool CHashDBImpl::file_fresh_node(const PathSteps& steps, const CHashNodePtr& fresh, steady_point now) {
  // The way down must be there already, directories all; anything else is
  // left to the general path, which makes or replaces what is missing.
  thread_local std::vector<CHashNode*> way;
  way.clear();
  const CHashNodePtr* parent = &root_;
  for (std::size_t i = 0; i + 1 < steps.names.size(); ++i) {
    CHashNode& n = **parent;
    if (!n.is_dir || !n.children) return false;
    const CHashNodePtr* child = n.children->find(steps.names[i]);
    if (!child) return false;
    way.push_back(&n);
    parent = child;
  }
  CHashNode& p = **parent;
  if (!p.is_dir) return false;
  {
    std::lock_guard<std::mutex> lock(child_lock(p));
    if (!p.children) p.children = std::make_unique<CHashNode::ChildMap>();
    if (!p.children->insert(fresh)) return false;
    fresh->parent = *parent;
    p.touch_time = now.time_since_epoch().count();
  }
  for (CHashNode* n : way) n->touch_time = now.time_since_epoch().count();
  return true;
}

// The root cannot be removed. If the caller brings a holder and the node has an object parked, the
// caller gets that object and the node stays.
void CHashDBImpl::remove_obj(std::shared_ptr<void>& holder, const std::wstring& path) {
  std::wstring rel = make_relative(path);
  if (rel.empty())
    throw std::runtime_error(translate("[hdbi,ro]Can NOT be root dir here! root dir=") + root_dir_utf8_);
  // A file no longer in the HDB is judged otherwise: after the lock is let go.
  DropKeptAtEnd drop{*this};
  std::unique_lock<std::shared_mutex> lock(tree_lock_);
  ++change_counter_;
  CHashNodePtr node = find_node(rel);
  if (!node) return;
  if (holder && node->rare.attachment()) {
    holder = node->rare.attachment();
    return;
  }
  node->rare.set_attachment(nullptr);
  remove_from_parent(node, true);
}

// Touch time, parent, children and previous hash are left out, so a directory whose children alone
// differ still counts as the same. Hash texts are compared regardless of case.
bool CHashDBImpl::same_node(const CHashNodePtr& a, const CHashNodePtr& b) {
  if (!a || !b) throw std::runtime_error("[hdbi,itnts]Bad node!");
  if (a->is_dir != b->is_dir || a->size != b->size || a->rare.symlink_target() != b->rare.symlink_target() ||
      a->create_time != b->create_time || a->modify_time != b->modify_time ||
      a->attributes != b->attributes || a->security_data != b->security_data || a->name != b->name)
    return false;
  // A directory inserted from a record carries an empty text, one read from a file none: the same.
  return a->file_hash == b->file_hash || utility_->util_iequals(a->file_hash.text(), b->file_hash.text());
}

// Empty text and size 0 together mean a file not hashed yet; an empty text with a size does not. A
// node with no hash at all is an error, which is different from an empty text.
bool CHashDBImpl::is_unhashed_file(const CHashNodePtr& node) {
  if (!node) throw std::runtime_error("[hdbi,iun]Bad node!");
  if (node->is_dir) return false;
  if (!node->file_hash) throw std::runtime_error("[hdbi,iun]Bad hash sp!");
  return node->file_hash.empty() && node->size == 0;
}

namespace {
std::wstring parent_of(const std::wstring& relative) {
  auto cut = relative.find_last_of(L'/');
  return cut == std::wstring::npos ? std::wstring() : relative.substr(0, cut);
}
std::wstring last_element(const std::wstring& relative) {
  auto cut = relative.find_last_of(L'/');
  return cut == std::wstring::npos ? relative : relative.substr(cut + 1);
}
// Empty counts as relative, since it names the root.
bool is_relative(const std::wstring& path) {
  return path.empty() || path.front() != L'/';
}
}  // namespace

// A removed node keeps its link to the parent, so the link alone proves nothing. The parent's map
// must hold this very node, not another one that has taken its name.
bool CHashDBImpl::is_filed(const CHashNodePtr& node) {
  auto parent = node->parent.lock();
  if (!parent || !parent->children) return false;
  const CHashNodePtr* filed = parent->children->find(node->name);
  return filed && *filed == node;
}

// Must run before the node is detached: the error text needs its old path, and a refused name then
// leaves the node in place.
void CHashDBImpl::check_new_name(const std::string& name, const CHashNodePtr& node) {
  if (name == "." || name == ".." || utility_->util_is_illegal_obj_name(name))
    throw CBadObjNameError(translate("Can NOT rename to bad obj name! [new name]=") + name +
                           " [old-path]=" + utility_->util_wide_to_utf8(node_relative_path(node)));
}

void CHashDBImpl::rename_obj(std::shared_ptr<void>& holder, const std::wstring& old_path,
                             const std::wstring& new_path) {
  const std::wstring old_rel = make_relative(old_path);
  if (old_rel.empty())
    throw std::runtime_error(translate("[hdbi,rno]Can NOT be root dir here! root dir=") + root_dir_utf8_);
  const std::wstring new_rel = make_relative(new_path);
  if (new_rel.empty())
    throw std::runtime_error(translate("[hdbi,rno]Can NOT be root dir here-2! root dir=") + root_dir_utf8_);
  const bool same_parent = cfg_->cfg_is_same_path(parent_of(old_rel), parent_of(new_rel));

  DropKeptAtEnd drop{*this};
  std::unique_lock<std::shared_mutex> lock(tree_lock_);
  CHashNodePtr node = find_node(old_rel);
  if (!node)
    throw std::runtime_error(translate("[hdbi,ro] NOT Found! [Old Path]=") +
                             utility_->util_wide_to_utf8(old_path) +
                             "[New Path]=" + utility_->util_wide_to_utf8(new_path));
  if (holder && node->rare.attachment()) {
    holder = node->rare.attachment();
    return;
  }
  node->rare.set_attachment(nullptr);
  ++change_counter_;
  touch(*node);
  if (same_parent)
    rename_node(node, last_element(new_rel));
  else
    move_node(node, new_rel);
}

// The caller holds the parent's child lock and has already taken the node out of its old map.
// Children are found by name, so the name changes while the node is in no map. Whoever had the
// name is replaced and leaves the index: when a/x becomes a/y, the old y goes.
void CHashDBImpl::file_child(CHashNode& parent, const CHashNodePtr& node, const std::string& name) {
  if (!parent.children) parent.children = std::make_unique<CHashNode::ChildMap>();
  if (CHashNodePtr there = parent.children->erase(name)) index_->remove(there);
  node->name = name;
  parent.children->insert(node);
}

void CHashDBImpl::rename_node(const CHashNodePtr& node, const std::wstring& new_name) {
  auto parent = node->parent.lock();
  if (!parent) return;
  const std::string name = utility_->util_wide_to_utf8(new_name);
  check_new_name(name, node);
  std::lock_guard<std::mutex> lock(child_lock(*parent));
  // Taken out first, so that a rename to the same name does not meet the node itself as the one to
  // replace.
  if (parent->children) parent->children->erase(*node);
  file_child(*parent, node, name);
}

// The target directory must exist; unlike an insert, a move makes none. All checks come before the
// node is detached, so an error leaves it where it was. Moving a to a/s/a is refused: the climb
// from a/s reaches a, the node itself.
void CHashDBImpl::move_node(const CHashNodePtr& node, const std::wstring& new_relative) {
  const std::string rel_utf8 = utility_->util_wide_to_utf8(new_relative);
  CHashNodePtr new_parent = find_node(parent_of(new_relative));
  if (!new_parent)
    throw std::runtime_error(translate("[hdbi,mn]new relative parent path NOT Found! Path=") + rel_utf8);
  if (!new_parent->is_dir)
    throw std::runtime_error(translate("[hdbi,mn]new relative parent path is NOT Dir! Path=") + rel_utf8);
  // A directory moved below itself would leave the tree as a loop.
  for (CHashNodePtr p = new_parent; p; p = p->parent.lock())
    if (p == node)
      throw std::runtime_error(translate("[hdbi,mn]new relative parent path is under the object! Path=") +
                               rel_utf8);
  const std::string name = utility_->util_wide_to_utf8(last_element(new_relative));
  check_new_name(name, node);

  remove_from_parent(node, false);
  std::lock_guard<std::mutex> lock(child_lock(*new_parent));
  node->parent = new_parent;
  file_child(*new_parent, node, name);
}

// Gathers nodes last touched before t0 at or below dir, as path pairs, as nodes or both. The
// caller holds tree_lock_. The walk starts at the root, and true lets it go below a node, so
// touched nodes are passed through to reach old ones under them.
void CHashDBImpl::search_untouched_nodes(steady_point t0, const std::wstring& dir,
                                         const CHashObjListPtr& pairs, std::vector<CHashNodePtr>* nodes) {
  if (!is_relative(dir))
    throw std::runtime_error(translate("[hdbi,gonk] It MUST be relative path, but current obj path=") +
                             utility_->util_wide_to_utf8(dir));
  std::mutex pairs_mutex, nodes_mutex;
  enum_nodes_and_wait(translate("Searching old nodes"), false, root_, [&](const CHashNodePtr& n) {
    if (n == root_ || !touched_before(*n, t0)) return true;
    std::wstring path = node_relative_path(n);
    // With dir a/s: a/s and a/s/t are listed, an old a is passed through, and an old c or a/y ends
    // its branch.
    if (!cfg_->cfg_is_path_under(dir, path)) {
      // Above the searched directory: nothing to list here, but the way down to it.
      return cfg_->cfg_is_path_under(path, dir);
    }
    if (pairs) {
      std::lock_guard<std::mutex> lock(pairs_mutex);
      pairs->emplace_back(n->is_dir, path);
    }
    if (nodes) {
      std::lock_guard<std::mutex> lock(nodes_mutex);
      nodes->push_back(n);
    }
    return true;
  });
}

CHashObjListPtr& CHashDBImpl::collect_untouched_nodes(CHashObjListPtr& out, steady_point t0,
                                                      const std::wstring& dir) {
  out = std::make_shared<CHashObjList>();
  std::shared_lock<std::shared_mutex> lock(tree_lock_);
  search_untouched_nodes(t0, dir, out, nullptr);
  return out;
}

// Works on nodes already taken out: the lists own them and their parent links still stand, so the
// full path can be built.
void CHashDBImpl::log_shrunk_nodes(const std::vector<CHashNodePtr>& nodes) {
  std::wstring full;
  for (auto& n : nodes)
    log_->log_notice(vorn::log_id::PRINTVAULT_CHECK, translate("Shrink old node.Obj path=") +
                                                         utility_->util_wide_to_utf8(get_full_path(full, n)) +
                                                         " [Is Dir]=" + (n->is_dir ? "1" : "0"));
}

// Searches under the shared lock and removes under the exclusive one, taken anew because a
// std::shared_mutex cannot be upgraded. Logging waits until the lock is free, and the pass counts
// as one change however many nodes go.
void CHashDBImpl::shrink_old_node(steady_point t0, const std::wstring& dir) {
  std::vector<CHashNodePtr> old_nodes, emptied;
  {
    std::shared_lock<std::shared_mutex> lock(tree_lock_);
    search_untouched_nodes(t0, dir, nullptr, &old_nodes);
  }
  {
    std::unique_lock<std::shared_mutex> lock(tree_lock_);
    // A parent that is itself on the list goes (and is logged) as such.
    std::unordered_set<const CHashNode*> listed;
    for (auto& n : old_nodes) listed.insert(n.get());
    for (auto& n : old_nodes) {
      remove_from_parent(n, true);
      // Climbs from each removed node and takes directories left empty, stopping at the root or at
      // one that is listed, already out, not empty or touched since t0. With a/x and a/y gone,
      // shrinking a/s takes a as well unless a was seen.
      for (auto p = n->parent.lock();
           p && p != root_ && !listed.count(p.get()) && is_filed(p) && (!p->children || p->children->empty());
           p = p->parent.lock()) {
        if (!touched_before(*p, t0)) break;
        remove_from_parent(p, true);
        emptied.push_back(p);
      }
    }
  }
  log_shrunk_nodes(old_nodes);
  log_shrunk_nodes(emptied);
  ++change_counter_;
}

CHashObjListPtr& CHashDBImpl::get_sub_nodes(CHashObjListPtr& out, const std::wstring& dir) {
  out = std::make_shared<CHashObjList>();
  if (!is_relative(dir))
    throw std::runtime_error("[hdbi,gsn] It MUST be relative path, but current obj path=" +
                             utility_->util_wide_to_utf8(dir));
  std::shared_lock<std::shared_mutex> lock(tree_lock_);
  CHashNodePtr d = find_node(dir);
  if (!d)
    throw std::runtime_error("[hdbi,gsn] Parent dir NOT found, current dir path=" +
                             utility_->util_wide_to_utf8(dir));
  if (!d->children || d->children->empty()) return out;
  std::mutex list_mutex;
  auto list = out;
  enum_nodes_and_wait(translate("Searching sub nodes"), false, d, [&](const CHashNodePtr& n) {
    std::wstring path = node_relative_path(n);
    std::lock_guard<std::mutex> guard(list_mutex);
    list->emplace_back(n->is_dir, std::move(path));
    return true;
  });
  return out;
}

// Walks the older tree and touches each counterpart found here; what stays untouched since t0 is
// new. If old is null or another kind of tree, no walk runs and the untouched nodes make up added.
// A file that became a directory, or the reverse, is listed in added, not in changed.
void CHashDBImpl::diff_with_old_hdb(const std::shared_ptr<CHashDB>& old, CHashObjListPtr& changed,
                                    CHashObjListPtr& added, CHashObjListPtr& removed) {
  changed = std::make_shared<CHashObjList>();
  added = std::make_shared<CHashObjList>();
  removed = std::make_shared<CHashObjList>();
  const steady_point t0 = clock_->steady_now();
  auto older = std::dynamic_pointer_cast<CHashDBImpl>(old);
  if (older.get() == this) throw std::runtime_error("[hdbi,dwoh] Can NOT compare a tree with itself!");
  if (older) {
    // The comparison writes this tree's previous hashes and sizes: no checker may read them meanwhile.
    std::unique_lock<std::shared_mutex> lock(tree_lock_);
    std::mutex changed_mutex, added_mutex, removed_mutex;
    auto append = [](std::mutex& m, const CHashObjListPtr& list, bool is_dir, const std::wstring& path) {
      std::lock_guard<std::mutex> guard(m);
      list->emplace_back(is_dir, path);
    };
    older->enum_all_leaves(translate("Traversing old HDB"), true, [&](const CHashNodePtr& o) {
      const std::wstring path = older->node_relative_path(o);
      CHashNodePtr n = find_node(path);
      if (!n) {
        append(removed_mutex, removed, o->is_dir, path);
        return o->is_dir;
      }
      touch(*n);
      if (o->is_dir && n->is_dir) {
        if (!same_node(n, o)) append(changed_mutex, changed, true, path);
        return true;
      }
      if (o->is_dir) {
        append(added_mutex, added, false, path);
        // The old directory's children are not visited and so not listed as removed.
        return false;
      }
      if (n->is_dir) {
        append(added_mutex, added, true, path);
        return true;
      }
      const bool o_unhashed = older->is_unhashed_file(o);
      // A previous hash the older tree carries is handed on; its current hash is used only when
      // there is none, and a file it never hashed leaves none.
      if (const CNodeHash* older_previous = o->rare.previous_hash())
        n->rare.set_previous_hash(*older_previous);
      else if (o_unhashed)
        n->rare.reset_previous_hash();
      else
        n->rare.set_previous_hash(o->file_hash);
      // Not hashed yet, so there is nothing to compare; the older size stands in meanwhile.
      if (is_unhashed_file(n)) {
        n->size = o->size;
        return true;
      }
      if (!same_node(n, o)) append(changed_mutex, changed, false, path);
      return true;
    });
  }
  CHashObjListPtr untouched;
  // The exclusive lock ended with the block above; this call takes tree_lock_ again, which one
  // thread must not do while holding it.
  collect_untouched_nodes(untouched, t0, L"");
  // The shorter list is appended to the longer, so the order of added means nothing. No path comes
  // twice, since the walk touched the nodes it listed.
  if (added->size() < untouched->size()) {
    untouched->insert(untouched->end(), added->begin(), added->end());
    added = untouched;
  } else {
    added->insert(added->end(), untouched->begin(), untouched->end());
  }
}
