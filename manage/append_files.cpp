// The append-file service: named text files in the log folder, kept open
// in the manager's table between calls. Every stream is used only under the
// manager lock, hence the unlocked stdio calls.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "cfg_mange.h"
#include "remote_service.h"
#include "trace.h"

namespace {

constexpr size_t kMaxName = CConfig::kMaxName;
constexpr uint32_t kIdleMs = 120000;
// A larger buffer than stdio's default: appends reach the disk in fewer writes.
constexpr size_t kStreamBuffer = 64 * 1024;

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A name names a file inside the log folder: 1 to kMaxName characters, not
// absolute, no ".." part. Remote callers choose names, so a name must not
// reach a file outside the folder.
bool ValidName(const char* name) {
    if (name == nullptr) return false;
    size_t n = strnlen(name, kMaxName + 1);
    if (n == 0 || n > kMaxName || IsSeparator(name[0])) return false;
    if (n >= 2 && IsLetter(name[0]) && name[1] == ':') return false;
    size_t start = 0;  // of the current part
    for (size_t i = 0; i <= n; ++i) {
        if (i < n && !IsSeparator(name[i])) continue;
        if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
        start = i + 1;
    }
    return true;
}

// The log folder, made when missing; empty when it and name would not fit
// in a path of kPathSize bytes together.
std::string LogFolderFor(const char* name) {
    // A copy: set_log_path may rewrite the stored one meanwhile.
    std::string folder = CopyLogPath();
    if (folder.size() + 1 + strlen(name) >= kPathSize) return {};
    (void)create_path(folder.c_str());  // a folder that cannot be made shows in the open
    return folder;
}

// The stream buffers in the slot's own buffer: with a null buffer, glibc's
// setvbuf keeps the size it chose. The buffer outlives the stream, which
// the slot's owner closes before it frees the slot.
void GiveBuffer(FileSlot* slot) {
    if (!slot->buffer) slot->buffer = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
    setvbuf(slot->stream, slot->buffer.get(), _IOFBF, kStreamBuffer);
}

bool IsLineEnd(int c) {
    return c == '\r' || c == '\n';
}

// Reads a stream and counts the characters taken from it, as the stream
// gives them, so that a read position can be kept without ftell.
class CountingReader {
  public:
    explicit CountingReader(FILE* stream) : stream_(stream) {}
    int Get() {
        int c = stream_getc(stream_);
        if (c != EOF) ++taken_;
        return c;
    }
    void Unget(int c) {
        ungetc(c, stream_);
        --taken_;
    }
    // After a line end c: consumes its partner (LF after CR, CR after LF),
    // or leaves the next byte to be read again.
    void ConsumePartner(int c) {
        int next = Get();
        if (next == EOF) return;
        if (next != (c == '\r' ? '\n' : '\r')) Unget(next);
    }
    long Taken() const { return taken_; }

  private:
    FILE* stream_;
    long taken_ = 0;
};

// Writes out what writes left in the slot's stream buffer. A stream that
// has read since its last write holds none, as the move before the read
// wrote it out; and flushing a stream that reads drops, in Windows' C
// runtime, what it read ahead, and with it the read position.
void FlushWritten(FileSlot* slot) {
    // A failed flush is not detected, as documented: the stream keeps or
    // drops the text as its runtime does.
    if (!slot->reading) (void)stream_flush(slot->stream);
    slot->dirty = false;
}

// Counts the entries that ever left an append-file table. Changed and read
// only under the manager lock; atomic so that managers with locks of their
// own may share it.
std::atomic<uint64_t> g_removals{0};

void NoteRemoval() {
    g_removals.fetch_add(1, std::memory_order_relaxed);
}

// The file that this thread wrote last. A run of writes to one file, the
// common case, then costs one comparison of names: no name test and no
// table lookup. Its slot is trusted only while no entry has left any table
// since, so it never points to a freed slot.
struct LastWritten {
    const CCfgMange* owner = nullptr;
    uint64_t removals = 0;
    FileSlot* slot = nullptr;
    char name[kMaxName + 1] = {};  // passed the name test; empty at first
};
thread_local LastWritten t_lastWritten;

bool IsLastWritten(const char* name) {
    return t_lastWritten.name[0] != '\0' && strcmp(name, t_lastWritten.name) == 0;
}

}  // namespace

