#pragma once
// Storage of the service records, shared by the manager and the service side.
#include <filesystem>
#include <functional>

#include "winsys/service_manager.h"

namespace winsys::records {

// False (last error ERROR_INVALID_NAME) for names that cannot be a record.
bool valid_name(const std::wstring& name);
std::filesystem::path dir();
std::filesystem::path file_of(const std::wstring& name);

// Runs fn while holding the records lock (across processes); false with the
// last error set when the lock cannot be had.
bool locked(const std::function<bool()>& fn);
// Reads a record; false when it is missing (ERROR_SERVICE_DOES_NOT_EXIST) or bad.
bool load(const std::wstring& name, ServiceRecord& out);
// Writes a record atomically; false with the last error set.
bool store(const ServiceRecord& record);
// Marks a record whose process has ended as stopped (stores the change).
void refresh(ServiceRecord& record);

std::uint64_t process_start_ticks(std::uint32_t pid);

}  // namespace winsys::records
