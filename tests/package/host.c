/* A host outside the project, in C: a free-standing store through the
 * installed header and library, saved to a file and read back. */
#include <cfgsvc.h>
#include <stdio.h>
#include <string.h>

static int fail(const char* what) {
    fprintf(stderr, "host_c: %s failed\n", what);
    return 1;
}

int main(void) {
    IConfig* cfg = NULL;
    char value[CFG_VALUE_SIZE] = {0};
    if (create_iconfig(&cfg) != CFG_OK || cfg == NULL) return fail("create_iconfig");
    if (IConfig_SetString(cfg, "net", "port", "80") != CFG_OK) return fail("IConfig_SetString");
    if (IConfig_Save(cfg, "host_c.cfg") != CFG_OK) return fail("IConfig_Save");
    release_iconfig(cfg);

    cfg = NULL;
    if (create_iconfig(&cfg) != CFG_OK || cfg == NULL) return fail("create_iconfig");
    if (IConfig_Load(cfg, "host_c.cfg") != CFG_OK) return fail("IConfig_Load");
    if (IConfig_GetString(cfg, "net", "port", value) != CFG_OK || strcmp(value, "80") != 0)
        return fail("IConfig_GetString");
    if (IConfig_GetInt(cfg, "net", "port") != 80) return fail("IConfig_GetInt");
    if (IConfig_GetString(cfg, "net", "none", value) != CFG_ENOTFOUND)
        return fail("IConfig_GetString of an absent key");
    release_iconfig(cfg);
    puts("host_c: ok");
    return 0;
}
