// Runs the whole test program in one fresh working folder, so that the
// default log folder, formed once per process from it, is fresh as well.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

class WorkFolder : public ::testing::Environment {
  public:
    explicit WorkFolder(std::string prefix) : prefix_(std::move(prefix)) {}
    ~WorkFolder() override {
        if (root_.empty() || chdir("/") != 0) return;
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Once per process, also when the tests are repeated.
    void SetUp() override {
        if (!root_.empty()) return;
        std::string pattern = "/tmp/" + prefix_ + "_XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ASSERT_EQ(chdir(pattern.c_str()), 0);
    }

  private:
    std::string prefix_;
    std::filesystem::path root_;
};
