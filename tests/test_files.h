// Whole-file reads and writes and fresh folders for the tests.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

// The file's bytes; empty when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file with bytes, creating its missing folders.
inline void WriteAll(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ignored;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A new empty folder "<prefix>_<unique>" under the system's temporary folder;
// empty when none could be made.
inline std::filesystem::path MakeTempFolder(const std::string& prefix) {
    static std::atomic<unsigned> made{0};
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() /
            (prefix + "_" + std::to_string(random()) + "_" + std::to_string(made++));
        std::error_code error;
        if (std::filesystem::create_directory(path, error)) return path;
    }
    return {};
}

// The bytes that appending text puts in an append-file: its streams are text
// streams, which on Windows write each "\n" as "\r\n" (a "\r" before it
// stays) and read it back as "\n"; elsewhere the bytes are the text.
inline std::string OnDiskText(std::string_view text) {
#if defined(_WIN32)
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return std::string(text);
#endif
}
