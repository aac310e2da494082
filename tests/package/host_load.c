/* A Windows host that loads cfgsvc.dll from another folder than its own, by
 * its full path: the logging library beside the DLL, and nowhere on the
 * system's search path, must be found there by cfg_init. */
#include <stdio.h>
#include <windows.h>

typedef int (*entry)(void);

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    HMODULE lib = LoadLibraryA(argv[1]);
    if (lib == NULL) {
        fprintf(stderr, "host_load: cannot load %s\n", argv[1]);
        return 1;
    }
    entry init = (entry)(void (*)(void))GetProcAddress(lib, "cfg_init");
    entry deinit = (entry)(void (*)(void))GetProcAddress(lib, "cfg_deinit");
    if (init == NULL || deinit == NULL || init() != 0) {
        fprintf(stderr, "host_load: cfg_init failed\n");
        return 1;
    }
    int found = GetModuleHandleA("jotter.dll") != NULL;
    deinit();
    if (!found) {
        fprintf(stderr, "host_load: jotter.dll was not loaded from the folder of cfgsvc.dll\n");
        return 1;
    }
    puts("host_load: ok");
    return 0;
}
