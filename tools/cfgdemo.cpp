// A short walk through a free-standing store: parse, set typed values,
// list the keys sorted, save, and show the saved file.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cfgsvc.h"

namespace {

void Show(const char* what, int result) { std::printf("%-44s -> %d\n", what, result); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : "cfgdemo.cfg";
    IConfig* cfg = nullptr;
    Show("create_iconfig", create_iconfig(&cfg));
    Show("IConfig_Load (binds the store to its file)", IConfig_Load(cfg, path.c_str()));
    Show("IConfig_Parse", IConfig_Parse(cfg,
                                        "[net]\n"
                                        "port = 8080\n"
                                        "host = example.org\n"
                                        "[log]\n"
                                        "level = 2\n"));
    Show("IConfig_SetString net/port = 80", IConfig_SetString(cfg, "net", "port", "80"));
    Show("IConfig_SetInt app/retries = 3", IConfig_SetInt(cfg, "app", "retries", 3));
    Show("IConfig_SetDouble app/ratio = 0.5", IConfig_SetDouble(cfg, "app", "ratio", 0.5));
    Show("IConfig_SetString net/a/b refused (\"/\")", IConfig_SetString(cfg, "net/a", "b", "x"));
    std::printf("net/port as int: %d, app/ratio as double: %g\n", IConfig_GetInt(cfg, "net", "port"),
                IConfig_GetDouble(cfg, "app", "ratio"));

    int count = cfg->GetList(nullptr, 0);
    std::vector<char> items(static_cast<size_t>(count) * CFG_LIST_ITEM_SIZE);
    cfg->GetList(items.data(), count);
    std::printf("%d keys, sorted:\n", count);
    for (int i = 0; i < count; ++i) {
        const char* item = items.data() + static_cast<size_t>(i) * CFG_LIST_ITEM_SIZE;
        std::printf("  %s/%s\n", item, item + CFG_LIST_KEY_OFFSET);
    }

    Show("IConfig_Save", IConfig_Save(cfg, nullptr));
    std::printf("--- %s ---\n%s--- end ---\n", path.c_str(), ReadFile(path).c_str());
    Show("release_iconfig", release_iconfig(cfg));
    return 0;
}
