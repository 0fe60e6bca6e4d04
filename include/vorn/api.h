#pragma once
// Symbols that cross module boundaries: interface classes (their type info
// must be one across main and the plug-ins) and the exported entry points.
#define VORN_API __attribute__((visibility("default")))
#define VORN_EXPORT extern "C" __attribute__((visibility("default")))
