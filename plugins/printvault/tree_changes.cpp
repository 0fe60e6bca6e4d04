// Changes of the tree from the engine's records.
#include <mutex>
#include <stdexcept>

#include "hash_db_impl.h"

std::weak_ptr<CHashNode>& CHashDBImpl::insert_obj(std::weak_ptr<CHashNode>& out,
                                                  std::shared_ptr<void>& holder,
                                                  const CFileObjInfoPtr& record) {
  if (!record) throw std::runtime_error(translate("[hdbi,io]Can NOT be empty file obj info here! Obj="));
  const std::wstring& rel = record->get_relative_path();
  const bool dir = record->is_dir();
  std::unique_lock<std::shared_mutex> lock(tree_lock_);
  CHashNodePtr node = find_node(rel);
  if (!node) node = get_or_create_node(rel);
  node->is_dir = dir;
  if (!dir) node->children.reset();
  if (holder) {
    if (!node->attachment)
      node->attachment = holder;
    else
      holder = node->attachment;
    out = node;
    return out;
  }
  node->attachment.reset();
  index_->remove(node);
  ++change_counter_;
  node->file_hash = std::make_shared<std::string>(record->get_file_hash());
  node->attributes = record->get_attributes();
  node->create_time = record->get_create_time();
  node->modify_time = record->get_modify_time();
  node->security_data = record->get_security_data();
  node->symlink_target_utf8 = record->get_symlink_target_utf8();
  if (!dir) {
    node->size = record->get_size();
  } else {
    node->size = 0;
    if (node->children && node->children->empty()) node->children.reset();
  }
  for (CHashNodePtr n = node; n; n = n->parent.lock()) touch(*n);
  index_->add(node);
  out = node;
  return out;
}

void CHashDBImpl::remove_obj(std::shared_ptr<void>& holder, const std::wstring& path) {
  std::wstring rel = make_relative(path);
  if (rel.empty())
    throw std::runtime_error(translate("[hdbi,ro]Can NOT be root dir here! root dir=") + root_dir_utf8_);
  std::unique_lock<std::shared_mutex> lock(tree_lock_);
  ++change_counter_;
  CHashNodePtr node = find_node(rel);
  if (!node) return;
  if (holder && node->attachment) {
    holder = node->attachment;
    return;
  }
  node->attachment.reset();
  remove_from_parent(node, true);
}

bool CHashDBImpl::same_node(const CHashNodePtr& a, const CHashNodePtr& b) {
  if (!a || !b) throw std::runtime_error("[hdbi,itnts]Bad node!");
  if (a->is_dir != b->is_dir || a->size != b->size || a->symlink_target_utf8 != b->symlink_target_utf8 ||
      a->create_time != b->create_time || a->modify_time != b->modify_time ||
      a->attributes != b->attributes || a->security_data != b->security_data || a->name != b->name)
    return false;
  if (a->file_hash && b->file_hash) return utility_->util_iequals(*a->file_hash, *b->file_hash);
  return !a->file_hash && !b->file_hash;
}

bool CHashDBImpl::is_unhashed_file(const CHashNodePtr& node) {
  if (!node) throw std::runtime_error("[hdbi,iun]Bad node!");
  if (node->is_dir) return false;
  if (!node->file_hash) throw std::runtime_error("[hdbi,iun]Bad hash sp!");
  return node->file_hash->empty() && node->size == 0;
}
