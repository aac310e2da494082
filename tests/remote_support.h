// Shared by the remote command tests: a fresh working folder for the test
// program, request builders, and the reading back of files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "basalt.h"
#include "cfgsvc.h"
#include "telvo_client.h"
#include "work_folder.h"

namespace remote {

// Starts a test from empty stores and no log files: everything in the
// working folder is removed while the library is stopped.
inline void ClearWorkDir() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(".", ignored))
        std::filesystem::remove_all(entry.path(), ignored);
}

// A request of parameters, and one of texts.
inline telvo::Request P(std::initializer_list<std::string> params) {
    return {params, {}};
}
inline telvo::Request S(std::initializer_list<std::string> texts) {
    return {{}, texts};
}

// The default log folder, as the library forms it.
inline std::string DefaultLogFolder() {
    return std::string(get_cur_path()) + "\\log";
}

// The packed list of open append-files, read through the export with room
// to spare; the terminating NUL bytes are kept.
inline std::string OpenFiles() {
    int size = files_get_list(nullptr);
    if (size <= 0) return {};
    std::string list(static_cast<size_t>(size) + 64, '\0');
    files_get_list(list.data());
    list.resize(static_cast<size_t>(size));
    return list;
}

}  // namespace remote
