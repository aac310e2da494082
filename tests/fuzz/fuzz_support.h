// What the fuzz targets share: a scratch folder of their own, and the
// report of a failed check.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fuzzsupport {

// A fresh folder for the run, on /dev/shm where there is one (saves flush
// to disk, and a memory file system makes that cheap), removed at exit.
inline const std::filesystem::path& ScratchFolder() {
    // Never destroyed: the handler at exit still needs it.
    static const std::filesystem::path* folder = [] {
        const char* chosen = getenv("CFGSVC_FUZZ_DIR");
        std::filesystem::path base = chosen != nullptr ? chosen : "/dev/shm";
        std::error_code error;
        if (chosen == nullptr && access(base.c_str(), W_OK) != 0)
            base = std::filesystem::temp_directory_path(error);
        std::string pattern = (base / "cfgsvc_fuzz.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        atexit([] {
            std::error_code ignored;
            std::filesystem::current_path("/", ignored);
            std::filesystem::remove_all(ScratchFolder(), ignored);
        });
        return new std::filesystem::path(pattern);
    }();
    return *folder;
}

// Prepares the run of a target whose library works in the current folder
// (and whose checks empty it): the fuzzer's own paths in the arguments are
// made absolute, and crash files go to the folder the run started in, unless
// the arguments say otherwise. The program itself (argv[0]) stays as it is:
// merges run it again from the folder they started in, so the move to the
// scratch folder waits for the first input (EnterScratchFolder).
inline void AbsoluteArguments(int* argc, char*** argv) {
    static std::vector<char*>& args = *new std::vector<char*>;  // lives to the end
    std::error_code error;
    const std::string started = std::filesystem::current_path(error).string() + "/";
    const char* const pathFlags[] = {
        "-artifact_prefix=",    "-exact_artifact_path=", "-dict=",
        "-merge_control_file=", "-features_dir=",        "-seed_inputs="};
    bool artifacts = false;
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        if (i > 0 && !arg.empty() && arg[0] != '-') {
            arg = std::filesystem::absolute(arg, error).string();
        } else {
            for (const char* flag : pathFlags) {
                size_t n = strlen(flag);
                if (arg.compare(0, n, flag) != 0 || arg.size() == n) continue;
                std::string value = arg.substr(n);
                if (value[0] != '/') arg = flag + started + value;
                artifacts = artifacts || strcmp(flag, "-artifact_prefix=") == 0 ||
                            strcmp(flag, "-exact_artifact_path=") == 0;
            }
        }
        args.push_back(strdup(arg.c_str()));
    }
    if (!artifacts) args.push_back(strdup(("-artifact_prefix=" + started).c_str()));
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

// Moves into the scratch folder, once.
inline void EnterScratchFolder() {
    static const bool entered = [] {
        if (chdir(ScratchFolder().c_str()) != 0) {
            perror("chdir");
            abort();
        }
        return true;
    }();
    (void)entered;
}

// A failed check is a crash to the fuzzer.
inline void Check(const std::string& error) {
    if (error.empty()) return;
    fprintf(stderr, "check failed: %s\n", error.c_str());
    abort();
}

}  // namespace fuzzsupport
