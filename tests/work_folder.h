// Runs the whole test program in one fresh working folder (below which it
// may nest folders), so that the library's data and default log folders,
// formed from the working folder, are fresh as well.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cfgsvc.h"
#include "test_files.h"

class WorkFolder : public ::testing::Environment {
  public:
    explicit WorkFolder(std::string prefix, std::initializer_list<std::string> nested = {})
        : prefix_(std::move(prefix)), nested_(nested) {}
    ~WorkFolder() override {
        if (root_.empty()) return;
        std::error_code ignored;
        std::filesystem::current_path(root_.parent_path(), ignored);
        std::filesystem::remove_all(root_, ignored);
    }
    // Once per process, also when the tests are repeated: the default log
    // folder is formed once per process.
    void SetUp() override {
        if (!root_.empty()) return;
        root_ = MakeTempFolder(prefix_);
        ASSERT_FALSE(root_.empty());
        std::filesystem::path work = root_;
        for (const std::string& part : nested_) work /= part;
        std::filesystem::create_directories(work);
        std::filesystem::current_path(work);
    }
    // Nothing of the library outlives the program's tests.
    void TearDown() override { cfg_deinit(); }

  private:
    std::string prefix_;
    std::vector<std::string> nested_;
    std::filesystem::path root_;
};
