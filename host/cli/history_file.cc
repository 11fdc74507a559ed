#include "cli/history_file.h"

#include <cstdlib>
#include <sys/stat.h>

std::string history_file_path() {
    char const *const state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/vfs-host/history";
    char const *const home = std::getenv("HOME");
    if (home && home[0] != '\0')
        return std::string(home) + "/.local/state/vfs-host/history";
    return "";
}

void make_history_folders(std::string const &path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0700);
}
