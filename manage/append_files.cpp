#include "cfg_mange.h"

void CCfgMange::CloseAllFiles() {}
void CCfgMange::TidyFiles(uint32_t) {}
