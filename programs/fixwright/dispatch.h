#pragma once
// Picks the one command of a run by the order of precedence of its options.
#include <boost/program_options/variables_map.hpp>

#include "frame.h"
#include "options.h"

class CUtility;
class CWinchore;
class CCrypto;

namespace vorn::fixwright {

class CFixwrightDispatch {
 public:
  CFixwrightDispatch(const CGlobalClsPtr& registry, const FixwrightOptions& options,
                     const boost::program_options::variables_map& vm, const CPrintLine& print_line,
                     const CRunCondition& condition);
  void dispatch();

 private:
  // Notices of the address and port reads: printed, not logged.
  std::string master_address(const char* option) const;
  std::uint16_t master_port(const char* option) const;
  void net_test();

  CGlobalClsPtr registry_;
  const FixwrightOptions& options_;
  OptionValues values_;
  const CPrintLine& print_line_;
  const CRunCondition& condition_;
  std::shared_ptr<CUtility> utility_;
  std::shared_ptr<CWinchore> winchore_;
  std::shared_ptr<CCrypto> crypto_;
};

}  // namespace vorn::fixwright
