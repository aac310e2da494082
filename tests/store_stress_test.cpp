// One store, sixteen threads at once for a bounded time: lookups of every
// kind, updates, removals, Parse, GetList and saves, mixed at random.
// Checked along the way: every value read is one that was written, whole
// (each value written is drawn from a table whose entries differ in every
// byte class, so a read of half of one and half of another is in no table),
// and the address GetValue hands out stays, showing each later update.
// Checked at the end: the store and its saved file hold only such values.
// CFGSVC_STRESS_SECONDS sets the run time (1 by default).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "basalt.h"
#include "cfgsvc.h"
#include "config.h"
#include "robustness_support.h"
#include "temp_folder_test.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 16;
constexpr int kSections = 4, kKeysPerKind = 6;

// Texts: one letter repeated, closed by its lower-case form, in lengths that
// fit a record's room, outgrow it, and fill the largest value.
std::vector<std::string> MakeTexts() {
    const size_t lengths[] = {1, 3, 7, 8, 15, 16, 17, 31, 40, 64, 100, 128, 200, 255};
    std::vector<std::string> texts;
    for (size_t i = 0; i < std::size(lengths); ++i) {
        char letter = static_cast<char>('A' + i);
        texts.push_back(std::string(lengths[i] - 1, letter) + static_cast<char>(letter + 32));
    }
    return texts;
}
const std::vector<std::string> kTexts = MakeTexts();
// Numbers of one digit repeated; a mix of two shows two digits.
const int kInts[] = {7, 22, 333, 4444, 55555, 666666, 7777777, 88888888, 999999999, -1111};
// Reals that SetDouble writes exactly ("%.8lf") and reads back exactly.
const double kReals[] = {0.5, 12.25, 333.125, -4444.0625, 98765.75, 1e9 + 0.5};

enum Kind { kText, kInt, kReal, kKinds };
const char* const kKindNames[] = {"text", "int", "real"};

std::string Section(int s) {
    return "s" + std::to_string(s);
}
std::string Key(Kind kind, int k) {
    return kKindNames[kind] + std::to_string(k);
}
std::string ValueText(Kind kind, size_t pick) {
    switch (kind) {
        case kText:
            return kTexts[pick % kTexts.size()];
        case kInt:
            return std::to_string(kInts[pick % std::size(kInts)]);
        default: {
            char text[64];
            snprintf(text, sizeof text, "%.8lf", kReals[pick % std::size(kReals)]);
            return text;
        }
    }
}

// Every text a key of kind may hold.
std::set<std::string> TextsOf(Kind kind) {
    std::set<std::string> all;
    for (size_t pick = 0; pick < kTexts.size(); ++pick) all.insert(ValueText(kind, pick));
    return all;
}
const std::set<std::string> kTextsOf[] = {TextsOf(kText), TextsOf(kInt), TextsOf(kReal)};

Kind KindOfKey(const std::string& key) {
    for (int kind = 0; kind < kKinds; ++kind)
        if (key.rfind(kKindNames[kind], 0) == 0) return Kind(kind);
    return kText;  // the own keys hold texts
}

// A text to parse: every shared key, but for one in five, with a value of
// its kind.
std::string ParseText(unsigned seed) {
    std::mt19937 random(seed);
    std::string text;
    for (int s = 0; s < kSections; ++s) {
        text += "[" + Section(s) + "]\n";
        for (int kind = 0; kind < kKinds; ++kind)
            for (int k = 0; k < kKeysPerKind; ++k)
                if (random() % 5 != 0)
                    text += Key(Kind(kind), k) + " = " + ValueText(Kind(kind), random()) + "\n";
    }
    return text;
}

class StoreStressTest : public TempFolderTest {
  protected:
    StoreStressTest() : TempFolderTest("cfgsvc_store_stress") {}
};

