#pragma once
// Small path operations of the extended configuration and its engines.
#include <string>

#include "vorn/cfg.h"
#include "vorn/utility.h"

namespace vorn::tunables {

// p := p / name, with one separator unless p is empty, p ends in one or name
// starts with one.
std::wstring& path_join(std::wstring& p, const std::wstring& name);
std::wstring& path_join(std::wstring& p, const std::string& name);
// As path_join; an empty name leaves p unchanged.
std::wstring& path_join_if_not_empty(std::wstring& p, const std::string& name);
std::wstring& append_ori_ext(std::wstring& p);
// The name under which a new HDB from host B waits to be loaded.
std::wstring& append_candidate_ext(std::wstring& p);

// The object at relative (checked, in this platform's form) under base, when
// the result lies under base both as written and with the links of its parent
// directories resolved; otherwise empty.
std::wstring join_under(CUtility& utility, CCfg& cfg, const std::wstring& base, const std::wstring& relative);

}  // namespace vorn::tunables
