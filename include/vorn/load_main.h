#pragma once
#include <string>

#include "vorn/global_cls.h"

// Appends the file name of main to a directory (one separator at most).
void main_module_path(std::wstring& path);

// Loads main from beside the program and runs its init; returns when the
// product has exited. Failures are thrown to the caller.
void load_main(const std::wstring& program_path, CGlobalClsPtr* registry);