// What one thread does. The thread alone writes section "own", key "t<id>":
// only there may it read the text at GetValue's address, since a value is
// read there without the store's lock. Parse drops that entry, so a parse
// and those reads exclude each other through `handOuts`.
class Worker {
  public:
    Worker(int id, CConfig* cfg, SysSharedLock* handOuts, std::atomic<unsigned>* parses,
           const std::vector<std::string>* texts)
        : id_(id),
          cfg_(cfg),
          handOuts_(handOuts),
          parses_(parses),
          parseTexts_(texts),
          random_(static_cast<unsigned>(id) * 7919u + 3u),
          own_("t" + std::to_string(id)) {}

    void Run(Clock::time_point end) {
        while (failure.empty() && Clock::now() < end) {
            Step();
            ++steps;
        }
    }

    std::string failure;
    long steps = 0;

  private:
    size_t Pick(size_t n) { return random_() % n; }
    void Fail(const std::string& what) {
        if (failure.empty()) failure = "thread " + std::to_string(id_) + ": " + what;
    }

    void Step() {
        const Kind kind = Kind(Pick(kKinds));
        const std::string section = Section(static_cast<int>(Pick(kSections)));
        const std::string key = Key(kind, static_cast<int>(Pick(kKeysPerKind)));
        const char *s = section.c_str(), *k = key.c_str();
        size_t what = Pick(200);  // in half percents
        if (what < 90) {
            Read(kind, s, k);
        } else if (what < 100) {
            (void)cfg_->GetValue(s, k);  // the text there may change under the caller
        } else if (what < 116) {
            OwnValue();
        } else if (what < 170) {
            size_t pick = Pick(20);
            int result = kind == kText  ? cfg_->SetString(s, k, ValueText(kind, pick).c_str())
                         : kind == kInt ? cfg_->SetInt(s, k, kInts[pick % std::size(kInts)])
                                        : cfg_->SetDouble(s, k, kReals[pick % std::size(kReals)]);
            if (result != 0) Fail("an update failed");
        } else if (what < 182) {
            if (cfg_->SetString(s, k, "") != 0) Fail("a removal failed");
        } else if (what < 190) {
            List();
        } else if (what < 197) {
            ExclusiveGuard hold(handOuts_);
            if (cfg_->Parse((*parseTexts_)[Pick(parseTexts_->size())].c_str()) != 0)
                Fail("a parse failed");
            ++*parses_;
        } else {  // seldom: a save waits for the disk with the store held
            if (cfg_->Save(nullptr) != 0) Fail("a save failed");
        }
    }

    // Each kind by its own getter, or as text.
    void Read(Kind kind, const char* s, const char* k) {
        switch (Pick(2) == 0 ? kText : kind) {
            case kText: {
                char buffer[CFG_VALUE_SIZE];
                int result = cfg_->GetString(s, k, buffer);
                if (result == 0 && kTextsOf[kind].count(buffer) == 0)
                    Fail(std::string("GetString read \"") + buffer + "\"");
                if (result != 0 && result != CFG_ENOTFOUND) Fail("GetString failed");
                break;
            }
            case kInt: {
                int got = cfg_->GetInt(s, k);
                if (got != 0 &&
                    std::find(std::begin(kInts), std::end(kInts), got) == std::end(kInts))
                    Fail("GetInt read " + std::to_string(got));
                break;
            }
            default: {
                double got = cfg_->GetDouble(s, k);
                if (got != 0.0 &&
                    std::find(std::begin(kReals), std::end(kReals), got) == std::end(kReals))
                    Fail("GetDouble read " + std::to_string(got));
                break;
            }
        }
    }

    // The own value is set, then read at GetValue's address, which stays the
    // same from one update to the next until a parse drops the entry.
    void OwnValue() {
        SharedGuard hold(handOuts_);
        const std::string& text = kTexts[Pick(kTexts.size())];
        if (cfg_->SetString("own", own_.c_str(), text.c_str()) != 0) Fail("own update failed");
        const char* at = cfg_->GetValue("own", own_.c_str());
        if (at == nullptr || text != at) {
            Fail("GetValue shows \"" + std::string(at ? at : "(null)") + "\", not \"" + text +
                 "\"");
            return;
        }
        unsigned parses = parses_->load();
        if (lastAt_ != nullptr && parses == lastParses_ && at != lastAt_)
            Fail("GetValue's address moved on an update");
        lastAt_ = at;
        lastParses_ = parses;
    }