// name passed the name test.
FileSlot* CCfgMange::SlotToWrite(const char* name, bool lastWritten) {
    LastWritten& last = t_lastWritten;
    uint64_t removals = g_removals.load(std::memory_order_relaxed);
    if (lastWritten && last.owner == this && last.removals == removals) return last.slot;
    FileSlot* slot = GetFileSlot(name);
    if (slot == nullptr) return nullptr;
    memcpy(last.name, name, strlen(name) + 1);  // passed the test: at most kMaxName characters
    last.owner = this;
    last.removals = removals;
    last.slot = slot;
    return slot;
}

FILE* CCfgMange::OpenFile(const char* name) {
    TRACE_DETAIL("OpenFile: %s", name);
    std::string folder = LogFolderFor(name);
    // Remote callers choose names: no link below the log folder is
    // followed, and only a regular file is taken.
    return folder.empty() ? nullptr : open_append_below(folder.c_str(), name);
}

FileSlot* CCfgMange::GetFileSlot(const char* name) {
    auto it = fileMap_.find(std::string_view(name));
    if (it != fileMap_.end()) return it->second.get();
    FILE* stream = OpenFile(name);
    if (stream == nullptr) return nullptr;
    auto slot = std::make_unique<FileSlot>();
    slot->stream = stream;
    GiveBuffer(slot.get());
    slot->lastTick = sys_GetTickCount();
    return fileMap_.emplace(name, std::move(slot)).first->second.get();
}

int CCfgMange::WriteText(const char* name, const char* text, int /*offset*/) {
    if (name == nullptr || text == nullptr || *text == '\0') return CFG_EINVAL;
    bool lastWritten = IsLastWritten(name);
    if (!lastWritten && !ValidName(name)) return CFG_EINVAL;
    LockGuard hold(lock_);
    FileSlot* slot = SlotToWrite(name, lastWritten);
    if (slot == nullptr) return CFG_EOPEN;
    // Reading and writing share the stream: a switch needs a seek between.
    if (slot->reading) {
        fseek(slot->stream, 0, SEEK_END);
        slot->reading = false;
    }
    slot->dirty = true;
    // The stream appends, so the text lands at the end whatever the offset.
    // A failed write is not detected, as documented: WriteText gives 0.
    (void)stream_write(text, strlen(text), slot->stream);
    return 0;
}

long CCfgMange::SkipLines(int count, FILE* stream) {
    fseek(stream, 0, SEEK_SET);
    CountingReader in(stream);
    while (count > 0) {
        int c = in.Get();
        if (c == EOF || c == '\0') break;
        if (!IsLineEnd(c)) continue;
        in.ConsumePartner(c);
        --count;
    }
    return in.Taken();
}

