#pragma once
// The parts of the program that start-up does not need and that bring large libraries with
// them (TLS with OpenSSL, ...) are modules: shared objects in lib/corvane beside the
// program's bin folder, opened at their first use.

#include <string>

namespace corvane {

// The entry point Symbol of the module File ("tls.so"), opened the first time it is asked
// for and kept for the rest of the run; nullptr, with the loader's one-line reason in Error,
// when it cannot be had. Safe from any thread.
void* ModuleEntry(const char* File, const char* Symbol, std::string& Error);

} // namespace corvane

// A build tree's module folder, for the tests and benchmarks there that do not sit beside
// its bin folder (the corvane_build_modules library); the installed programs have none.
extern "C" const char* corvane_build_module_dir() __attribute__((weak));
