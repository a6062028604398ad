/*
 * Opens shared objects on first request and remembers each outcome, failures included, so a module
 * that failed once is not tried again in this process. ModuleEntry holds gMutex through both the
 * lookup and the load, and turns to Open only on a miss. Open tries the installed folder first,
 * then the build tree's.
 */
#include "modules.h"

#include <climits>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace corvane {

namespace {

std::mutex gMutex;

struct TOpened {
    void* Entry = nullptr;
    std::string Error;
};
std::map<std::string, TOpened> gOpened; // by file and symbol

// The folder above the program's own (its bin's), with the slash.
std::string ProgramPrefix() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return {};
    std::string path(self, std::size_t(n));
    // For /opt/x/bin/app the erase leaves /opt/x/bin and the result is /opt/x/. For /app the
    // result is empty, which makes Open skip the installed folder.
    path.erase(path.rfind('/'));
    return path.substr(0, path.rfind('/') + 1);
}

TOpened Open(const char* File, const char* Symbol) {
    std::vector<std::string> paths;
    if (const std::string prefix = ProgramPrefix(); !prefix.empty())
        paths.push_back(prefix + CORVANE_MODULE_INSTALL_DIR "/" + File);
    // A weak symbol that nothing defines has a null address, so it is tested before the call.
    if (corvane_build_module_dir)
        paths.push_back(std::string(corvane_build_module_dir()) + "/" + File);
    std::string error;
    for (const std::string& path : paths) {
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        const char* why = handle ? nullptr : ::dlerror();
        if (handle) {
            if (void* entry = ::dlsym(handle, Symbol))
                return {entry, {}};
            why = ::dlerror();
        }
        // The reason of a file that is there says more than a missing one's.
        if (error.empty() || ::access(path.c_str(), F_OK) == 0)
            error = why ? why : path + ": cannot be opened";
    }
    return {nullptr, error.empty() ? std::string("the program's own file cannot be found") : error};
}

} // namespace

void* ModuleEntry(const char* File, const char* Symbol, std::string& Error) {
    const std::lock_guard lock(gMutex);
    // The newline keeps the pairs a, bc and ab, c apart.
    const std::string key = std::string(File) + '\n' + Symbol;
    auto it = gOpened.find(key);
    if (it == gOpened.end())
        it = gOpened.emplace(key, Open(File, Symbol)).first;
    Error = it->second.Error;
    return it->second.Entry;
}

} // namespace corvane
