// The append-file service: named text files in the log folder, kept open
// in the manager's table between calls. Every stream is used only under the
// manager lock, hence the unlocked stdio calls.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "cfg_mange.h"
#include "trace.h"

namespace {

constexpr size_t kMaxName = 127;
constexpr uint32_t kIdleMs = 120000;
// A larger buffer than stdio's default: appends reach the disk in fewer writes.
constexpr size_t kStreamBuffer = 64 * 1024;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A name names a file inside the log folder: 1 to 127 characters, not
// absolute, no ".." part. Remote callers choose names, so a name must not
// reach a file outside the folder.
bool ValidName(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    std::string_view text(name);
    if (text.size() > kMaxName || IsSeparator(text[0])) return false;
    if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':')
        return false;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !IsSeparator(text[i])) continue;
        if (text.substr(start, i - start) == "..") return false;
        start = i + 1;
    }
    return true;
}

// "<log folder>\<name>" into path (kPathSize bytes); false when it does not fit.
bool FullPath(const char* name, char* path) {
    int n = snprintf(path, kPathSize, "%s\\%s", get_log_path(), name);
    return n >= 0 && static_cast<size_t>(n) < kPathSize;
}

void MakeFolderOf(const char* path) {
    char folder[kPathSize];
    if (token_full_path(path, folder, 0) == 0 && folder[0] != '\0') create_path(folder);
}

FILE* OpenStream(const char* path) {
    char native[kPathSize];
    native_path(path, native, sizeof native);
    FILE* stream = fopen(native, "a+e");
    if (stream != nullptr) setvbuf(stream, nullptr, _IOFBF, kStreamBuffer);
    return stream;
}

bool IsLineEnd(int c) { return c == '\r' || c == '\n'; }

// After a line end c: consumes its partner (LF after CR, CR after LF), or
// leaves the next byte to be read again.
void ConsumePartner(int c, FILE* stream) {
    int next = getc_unlocked(stream);
    if (next == EOF) return;
    if (next != (c == '\r' ? '\n' : '\r')) ungetc(next, stream);
}

}  // namespace

FILE* CCfgMange::OpenFile(const char* name) {
    TRACE_DETAIL("OpenFile: %s", name);
    char path[kPathSize];
    if (!FullPath(name, path)) return nullptr;
    MakeFolderOf(path);
    return OpenStream(path);
}

FileSlot* CCfgMange::GetFileSlot(const char* name) {
    auto it = fileMap.find(std::string_view(name));
    if (it != fileMap.end()) return it->second.get();
    FILE* stream = OpenFile(name);
    if (stream == nullptr) return nullptr;
    auto slot = std::make_unique<FileSlot>();
    slot->stream = stream;
    slot->lastTick = sys_GetTickCount();
    return fileMap.emplace(name, std::move(slot)).first->second.get();
}

int CCfgMange::WriteText(const char* name, const char* text, int /*offset*/) {
    // The stream appends, so the text lands at the end whatever the offset.
    if (!ValidName(name) || text == nullptr || *text == '\0') return CFG_EINVAL;
    LockGuard hold(lock);
    FileSlot* slot = GetFileSlot(name);
    if (slot == nullptr) return CFG_EOPEN;
    // Reading and writing share the stream: a switch needs a seek between.
    if (slot->reading) {
        fseek(slot->stream, 0, SEEK_END);
        slot->reading = false;
    }
    slot->dirty = 1;
    fwrite_unlocked(text, 1, strlen(text), slot->stream);
    return 0;
}

void CCfgMange::SkipLines(int count, FILE* stream) {
    fseek(stream, 0, SEEK_SET);
    while (count > 0) {
        int c = getc_unlocked(stream);
        if (c == EOF || c == '\0') return;
        if (!IsLineEnd(c)) continue;
        int next = getc_unlocked(stream);
        if (next == EOF) return;
        if (next != (c == '\r' ? '\n' : '\r')) ungetc(next, stream);
        --count;
    }
}

