// The append-file line reader over arbitrary file contents, checked against
// a model of the documented line rules: the file's bytes come first in the
// input, then a run of reads (numbered, continued, bounded), size queries,
// appends, flushes, copies and closes. Shared by the fuzz target and the
// test that replays its corpus. Runs in a working folder of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "cfg_mange.h"
#include "cfgsvc.h"
#include "fuzz_input.h"

namespace fuzzcheck {

// The file's bytes on disk and the read position as the documented rules
// leave them. The rules apply to the characters that the stream gives; on
// Windows the append-files are text streams (see Chars).
class LineModel {
  public:
    explicit LineModel(std::string bytes) : bytes_(std::move(bytes)) { Translate(); }

    // What the file holds on disk: what the size query counts, what a copy
    // and the file after closing hold.
    const std::string& Bytes() const { return bytes_; }
    bool Open() const { return open_; }
    void Append(const std::string& text) {
        EnsureOpen();
#if defined(_WIN32)
        // A text stream writes every LF as CR LF; a CR stays as it is.
        for (char c : text) {
            if (c == '\n') bytes_.push_back('\r');
            bytes_.push_back(c);
        }
#else
        bytes_ += text;
#endif
        Translate();
    }
    void Close() {
        open_ = false;
    }
    void Rewind() {
        position_ = 0;
    }
    void EnsureOpen() {
        if (!open_) position_ = 0;
        open_ = true;
    }

    // Line number line (negative: the next one) cut to capacity - 1 bytes.
    // The position counts characters of Chars().
    std::string Read(int line, size_t capacity) {
        EnsureOpen();
        const std::string& chars = Chars();
        size_t at = line >= 0 ? Skip(line) : position_;
        std::string out;
        if (capacity > 0) {
            while (at < chars.size()) {
                char c = chars[at++];
                if (c == '\0') break;
                if (c == '\r' || c == '\n') {
                    if (at < chars.size() && chars[at] == Partner(c)) ++at;
                    break;
                }
                if (out.size() + 1 < capacity) out.push_back(c);
            }
        }
        position_ = at;
        return out;
    }

  private:
#if defined(_WIN32)
    // What a text stream reads from bytes_: a CR LF as one LF (any other CR
    // as it is), up to the first Ctrl-Z (0x1A), which ends reading; what
    // lies past it is never read, though the size counts it. Wine's runtime,
    // the one measured, keeps a Ctrl-Z at the end of a file it opens; the
    // Microsoft runtime documents dropping it at an "a+" open, which this
    // model does not express.
    const std::string& Chars() const {
        return chars_;
    }
    void Translate() {
        chars_.clear();
        for (size_t i = 0; i < bytes_.size() && bytes_[i] != '\x1a'; ++i) {
            if (bytes_[i] == '\r' && i + 1 < bytes_.size() && bytes_[i + 1] == '\n') ++i;
            chars_.push_back(bytes_[i]);
        }
    }
    std::string chars_;
#else
    // A binary stream reads the bytes as they are.
    const std::string& Chars() const {
        return bytes_;
    }
    void Translate() {}
#endif

    static char Partner(char c) {
        return c == '\r' ? '\n' : '\r';
    }

    size_t Skip(int count) const {
        const std::string& chars = Chars();
        size_t at = 0;
        while (count > 0 && at < chars.size()) {
            char c = chars[at++];
            if (c == '\0') break;
            if (c != '\r' && c != '\n') continue;
            if (at == chars.size()) break;
            if (chars[at++] != Partner(c)) --at;
            --count;
        }
        return at;
    }

    std::string bytes_;
    bool open_ = false;
    size_t position_ = 0;
};

// Empties folder, which must be the current folder: the library works there.
inline bool EmptyWorkFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (std::filesystem::current_path(error) != folder) return false;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        std::filesystem::remove_all(entry.path(), error);
    return true;
}

inline std::string DiskBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string Shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 32 && c < 127) {
            out.push_back(static_cast<char>(c));
        } else {
            char code[8];
            snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        }
    }
    return out;
}

