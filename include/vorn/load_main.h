#pragma once
#include <chrono>
#include <string>
#include <vector>

#include "vorn/global_cls.h"

// Appends the file name of main to a directory (one separator at most).
void main_module_path(std::wstring& path);

// An upgrade killed midway leaves its journal beside the upgrade program
// (update/ under the program directory), one killed before its journal the
// update plug-in's mark of the set it handed over (update/upgrade.handover):
// the upgrade program is run on it, within limit, to finish the set or roll
// it back. The line said (also to standard error), empty when there was
// neither.
std::string resume_interrupted_upgrade(const std::wstring& program_dir,
                                       std::chrono::seconds limit = std::chrono::seconds(600));

// Resumes an upgrade killed midway, then loads main from beside the program and runs its init; returns when
// the product has exited. Failures are thrown to the caller.
void load_main(const std::wstring& program_path, CGlobalClsPtr* registry);

// Loads main from beside the program and has it read the configuration as a start reads it, starting
// nothing (no upgrade is resumed either): read gets the files read, faults one line per fault.
void check_main_configuration(const std::wstring& program_path, std::vector<std::string>& read,
                              std::vector<std::string>& faults);
