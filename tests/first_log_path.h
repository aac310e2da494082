// The default log folder is formed once per process, at the first call of
// get_log_path. A test program that looks at it makes that first call
// through this environment, before any test, in a folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "cfgsvc.h"
#include "test_files.h"

struct FirstLogPathCall {
    std::filesystem::path folder;  // working folder of the first call
    std::string expected;          // "<that folder>\log"
    std::string returned;          // what the first call returned
    bool createdOnDisk = false;
};

// With a sys.cfg text, the call is made between a cfg_init that reads it
// and a cfg_deinit; without, before any cfg_init.
class FirstLogPathEnvironment : public ::testing::Environment {
  public:
    FirstLogPathEnvironment(FirstLogPathCall& first, std::string prefix, std::string sysCfg = {})
        : first_(first), prefix_(std::move(prefix)), sysCfg_(std::move(sysCfg)) {}
    void SetUp() override {
        if (!first_.expected.empty()) return;  // made once, even when the tests repeat
        namespace fs = std::filesystem;
        fs::path previous = fs::current_path();
        first_.folder = MakeTempFolder(prefix_);
        ASSERT_FALSE(first_.folder.empty());
        fs::current_path(first_.folder);
        first_.expected = fs::current_path().string() + "\\log";
        if (!sysCfg_.empty()) {
            WriteAll("data/sys.cfg", sysCfg_);
            cfg_init();
        }
        first_.returned = get_log_path();
        first_.createdOnDisk = fs::is_directory("log");
        if (!sysCfg_.empty()) cfg_deinit();
        fs::current_path(previous);
    }
    void TearDown() override {
        if (!first_.folder.empty()) std::filesystem::remove_all(first_.folder);
    }

  private:
    FirstLogPathCall& first_;
    std::string prefix_;
    std::string sysCfg_;
};