// The check on one input, from a stopped or running library to a running
// one, in folder, which must be the current folder and is emptied first.
// Returns "" or what went wrong.
inline std::string CheckLineReader(const uint8_t* data, size_t size,
                                   const std::filesystem::path& folder) {
    const char* name = "f.log";
    const std::filesystem::path file = std::filesystem::path("log") / name;
    cfg_deinit();
    if (!EmptyWorkFolder(folder)) return "not in the working folder " + folder.string();

    Input in(data, size);
    LineModel model(in.Text(size));
    std::filesystem::create_directories(file.parent_path());
    {
        std::ofstream out(file, std::ios::binary);
        out.write(model.Bytes().data(), static_cast<std::streamsize>(model.Bytes().size()));
    }
    cfg_init();
    CCfgMange* manager = GetCfgMange();

    for (int step = 0; step < 64 && !in.Empty(); ++step) {
        std::string at = "step " + std::to_string(step) + ": ";
        switch (in.Range(0, 7)) {
            case 0: {  // a whole line, into a buffer of the file's size and one
                int line = in.Range(-3, 24);
                std::string want = model.Read(line, SIZE_MAX);
                size_t capacity = model.Bytes().size() + 1;
                std::unique_ptr<char[]> buffer(new char[capacity]);
                int got = files_read(name, buffer.get(), line);
                if (got != static_cast<int>(want.size()) ||
                    memcmp(buffer.get(), want.data(), want.size()) != 0 ||
                    buffer[want.size()] != '\0')
                    return at + "line " + std::to_string(line) + " read as \"" +
                           Shown(
                               std::string(buffer.get(), got < 0 ? 0 : static_cast<size_t>(got))) +
                           "\" (" + std::to_string(got) + "), want \"" + Shown(want) + "\"";
                break;
            }
            case 1: {  // a line into a buffer of exactly capacity bytes
                int line = in.Range(-3, 24);
                size_t capacity = static_cast<size_t>(in.Range(0, 80));
                std::string want = model.Read(line, capacity);
                std::unique_ptr<char[]> buffer(new char[capacity]);
                int got = manager->ReadTextBounded(name, buffer.get(), capacity, line);
                if (got != static_cast<int>(want.size()) ||
                    (capacity > 0 && (memcmp(buffer.get(), want.data(), want.size()) != 0 ||
                                      buffer[want.size()] != '\0')))
                    return at + "bounded read of line " + std::to_string(line) + " into " +
                           std::to_string(capacity) + " bytes gave " + std::to_string(got) +
                           ", want \"" + Shown(want) + "\"";
                break;
            }
            case 2: {  // the size query opens the file and moves nothing
                model.EnsureOpen();
                int got = files_read(name, nullptr, 0);
                if (got != static_cast<int>(model.Bytes().size()))
                    return at + "size " + std::to_string(got) + ", want " +
                           std::to_string(model.Bytes().size());
                break;
            }
            case 3: {  // an append; the text ends at its first NUL
                std::string text = in.Text(200).c_str();
                int offset = in.Int32();
                int got = files_writes(name, text.c_str(), offset);
                int want = text.empty() ? CFG_EINVAL : 0;
                if (got != want) return at + "files_writes gave " + std::to_string(got);
                if (want == 0) model.Append(text);
                break;
            }
            case 4: {
                int got = files_close(name);
                if (got != (model.Open() ? 0 : CFG_ENOTFOUND))
                    return at + "files_close gave " + std::to_string(got);
                model.Close();
                break;
            }
            case 5: {
                int got = files_save(name, nullptr);
                if (got != (model.Open() ? 0 : CFG_ENOTFOUND))
                    return at + "files_save gave " + std::to_string(got);
                break;
            }
            case 6: {  // a copy holds everything written; reading starts over
                bool open = model.Open();
                int got = files_save(name, "copy.log");
                if (got != (open ? 0 : CFG_ENOTFOUND))
                    return at + "files_save with a copy gave " + std::to_string(got);
                if (!open) break;
                model.Rewind();
                if (DiskBytes(file.parent_path() / "copy.log") != model.Bytes())
                    return at + "the copy differs from the file";
                break;
            }
            default:
                if (save_cfg_file() != 0) return at + "save_cfg_file";
                break;
        }
    }
    // Closing writes out what is buffered: the file holds every append whole.
    files_close(nullptr);
    if (DiskBytes(file) != model.Bytes())
        return "file after closing: \"" + Shown(DiskBytes(file)) + "\", want \"" +
               Shown(model.Bytes()) + "\"";
    return "";
}

}  // namespace fuzzcheck