int CCfgMange::ReadLineBounded(char* buffer, size_t capacity, FILE* stream, long* taken) {
    if (capacity == 0) return 0;
    CountingReader in(stream);
    size_t n = 0;
    for (;;) {
        int c = in.Get();
        if (c == EOF || c == '\0') break;
        if (IsLineEnd(c)) {
            in.ConsumePartner(c);
            break;
        }
        // A line longer than the buffer is cut; the rest of it is passed
        // over so that the next read starts at the next line.
        if (n + 1 < capacity) buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = '\0';
    if (taken != nullptr) *taken += in.Taken();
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
    LockGuard hold(lock_);
    FileSlot* slot = GetFileSlot(name);
    if (slot == nullptr) return CFG_EOPEN;
    FILE* stream = slot->stream;
    if (buffer == nullptr) {
        // The size includes what is still buffered. The read position is
        // kept in the slot and restored by the next line read.
        fseek(stream, 0, SEEK_END);
        slot->reading = false;
        long size = ftell(stream);
        return size < 0 ? 0 : static_cast<int>(size);
    }
    if (line >= 0)
        slot->readPos = SkipLines(line, stream);
    else if (!slot->reading)
        stream_seek_character(stream, slot->readPos);
    else
        // Still where the last line read left it. What another writer added
        // after a read met the end is read too.
        clearerr(stream);
    slot->reading = true;
    return ReadLineBounded(buffer, capacity, stream, &slot->readPos);
}

int CCfgMange::CloseFile(const char* name) {
    if (name == nullptr) {
        CloseAllFiles();
        return 0;
    }
    if (!ValidName(name)) return CFG_EINVAL;
    LockGuard hold(lock_);
    auto it = fileMap_.find(std::string_view(name));
    if (it == fileMap_.end()) return CFG_ENOTFOUND;
    fclose(it->second->stream);
    fileMap_.erase(it);
    NoteRemoval();
    return 0;
}

void CCfgMange::CloseAllFiles() {
    LockGuard hold(lock_);
    CloseAllFilesHeld();
}

void CCfgMange::CloseAllFilesHeld() {
    for (auto& [name, slot] : fileMap_) fclose(slot->stream);
    fileMap_.clear();
    NoteRemoval();
}

int CCfgMange::Flush(const char* name, const char* newName) {
    if (name == nullptr || *name == '\0') return CFG_EINVAL;
    if (newName != nullptr && !ValidName(newName)) return CFG_EINVAL;
    LockGuard hold(lock_);
    auto it = fileMap_.find(std::string_view(name));
    if (it == fileMap_.end()) return CFG_ENOTFOUND;
    FileSlot* slot = it->second.get();
    if (slot->dirty) FlushWritten(slot);
    if (newName == nullptr) return 0;

    fclose(slot->stream);
    slot->stream = nullptr;
    // Both names must fit with the folder: the longer one decides.
    std::string folder = LogFolderFor(strlen(name) > strlen(newName) ? name : newName);
    if (!folder.empty()) {
        // Its result is not looked at. A target reached through a link, or
        // one that is no regular file, is not written.
        (void)copy_file_below(folder.c_str(), name, newName);
        // The file keeps its name and stays open for appending.
        slot->stream = OpenFile(name);
    }
    if (slot->stream != nullptr) GiveBuffer(slot);
    slot->readPos = 0;
    slot->reading = false;
    if (slot->stream == nullptr) {
        TRACE_FAILURE(2, "CCfgMange::Flush", 806, "copy file after open fail. %s", name);
        fileMap_.erase(it);
        NoteRemoval();
    }
    return 0;
}

int CCfgMange::ListFiles(char* buffer, size_t capacity) {
    LockGuard hold(lock_);
    size_t total = 0;
    for (const auto& entry : fileMap_) {
        const std::string& name = entry.first;
        if (buffer != nullptr && total < capacity)
            memcpy(buffer + total, name.c_str(), std::min(name.size() + 1, capacity - total));
        total += name.size() + 1;
    }
    return total > 0 ? static_cast<int>(total + 1) : 0;
}

void CCfgMange::TidyFiles(uint32_t now) {
    for (auto it = fileMap_.begin(); it != fileMap_.end();) {
        FileSlot* slot = it->second.get();
        if (slot->dirty) {
            slot->lastTick = now;
            FlushWritten(slot);
            ++it;
        } else if (static_cast<uint32_t>(now - slot->lastTick) > kIdleMs) {
            // Unsigned difference: correct across the wrap of the tick count.
            fclose(slot->stream);
            it = fileMap_.erase(it);
            NoteRemoval();
        } else {
            ++it;
        }
    }
}
