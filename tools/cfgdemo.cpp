// The configuration service at work in the current folder: start it, load
// the user store from its default file, change and read values of both
// stores, save them, show the files, stop.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cfgsvc.h"

namespace {

// The result is worked out before this runs, so whatever a call prints itself comes above its
// line. The text is a hand-kept copy of the call: change both together.
void Call(const char* call, int result) {
    std::printf("  %-48s -> %d\n", call, result);
}

void Text(const char* call, const char* text) {
    std::printf("  %-48s -> %s\n", call, text != nullptr ? text : "(null)");
}

// Binary mode shows the line ends as stored. A file that cannot be opened yields no characters and
// shows as an empty body between the two marks.
void ShowFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::printf("\n--- %s ---\n%s--- end of %s ---\n", path, text.str().c_str(), path);
}

}  // namespace

// Results are printed, not checked, so the run goes on after a refused call and the exit status is
// 0 either way. cfg_init comes before the other calls and cfg_deinit after them.
int main() {
    std::printf("Working folder: %s\n", std::filesystem::current_path().string().c_str());

    std::printf(
        "\nStart the library: it creates data/ and reads the system store, data/sys.cfg.\n");
    Call("cfg_init()", cfg_init());
    std::printf("Load the user store from its default file, data\\config.dat (absent: empty).\n");
    Call("cfg_load(NULL)", cfg_load(nullptr));

    std::printf(
        "\nChange values; they stay in memory until a save. 0 means success, -1000 a refused "
        "call.\n");
    Call("modify_cfg(\"net\", \"port\", \"80\")", modify_cfg("net", "port", "80"));
    Call("modify_cfg_int(\"net\", \"retries\", 3)", modify_cfg_int("net", "retries", 3));
    Call("modify_cfg_double(\"net\", \"timeout\", 2.5)", modify_cfg_double("net", "timeout", 2.5));
    Call("modify_sys_cfg(\"site\", \"name\", \"demo\")", modify_sys_cfg("site", "name", "demo"));
    Call("modify_cfg(\"\", \"port\", \"80\")     (no section)", modify_cfg("", "port", "80"));

    std::printf("\nRead them back. Numbers are stored as text.\n");
    Text("get_cfg(\"net\", \"port\")", get_cfg("net", "port"));
    Call("get_cfg_int(\"net\", \"port\")", get_cfg_int("net", "port"));
    Call("get_cfg_int(\"net\", \"retries\")", get_cfg_int("net", "retries"));
    Text("get_cfg(\"net\", \"timeout\")", get_cfg("net", "timeout"));
    std::printf("  %-48s -> %g\n", "get_cfg_double(\"net\", \"timeout\")",
                get_cfg_double("net", "timeout"));
    Text("get_sys_cfg(\"site\", \"name\")", get_sys_cfg("site", "name"));
    // The name was set in the system store only, so this shows that the user store does not see
    // it, unless its file already held such an entry.
    Text("get_cfg(\"site\", \"name\")   (other store)", get_cfg("site", "name"));
    // With no buffer and room for 0 items, the call only gives the count.
    Call("get_cfg_list(NULL, 0)   (keys in user store)", get_cfg_list(nullptr, 0));

    std::printf("\nSave both stores to their files.\n");
    // The files are shown after this call because the changes above are in memory until then.
    Call("save_cfg_file()", save_cfg_file());
    ShowFile("data/config.dat");
    ShowFile("data/sys.cfg");

    std::printf("\nStop the library (it would also save any changes left).\n");
    Call("cfg_deinit()", cfg_deinit());
    return 0;
}
