#pragma once
// The fatal-error trace: the last-resort error report of a program. A caller
// names the place of a failure with a numeric place code; the report is a
// fixed text block (time, place, the thread's last error and its system
// text, a free text) sent to one destination. It never throws and leaves
// the caller's last-error word as it was. Nothing else of the product is
// used: only the operating system (here its stand-ins).
#include <cstdint>

constexpr std::uint32_t TRACE_TO_DEBUGGER = 0;
constexpr std::uint32_t TRACE_TO_FILE = 2;
constexpr std::uint32_t TRACE_TO_CONSOLE = 4;
constexpr std::uint32_t TRACE_TO_MESSAGE_BOX = 5;

// For TRACE_TO_FILE text_or_path is the trace file (UTF-16LE, appended) and
// append the free text; for every other mode text_or_path is the free text.
// 1 when the block reached its destination (or the mode is unknown), else 0.
int report_error(std::uint32_t place, std::uint32_t mode, const wchar_t* text_or_path,
                 const wchar_t* append = nullptr);

// Hands out a page-allocated buffer of 16,384 UTF-16 units with the system
// text of the code (possibly empty); report_error releases it. 1 when the
// buffer could be had.
int get_system_tips(std::uint32_t code, char16_t** text);

// Appends byte_count bytes of text to the file (0: up to the terminator).
// Appends of the process are serialised. 1 when the bytes were written.
int append_trace_file(const wchar_t* path, const char16_t* text, std::uint32_t byte_count);
