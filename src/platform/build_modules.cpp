/*
 * Gives callers the string CORVANE_MODULE_DIR stood for at compile time.
 */
#include "modules.h"

const char* corvane_build_module_dir() {
    return CORVANE_MODULE_DIR;
}
