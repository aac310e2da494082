// Tests that each work in a fresh folder under the system's temporary
// folder, removed afterwards.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "test_files.h"

class TempFolderTest : public testing::Test {
  protected:
    explicit TempFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        dir_ = MakeTempFolder(prefix_).string();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string At(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;

  private:
    std::string prefix_;
};

// The names of the entries of folder.
inline std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}
