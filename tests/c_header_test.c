/* The public header compiles as C99 and a free-standing store works from C. */
#include <stdio.h>
#include <string.h>

#include "cfgsvc.h"

/* Drives one free-standing store through create, set, get, list count and release. Failed checks
   add to a count instead of stopping the run, except a failed create, and the exit status is 0
   when the count stays 0. */
int main(void) {
    IConfig* cfg = NULL;
    char value[CFG_VALUE_SIZE];
    int failures = 0;
    if (create_iconfig(&cfg) != 0 || cfg == NULL) return 1;
    failures += IConfig_SetString(cfg, "net", "port", "80") != CFG_OK;
    failures += IConfig_GetString(cfg, "net", "port", value) != CFG_OK || strcmp(value, "80") != 0;
    failures += IConfig_GetInt(cfg, "net", "port") != 80;
    failures += IConfig_GetList(cfg, NULL) != 1;
    failures += IConfig_SetString(NULL, "a", "b", "c") != CFG_EINVAL;
    failures += release_iconfig(cfg) != CFG_OK;
    printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