    void List() {
        std::vector<char> items(200 * CFG_LIST_ITEM_SIZE);
        int count = cfg_->GetList(items.data(), 200);
        if (count < 0 || count > kSections * kKinds * kKeysPerKind + kThreads) {
            Fail("GetList counted " + std::to_string(count));
            return;
        }
        for (int i = 0; i < count; ++i) {
            const char* item = items.data() + i * CFG_LIST_ITEM_SIZE;
            std::string section = item, key = item + CFG_LIST_KEY_OFFSET;
            if (section != "own" && (section.size() != 2 || section[0] != 's'))
                Fail("GetList gave section " + section);
        }
    }

    int id_;
    CConfig* cfg_;
    SysSharedLock* handOuts_;
    std::atomic<unsigned>* parses_;
    const std::vector<std::string>* parseTexts_;
    std::mt19937 random_;
    std::string own_;
    const char* lastAt_ = nullptr;
    unsigned lastParses_ = 0;
};

// Every entry of a store holds a value that its key's kind may hold.
void ExpectOnlyWrittenValues(CConfig& cfg) {
    int count = cfg.GetList(nullptr, 0);
    std::vector<char> items(static_cast<size_t>(count) * CFG_LIST_ITEM_SIZE);
    ASSERT_EQ(cfg.GetList(items.data(), count), count);
    for (int i = 0; i < count; ++i) {
        const char* section = items.data() + i * CFG_LIST_ITEM_SIZE;
        const char* key = section + CFG_LIST_KEY_OFFSET;
        char value[CFG_VALUE_SIZE];
        ASSERT_EQ(cfg.GetString(section, key, value), 0) << section << "/" << key;
        EXPECT_EQ(kTextsOf[KindOfKey(key)].count(value), 1u)
            << section << "/" << key << " = " << value;
    }
}

TEST_F(StoreStressTest, SixteenThreadsReadOnlyWholeWrittenValues) {
    const std::string path = At("shared.cfg");
    CConfig cfg;
    ASSERT_EQ(cfg.Load(path.c_str()), 0);
    std::vector<std::string> parseTexts;
    for (unsigned seed = 1; seed <= 4; ++seed) parseTexts.push_back(ParseText(seed));
    ASSERT_EQ(cfg.Parse(parseTexts[0].c_str()), 0);

    // The support layer's shared lock, which holds on every platform: the
    // Windows build's std::shared_mutex (its threads library's rwlock) let a
    // parse in beside own-value readers under wine about one run in 30.
    std::unique_ptr<SysSharedLock, void (*)(SysSharedLock*)> handOuts(sys_CreateSharedLock(),
                                                                      sys_DeleteSharedLock);
    std::atomic<unsigned> parses{0};
    std::vector<Worker> workers;
    workers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back(t, &cfg, handOuts.get(), &parses, &parseTexts);
    const long seconds = robust::EnvNumber("CFGSVC_STRESS_SECONDS", 1);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (Worker& worker : workers) threads.emplace_back([&worker, end] { worker.Run(end); });
    for (std::thread& thread : threads) thread.join();

    long steps = 0;
    for (const Worker& worker : workers) {
        EXPECT_EQ(worker.failure, "");
        steps += worker.steps;
    }
    printf("%d threads for %ld s: %ld calls, %u parses\n", kThreads, seconds, steps, parses.load());
    ExpectOnlyWrittenValues(cfg);
    ASSERT_EQ(cfg.SetString("own", "last", kTexts[0].c_str()), 0);  // so that Save writes
    ASSERT_EQ(cfg.Save(nullptr), 0);
    CConfig saved;
    ASSERT_EQ(saved.Load(path.c_str()), 0);
    EXPECT_EQ(saved.GetList(nullptr, 0), cfg.GetList(nullptr, 0));
    ExpectOnlyWrittenValues(saved);
}

}  // namespace