int CCfgMange::ReadLineBounded(char* buffer, size_t capacity, FILE* stream) {
    if (capacity == 0) return 0;
    size_t n = 0;
    for (;;) {
        int c = getc_unlocked(stream);
        if (c == EOF || c == '\0') break;
        if (IsLineEnd(c)) {
            ConsumePartner(c, stream);
            break;
        }
        // A line longer than the buffer is cut; the rest of it is passed
        // over so that the next read starts at the next line.
        if (n + 1 < capacity) buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = '\0';
    return static_cast<int>(n);
}

int CCfgMange::ReadLine(char* buffer, FILE* stream) {
    return ReadLineBounded(buffer, SIZE_MAX, stream);
}

int CCfgMange::ReadText(const char* name, char* buffer, int line) {
    return ReadTextBounded(name, buffer, SIZE_MAX, line);
}

int CCfgMange::ReadTextBounded(const char* name, char* buffer, size_t capacity, int line) {
    if (!ValidName(name)) return CFG_EINVAL;
    LockGuard hold(lock);
    FileSlot* slot = GetFileSlot(name);
    if (slot == nullptr) return CFG_EOPEN;
    FILE* stream = slot->stream;
    slot->reading = true;
    if (buffer == nullptr) {
        // The size includes what is still buffered; the read position is
        // kept in the slot, so moving to the end disturbs nothing.
        fseek(stream, 0, SEEK_END);
        long size = ftell(stream);
        return size < 0 ? 0 : static_cast<int>(size);
    }
    if (line >= 0)
        SkipLines(line, stream);
    else
        fseek(stream, slot->readPos, SEEK_SET);
    int count = ReadLineBounded(buffer, capacity, stream);
    slot->readPos = ftell(stream);
    return count;
}

int CCfgMange::CloseFile(const char* name) {
    if (name == nullptr) {
        CloseAllFiles();
        return 0;
    }
    if (!ValidName(name)) return CFG_EINVAL;
    LockGuard hold(lock);
    auto it = fileMap.find(std::string_view(name));
    if (it == fileMap.end()) return CFG_ENOTFOUND;
    fclose(it->second->stream);
    fileMap.erase(it);
    return 0;
}

void CCfgMange::CloseAllFiles() {
    LockGuard hold(lock);
    for (auto& [name, slot] : fileMap) fclose(slot->stream);
    fileMap.clear();
}

int CCfgMange::Flush(const char* name, const char* newName) {
    if (name == nullptr || *name == '\0') return CFG_EINVAL;
    if (newName != nullptr && !ValidName(newName)) return CFG_EINVAL;
    LockGuard hold(lock);
    auto it = fileMap.find(std::string_view(name));
    if (it == fileMap.end()) return CFG_ENOTFOUND;
    FileSlot* slot = it->second.get();
    if (slot->dirty) {
        fflush(slot->stream);
        slot->dirty = 0;
    }
    if (newName == nullptr) return 0;

    fclose(slot->stream);
    slot->stream = nullptr;
    char path[kPathSize];
    char copy[kPathSize];
    if (FullPath(name, path) && FullPath(newName, copy)) {
        MakeFolderOf(copy);
        (void)copy_file(path, copy, 0);
        // The file keeps its name and stays open for appending.
        slot->stream = OpenStream(path);
    }
    slot->readPos = 0;
    slot->reading = false;
    if (slot->stream == nullptr) {
        TRACE_FAILURE(2, "CCfgMange::Flush", 806, "copy file after open fail. %s", name);
        fileMap.erase(it);
    }
    return 0;
}

int CCfgMange::ListFiles(char* buffer, size_t capacity) {
    LockGuard hold(lock);
    size_t total = 0;
    for (const auto& entry : fileMap) {
        const std::string& name = entry.first;
        if (buffer != nullptr && total < capacity)
            memcpy(buffer + total, name.c_str(), std::min(name.size() + 1, capacity - total));
        total += name.size() + 1;
    }
    return total > 0 ? static_cast<int>(total + 1) : 0;
}

void CCfgMange::TidyFiles(uint32_t now) {
    for (auto it = fileMap.begin(); it != fileMap.end();) {
        FileSlot* slot = it->second.get();
        if (slot->dirty) {
            slot->lastTick = now;
            fflush(slot->stream);
            slot->dirty = 0;
            ++it;
        } else if (static_cast<uint32_t>(now - slot->lastTick) > kIdleMs) {
            // Unsigned difference: correct across the wrap of the tick count.
            fclose(slot->stream);
            it = fileMap.erase(it);
        } else {
            ++it;
        }
    }
}
