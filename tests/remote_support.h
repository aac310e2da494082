// Shared by the remote command tests: a fresh working folder for the test
// program, request builders, and the reading back of files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "basalt.h"
#include "cfgsvc.h"
#include "telvo_client.h"

namespace remote {

// cfg_init works in the working folder: every test program runs in a new
// one, below which it may nest folders (parts of at most 255 characters).
class FreshWorkDir : public testing::Environment {
  public:
    explicit FreshWorkDir(std::string tag, std::initializer_list<std::string> nested = {})
        : tag_(std::move(tag)), nested_(nested) {}

    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (tag_ + ".XXXXXX")).string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        std::filesystem::path work = root_;
        for (const std::string& part : nested_) work /= part;
        std::filesystem::create_directories(work);
        ASSERT_EQ(chdir(work.c_str()), 0);
    }
    void TearDown() override {
        cfg_deinit();
        std::error_code ignored;
        std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
        std::filesystem::remove_all(root_, ignored);
    }

  private:
    std::string tag_;
    std::vector<std::string> nested_;
    std::filesystem::path root_;
};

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

inline std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
