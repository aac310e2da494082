/* A Windows host that loads cfgsvc.dll from another folder than its own, by
 * its full path. The DLL can be loaded and freed again and again (the
 * runtime linked into it used to take a thread-local slot at every load,
 * until the process had none left), and the logging library beside it, and
 * nowhere on the system's search path, is found there by cfg_init. */
#include <stdio.h>
#include <windows.h>

typedef int (*entry)(void);
typedef int (*create_entry)(void**);
typedef int (*release_entry)(void*);

/* More loads than a process has thread-local slots. */
enum { kLoads = 1200 };

static FARPROC Entry(HMODULE lib, const char* name) {
    FARPROC found = GetProcAddress(lib, name);
    if (found == NULL) fprintf(stderr, "host_load: no entry %s\n", name);
    return found;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    for (int i = 0; i < kLoads; ++i) {
        HMODULE lib = LoadLibraryA(argv[1]);
        if (lib == NULL) {
            fprintf(stderr, "host_load: cannot load %s (load %d)\n", argv[1], i);
            return 1;
        }
        create_entry create = (create_entry)Entry(lib, "create_iconfig");
        release_entry release = (release_entry)Entry(lib, "release_iconfig");
        void* cfg = NULL;
        if (create == NULL || release == NULL || create(&cfg) != 0 || release(cfg) != 0) return 1;
        FreeLibrary(lib);
    }

    HMODULE lib = LoadLibraryA(argv[1]);
    entry init = lib == NULL ? NULL : (entry)Entry(lib, "cfg_init");
    entry deinit = lib == NULL ? NULL : (entry)Entry(lib, "cfg_deinit");
    if (init == NULL || deinit == NULL || init() != 0) {
        fprintf(stderr, "host_load: cfg_init failed\n");
        return 1;
    }
    int found = GetModuleHandleA("jotter.dll") != NULL;
    deinit();
    FreeLibrary(lib);
    if (!found) {
        fprintf(stderr, "host_load: jotter.dll was not loaded from the folder of cfgsvc.dll\n");
        return 1;
    }
    puts("host_load: ok");
    return 0;
}
